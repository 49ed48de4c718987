// Owned threads past the exit's edge, where a library thread parks for good at its next step.
#include "core/strelq/owned_thread.hpp"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "core/util/tls_threads.hpp"
#include "tests/cpp/support/in_child.hpp"

namespace velqor::strelq {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using velqor::testing::in_child;

// A join, or the process joiner's wait at the exit, must not wait for a thread that parked for
// good: it would never end. One that neither ends nor parks is waited for until kPastEdgeWait
// after the edge, and no longer: every such wait ends by then, however many there are. And no
// thread starts past the edge. In a forked child, whose TLS library is cleaned up.
TEST(OwnedThread, PastTheExitsEdgeNoJoinWaitsForAThreadThatCannotEnd) {
  EXPECT_EQ(in_child([] {
              // Each body counts itself in once it runs, past its thread's first step.
              static std::atomic<int> running{0};
              // Static, as every handle below: a case that fails returns with its threads running.
              static const auto stepping_body = [] {
                running.fetch_add(1);
                for (;;) {
                  ThreadStep{};
                  std::this_thread::sleep_for(1ms);
                }
              };
              static auto stepping = OwnedThread::spawn("stepping", stepping_body);
              static auto adopted = OwnedThread::spawn("adopted", stepping_body);
              static const auto stuck_body = [] {
                running.fetch_add(1);
                for (;;) std::this_thread::sleep_for(1ms);
              };
              static auto stuck = OwnedThread::spawn("stuck", stuck_body);
              static auto also_stuck = OwnedThread::spawn("also stuck", stuck_body);
              if (!stepping || !adopted || !stuck || !also_stuck) return "a thread did not start";
              while (running.load() < 4) std::this_thread::sleep_for(1ms);
              adopted->release_to_joiner();
              OPENSSL_cleanup();
              const auto deadline = past_edge_deadline();
              (void)stepping->join();
              if (Clock::now() >= deadline) return "the join waited for a parked thread";
              if (!ProcessJoiner::join_finished(kPastEdgeWait / 2) || Clock::now() >= deadline) {
                return "the joiner waited for a parked thread";
              }
              (void)stuck->join();
              // Its end is the edge's deadline; a stall (the exit's 5 s) is far beyond it.
              if (Clock::now() < deadline || Clock::now() >= deadline + 3 * kPastEdgeWait) {
                return "the wait for a thread that does not end was not its bound";
              }
              // The deadline has come: a later join of a thread that does not end waits no more.
              const auto late = Clock::now();
              (void)also_stuck->join();
              if (Clock::now() - late >= kPastEdgeWait / 2) {
                return "a join after the edge's deadline waited";
              }
              auto refused = OwnedThread::spawn("late", [] {});
              if (refused || refused.error().get<Error::Io>() == nullptr ||
                  refused.error().get<Error::Io>()->code != EAGAIN) {
                return "a thread started past the edge";
              }
              return "";
            }),
            "");
}

// A join begun before the edge, of a thread that parks once the edge has passed, ends as the
// thread parks: the wait is for "ended or parked", whichever comes, however the two interleave
// with the edge. In a forked child, whose TLS library is cleaned up.
TEST(OwnedThread, AJoinBegunBeforeTheEdgeEndsWhenItsThreadParks) {
  EXPECT_EQ(in_child([] {
              static std::atomic<bool> stepped{false};
              static auto stepping = OwnedThread::spawn("stepping", [] {
                for (;;) {
                  ThreadStep{};
                  stepped.store(true);
                  std::this_thread::sleep_for(1ms);
                }
              });
              if (!stepping) return "the thread did not start";
              while (!stepped.load()) std::this_thread::sleep_for(1ms);
              static std::atomic<bool> joined{false};
              std::thread joiner([&] {
                (void)stepping->join();
                joined.store(true);
              });
              std::this_thread::sleep_for(50ms);  // the join waits before the edge
              if (joined.load()) {
                joiner.join();
                return "the join ended before the edge";
              }
              OPENSSL_cleanup();
              joiner.join();
              if (Clock::now() >= past_edge_deadline()) {
                return "the join waited for the edge's deadline, not the park";
              }
              return "";
            }),
            "");
}

}  // namespace
}  // namespace velqor::strelq
