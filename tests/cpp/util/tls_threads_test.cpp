// The TLS library as the library's threads meet it at the end of the process.
#include "core/util/tls_threads.hpp"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "tests/cpp/support/eventually.hpp"

namespace velqor {
namespace {

// A library thread may still end while the process runs its exit handlers (one whose owner was
// released on it is joined by nobody before the exit), and takes its leave of the TLS library as
// it ends: that library's state must still be there, so no exit handler may tear it down.
TEST(TlsThreadLife, AThreadEndingWhileTheProcessExitsFindsTheTlsLibraryIntact) {
  constexpr int kRuns = 1000;
  int failed = 0;
  for (int i = 0; i < kRuns; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      static std::atomic<bool> exiting{false};
      std::thread([] {
        const TlsThreadLife life;
        while (!exiting.load()) std::this_thread::yield();
      }).detach();
      // Runs first of the exit handlers: the thread ends beside the others.
      std::atexit([] { exiting.store(true); });
      std::exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  }
  EXPECT_EQ(failed, 0) << "of " << kRuns << " processes";
}

}  // namespace
}  // namespace velqor

namespace velqor {
namespace {

using namespace std::chrono_literals;

// Runs `body` in a forked child, which ends with its result (0 for a pass) within 30 s; the
// child's exit status, or -1 when it ended otherwise.
template <class Body>
int in_child(Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(30);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An exit handler that runs after the fence's: registered by this file's static initialisation,
// which comes before the library's (its objects come first on the link line). Armed, it checks
// that the fence's handler left the fence open while an interpreter still ran the library, and
// that the interpreter's end closed it then; it ends the process with the verdict.
std::atomic<bool> g_check_deferred_edge{false};
[[maybe_unused]] const int g_after_the_fence = std::atexit([] {
  if (!g_check_deferred_edge.load()) return;
  if (exit_edge_passed()) ::_exit(20);
  detail::interpreter_ended();
  ::_exit(exit_edge_passed() ? 42 : 21);
});

// A host that finalizes the interpreter from an exit handler it registered before the import
// runs that teardown after the fence's own handler: the edge is the interpreter's end then.
// Alone, that end is no edge either: the exit handlers have yet to come.
TEST(ExitEdge, WaitsForTheInterpretersEndAndTheExitHandlersBoth) {
  EXPECT_EQ(in_child([] {
              detail::exit_edge_awaits_interpreter();
              detail::interpreter_ended();
              if (exit_edge_passed()) return 10;
              detail::exit_edge_awaits_interpreter();
              g_check_deferred_edge.store(true);
              std::exit(0);
            }),
            42)
      << "20: closed at the fence's exit handler; 21: not closed at the interpreter's end (or the "
         "checking handler ran first); 0: the checking handler never ran";
}

// The TLS library's clean-up is the exit's edge whenever it comes, also while an interpreter
// still runs the library: from its start no library thread starts, a library thread parks at its
// next step and tells its owner so, and the thread that ran the clean-up steps on.
TEST(ExitEdge, TheTlsLibrarysCleanUpClosesTheFence) {
  for (const bool interpreter : {false, true}) {
    SCOPED_TRACE(interpreter ? "an interpreter runs the library" : "no interpreter");
    EXPECT_EQ(in_child([interpreter] {
                if (interpreter) detail::exit_edge_awaits_interpreter();
                static std::atomic<bool> parked{false};
                static std::atomic<int> steps{0};
                std::thread([] {
                  const TlsThreadLife life(&parked);
                  for (;;) {  // counted once past each step
                    ThreadStep{};
                    steps.fetch_add(1);
                    std::this_thread::sleep_for(1ms);
                  }
                }).detach();
                if (!velqor::testing::eventually([] { return steps.load() > 0; })) return 10;
                if (exit_edge_passed()) return 11;
                OPENSSL_cleanup();
                if (!exit_edge_passed()) return 12;
                try {
                  const ThreadStart start;
                  return 13;
                } catch (const std::system_error& e) {
                  if (e.code().value() != EAGAIN) return 14;
                }
                if (!velqor::testing::eventually([] { return parked.load(); })) return 15;
                const int at = steps.load();
                std::this_thread::sleep_for(20ms);
                if (steps.load() != at) return 16;
                ThreadStep{};  // returns: this thread steps on
                return 0;
              }),
              0);
  }
}

}  // namespace
}  // namespace velqor
