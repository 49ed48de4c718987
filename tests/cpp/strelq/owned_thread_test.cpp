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
// good: it would never end. One that neither ends nor parks is waited for until kPastEdgeWait
// after the edge, and no longer: every such wait ends by then, however many there are. And no
// thread starts past the edge. In a forked child, whose TLS library is cleaned up.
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
    const auto stuck_body = [] {
      running.fetch_add(1);
      for (;;) std::this_thread::sleep_for(1ms);
    };
    auto stuck = OwnedThread::spawn("stuck", stuck_body);
    auto also_stuck = OwnedThread::spawn("also stuck", stuck_body);
    if (!stepping || !adopted || !stuck || !also_stuck) ::_exit(10);
    while (running.load() < 4) std::this_thread::sleep_for(1ms);
    adopted->release_to_joiner();
    const auto edge = Clock::now();
    OPENSSL_cleanup();
    auto start = Clock::now();
    (void)stepping->join();
    if (Clock::now() - start >= kPastEdgeWait / 2) ::_exit(11);
    start = Clock::now();
    if (!ProcessJoiner::join_finished(kPastEdgeWait / 2)) ::_exit(12);
    if (Clock::now() - start >= kPastEdgeWait / 2) ::_exit(13);
    (void)stuck->join();
    const auto waited = Clock::now() - edge;
    if (waited < kPastEdgeWait || waited >= kPastEdgeWait + 1s) ::_exit(14);
    // The deadline has come: a later join of a thread that does not end waits no more.
    start = Clock::now();
    (void)also_stuck->join();
    if (Clock::now() - start >= kPastEdgeWait / 2) ::_exit(16);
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
         "wait for a thread that does not end was not its bound; 15: a thread started; 16: a "
         "join after the edge's deadline waited";
}

// A join begun before the edge, of a thread that parks once the edge has passed, ends as the
// thread parks: the wait is for "ended or parked", whichever comes, however the two interleave
// with the edge. In a forked child, whose TLS library is cleaned up.
TEST(OwnedThread, AJoinBegunBeforeTheEdgeEndsWhenItsThreadParks) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(20);
    static std::atomic<bool> stepped{false};
    auto stepping = OwnedThread::spawn("stepping", [] {
      for (;;) {
        ThreadStep{};
        stepped.store(true);
        std::this_thread::sleep_for(1ms);
      }
    });
    if (!stepping) ::_exit(10);
    while (!stepped.load()) std::this_thread::sleep_for(1ms);
    static std::atomic<bool> joined{false};
    std::thread joiner([&] {
      (void)stepping->join();
      joined.store(true);
    });
    std::this_thread::sleep_for(50ms);  // the join waits before the edge
    if (joined.load()) ::_exit(11);
    OPENSSL_cleanup();
    const auto edge = Clock::now();
    while (!joined.load() && Clock::now() - edge < 2s) std::this_thread::sleep_for(1ms);
    if (!joined.load()) ::_exit(12);
    if (Clock::now() - edge >= kPastEdgeWait / 2) ::_exit(13);
    joiner.join();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "the child did not end by itself";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "11: the join ended before the edge; 12: it never ended; "
                                       "13: it waited for the edge's deadline, not the park";
}

}  // namespace
}  // namespace velqor::strelq
