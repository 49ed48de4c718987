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

#include "core/util/library_thread.hpp"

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
      auto thread = LibraryThread::start("ends-at-exit", [] {
        while (!exiting.load()) std::this_thread::yield();
      });
      if (!thread) ::_exit(2);
      thread->release_to_joiner();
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
