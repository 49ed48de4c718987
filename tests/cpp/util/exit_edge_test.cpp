// The exit's edge: when it comes, what brought it, and how every wait that may outlive it ends
// there. Each case in a forked child, since the edge closes for good.
#include "core/util/exit_edge.hpp"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "core/util/tls_threads.hpp"
#include "tests/cpp/support/eventually.hpp"
#include "tests/cpp/support/in_child.hpp"

namespace velqor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using velqor::testing::in_child;

// An exit handler that runs after the edge's: registered by this file's static initialisation,
// which comes before the library's (its objects come first on the link line). Armed, it checks
// that the edge's handler left the fence open while an interpreter still ran the library, and
// that the interpreter's end closed it then, for the process's exit; it ends the process with
// the verdict.
std::atomic<bool> g_check_deferred_edge{false};
[[maybe_unused]] const int g_after_the_edge = std::atexit([] {
  if (!g_check_deferred_edge.load()) return;
  if (exit_edge_passed()) ::_exit(20);
  detail::interpreter_ended();
  if (!exit_edge_passed()) ::_exit(21);
  ::_exit(exit_edge_cause() == ExitEdgeCause::ProcessExit ? 42 : 22);
});

// A host that finalizes the interpreter from an exit handler it registered before the import
// runs that teardown after the edge's own handler: the edge is the interpreter's end then.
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
      << "20: closed at the edge's exit handler; 21: not closed at the interpreter's end (or the "
         "checking handler ran first); 22: another cause; 0: the checking handler never ran";
}

// The TLS library's clean-up is the exit's edge whenever it comes, also while an interpreter
// still runs the library: from its start no library thread starts, a library thread parks at its
// next step and tells its owner so, and the thread that ran the clean-up steps on. Called by the
// program, the clean-up is the program's own.
TEST(ExitEdge, TheTlsLibrarysCleanUpClosesTheFence) {
  for (const bool interpreter : {false, true}) {
    SCOPED_TRACE(interpreter ? "an interpreter runs the library" : "no interpreter");
    EXPECT_EQ(in_child([interpreter] {
                if (interpreter) detail::exit_edge_awaits_interpreter();
                static ThreadEnd end;
                static std::atomic<int> steps{0};
                std::thread([] {
                  const TlsThreadLife life(&end);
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
                if (exit_edge_cause() != ExitEdgeCause::TlsCleanupByProgram) return 17;
                try {
                  const ThreadStart start;
                  return 13;
                } catch (const std::system_error& e) {
                  if (e.code().value() != EAGAIN) return 14;
                }
                if (!velqor::testing::eventually([] { return end.parked(); })) return 15;
                const int at = steps.load();
                std::this_thread::sleep_for(20ms);
                if (steps.load() != at) return 16;
                ThreadStep{};  // returns: this thread steps on
                return 0;
              }),
              0);
  }
}

// Every wait that may outlive the edge, begun before it, ends there at once: a lock that a
// parked thread holds is given up (lock() is false), a registered waiter is woken, once, after
// the fence has closed, and a wait for a thread that neither ends nor parks lasts until the
// edge's deadline. Past the edge such a lock is given up at once, and so is a wait whose
// deadline has come.
TEST(ExitEdge, EndsEveryWaitBegunBeforeIt) {
  EXPECT_EQ(in_child([] {
              static EdgeLock lock;
              if (!lock.lock()) return 10;  // held by a thread that will never give it back
              static std::atomic<int> outcome{-1};
              std::thread locker([] { outcome.store(lock.lock() ? 1 : 0); });
              struct Woken {
                std::atomic<int> times{0};
                std::atomic<bool> fence_closed{false};
              };
              static Woken woken, unregistered;
              auto wake = [](void* context) noexcept {
                auto* w = static_cast<Woken*>(context);
                w->fence_closed.store(exit_edge_passed());
                w->times.fetch_add(1);
              };
              EdgeWaiter waiter(wake, &woken);
              { EdgeWaiter gone(wake, &unregistered); }
              static ThreadEnd never;
              static std::atomic<bool> waited{false};
              std::thread waiting([] { waited.store(!never.wait_settled()); });
              std::this_thread::sleep_for(50ms);
              if (outcome.load() != -1 || woken.times.load() != 0 || waited.load()) return 11;
              if (past_edge_deadline() != Clock::time_point::max()) return 12;
              // The edge comes within the clean-up: its deadline is a bound's length after the
              // first of these, and before one after the second.
              const auto before_edge = Clock::now();
              OPENSSL_cleanup();
              const auto edge = Clock::now();
              locker.join();
              if (Clock::now() - edge >= 500ms || outcome.load() != 0) return 13;
              if (woken.times.load() != 1 || !woken.fence_closed.load()) return 14;
              if (unregistered.times.load() != 0) return 15;
              waiting.join();
              const auto wait_ended = Clock::now();
              if (!waited.load() || wait_ended - before_edge < kPastEdgeWait ||
                  wait_ended - edge >= kPastEdgeWait + 1s) {
                return 16;
              }
              // Past the deadline neither waits at all: a wait that did would take a bound's
              // length again.
              const auto late = Clock::now();
              if (lock.lock() || never.wait_settled() || Clock::now() - late >= kPastEdgeWait / 2) {
                return 17;
              }
              return 0;
            }),
            0)
      << "11: a wait ended before the edge; 12: a deadline before the edge; 13: the lock's wait "
         "did not end at the edge; 14: the waiter was not woken once, past the fence's close; 15: "
         "a waiter gone was woken; 16: the wait for a thread that does not end was not its "
         "bound; 17: a wait past the edge's deadline waited";
}

// A join of a library thread waits for its end or its park, whichever comes, before the edge and
// after it: it joins a thread that finished, and lets one that parked go.
TEST(ExitEdge, AJoinWaitsForTheThreadsEndOrItsPark) {
  EXPECT_EQ(in_child([] {
              auto end = std::make_shared<ThreadEnd>();
              std::thread ends([end] { const TlsThreadLife life(end.get()); });
              if (!join_settled(ends, *end) || ends.joinable() || !end->finished()) return 10;
              auto parks_end = std::make_shared<ThreadEnd>();
              std::thread parks([parks_end] {
                const TlsThreadLife life(parks_end.get());
                for (;;) {
                  ThreadStep{};
                  std::this_thread::sleep_for(1ms);
                }
              });
              std::this_thread::sleep_for(20ms);
              std::thread closer([] {
                std::this_thread::sleep_for(50ms);
                OPENSSL_cleanup();
              });
              if (join_settled(parks, *parks_end) || !parks.joinable() || !parks_end->parked()) {
                return 11;
              }
              parks.detach();
              closer.join();
              return 0;
            }),
            0)
      << "10: a finished thread was not joined; 11: a parked one was, or the join never ended";
}

}  // namespace
}  // namespace velqor
