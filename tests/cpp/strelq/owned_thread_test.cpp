// Owned threads past the exit's edge, where a library thread parks for good at its next step.
#include "core/strelq/owned_thread.hpp"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "core/util/tls_threads.hpp"

namespace velqor::strelq {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A join, or the process joiner's wait at the exit, must not wait for a thread that parked for
// good: it would never end. One that neither ends nor parks is waited for at most kPastEdgeWait.
// And no thread starts past the edge. In a forked child, whose TLS library is cleaned up.
TEST(OwnedThread, PastTheExitsEdgeNoJoinWaitsForAThreadThatCannotEnd) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(20);
    // Each body counts itself in once it runs, past its thread's first step.
    static std::atomic<int> running{0};
    const auto stepping_body = [] {
      running.fetch_add(1);
      for (;;) {
        ThreadStep{};
        std::this_thread::sleep_for(1ms);
      }
    };
    auto stepping = OwnedThread::spawn("stepping", stepping_body);
    auto adopted = OwnedThread::spawn("adopted", stepping_body);
    auto stuck = OwnedThread::spawn("stuck", [] {
      running.fetch_add(1);
      for (;;) std::this_thread::sleep_for(1ms);
    });
    if (!stepping || !adopted || !stuck) ::_exit(10);
    while (running.load() < 3) std::this_thread::sleep_for(1ms);
    adopted->release_to_joiner();
    OPENSSL_cleanup();
    auto start = Clock::now();
    (void)stepping->join();
    if (Clock::now() - start >= kPastEdgeWait / 2) ::_exit(11);
    start = Clock::now();
    if (!ProcessJoiner::join_finished(kPastEdgeWait / 2)) ::_exit(12);
    if (Clock::now() - start >= kPastEdgeWait / 2) ::_exit(13);
    start = Clock::now();
    (void)stuck->join();
    const auto waited = Clock::now() - start;
    if (waited < kPastEdgeWait || waited >= kPastEdgeWait + 1s) ::_exit(14);
    auto late = OwnedThread::spawn("late", [] {});
    if (late || late.error().get<Error::Io>() == nullptr ||
        late.error().get<Error::Io>()->code != EAGAIN) {
      ::_exit(15);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "the child did not end by itself";
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "11: the join waited for a parked thread; 12, 13: the joiner waited for one; 14: the "
         "wait for a thread that does not end was not its bound; 15: a thread started";
}

}  // namespace
}  // namespace velqor::strelq
