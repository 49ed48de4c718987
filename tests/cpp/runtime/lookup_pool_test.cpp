// The pool that gives each name lookup a thread of its own: a lookup never waits behind lookups
// that hang, a thread that cannot start fails the lookup at once, idle threads end (and a thread
// claimed for a job that comes late does not), and shutdown does not wait for a lookup that the
// resolver holds. A hung lookup is a job that waits for a gate the test opens at its end.
#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "core/async/detail/thread_group.hpp"
#include "core/async/executor.hpp"
#include "core/async/runtime.hpp"
#include "core/util/fault_points.hpp"
#include "tests/cpp/support/eventually.hpp"
#include "tests/cpp/support/threads.hpp"

namespace velqor::runtime {
namespace {

using namespace std::chrono_literals;
using detail::ThreadGroup;
using testing::eventually;
using testing::threads_named;

// Jobs that hang until open(); counts the jobs that have begun and that have ended. Opens on
// destruction and waits for the jobs inside to leave it.
class Gate {
 public:
  ~Gate() {
    open();
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 60s, [this] { return inside_ == 0; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // The body of a job: waits while the gate is closed, at most 60 s (a failing test still ends).
  void pass() {
    std::unique_lock lock(mu_);
    ++entered_;
    ++inside_;
    cv_.notify_all();
    cv_.wait_for(lock, 60s, [this] { return open_; });
    --inside_;
    cv_.notify_all();
  }
  void ended() {
    std::lock_guard lock(mu_);
    ++ended_;
    cv_.notify_all();
  }
  bool wait_entered(int n, std::chrono::seconds bound = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return entered_ >= n; });
  }
  bool wait_ended(int n, std::chrono::seconds bound = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return ended_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int entered_ = 0;
  int inside_ = 0;
  int ended_ = 0;
};

// `n` lookups as the connector makes them (each job holds its slot until it ends), each waiting
// at `gate`; true once all of them run.
::testing::AssertionResult lookups_at(Gate& gate, int n) {
  for (int i = 0; i < n; ++i) {
    auto slot = lookup_slot();
    if (!slot) return ::testing::AssertionFailure() << "no slot: " << slot.error().message();
    const auto ex = slot->executor();
    asio::post(ex, [slot = std::move(*slot), &gate] { gate.pass(); });
  }
  if (!gate.wait_entered(n)) return ::testing::AssertionFailure() << "a lookup got no thread";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult a_lookup_runs() {
  Gate open;
  open.open();
  return lookups_at(open, 1);
}

TEST(LookupPool, ALookupNeverWaitsBehindHungOnes) {
  Gate hung;
  ASSERT_TRUE(lookups_at(hung, 24));  // more than any fixed pool this library ever had
  EXPECT_TRUE(a_lookup_runs());
}

TEST(LookupPool, ALookupThatGetsNoThreadFailsAtOnceAndTheNextOneRuns) {
  ASSERT_TRUE(shutdown());  // the next pool has no idle thread that the lookup could take
  Gate hung;
  ASSERT_TRUE(lookups_at(hung, 1));
  fault_points::arm(fault_points::Point::PoolThreadSpawn);
  auto refused = lookup_slot();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::errc::resource_unavailable_try_again);
  EXPECT_TRUE(a_lookup_runs());
}

// The group a lookup slot stands for, used directly with idle times a test can wait out.
struct Claim {
  ThreadGroup* group;
  Gate* gate;
  Claim(ThreadGroup& g, Gate& done) : group(&g), gate(&done) {}
  Claim(Claim&& o) noexcept : group(std::exchange(o.group, nullptr)), gate(o.gate) {}
  ~Claim() {
    if (!group) return;
    group->unclaim();
    gate->ended();
  }
};

void post_claimed(ThreadGroup& group, Gate& gate, Gate& ended) {
  ASSERT_TRUE(group.claim());
  asio::post(group.executor(), [claim = Claim(group, ended), &gate] { gate.pass(); });
}

TEST(LookupPool, AThreadFreeAgainTakesTheNextJob) {
  Gate open, ended;
  ThreadGroup group("tg-reuse-", ThreadGroup::Growing{1h}, nullptr);
  open.open();
  for (int i = 1; i <= 3; ++i) {
    post_claimed(group, open, ended);
    ASSERT_TRUE(ended.wait_ended(i));
    EXPECT_EQ(group.size(), 1u);
  }
}

TEST(LookupPool, IdleThreadsEndButAClaimedOneWaitsForItsJob) {
  constexpr auto kIdle = 100ms;
  Gate gate, ended;
  ThreadGroup group("tg-idle-", ThreadGroup::Growing{kIdle}, nullptr);
  const struct OpenFirst {  // before the group joins its threads
    Gate& gate;
    ~OpenFirst() { gate.open(); }
  } open_first{gate};
  for (int i = 0; i < 3; ++i) post_claimed(group, gate, ended);
  ASSERT_TRUE(gate.wait_entered(3));
  EXPECT_EQ(threads_named("tg-idle-"), 3u);
  gate.open();
  ASSERT_TRUE(ended.wait_ended(3));
  EXPECT_TRUE(eventually([] { return threads_named("tg-idle-") == 0; }))
      << threads_named("tg-idle-") << " idle threads did not end";
  EXPECT_EQ(group.size(), 0u);

  // A thread claimed for a job posted well after its idle time stays for it.
  ASSERT_TRUE(group.claim());
  std::this_thread::sleep_for(5 * kIdle);
  EXPECT_EQ(threads_named("tg-idle-"), 1u);
  asio::post(group.executor(), [claim = Claim(group, ended), &gate] { gate.pass(); });
  EXPECT_TRUE(ended.wait_ended(4)) << "the claimed thread ended before its job came";
}

TEST(LookupPool, ShutdownDoesNotWaitForALookupTheResolverHolds) {
  Gate hung;
  ASSERT_TRUE(lookups_at(hung, 1));

  auto shut = std::async(std::launch::async, [] { return shutdown(); });
  const bool returned = shut.wait_for(10s) == std::future_status::ready;
  hung.open();  // ends the lookup either way, so the test ends
  ASSERT_TRUE(returned) << "shutdown waited for the hung lookup";
  EXPECT_TRUE(shut.get().has_value());
  // The lookup it let go ends on its own; every other thread was joined.
  EXPECT_TRUE(eventually([] { return threads_named("velqor-") == 0; }))
      << threads_named("velqor-") << " threads left";

  EXPECT_TRUE(a_lookup_runs());  // on the next runtime
}

}  // namespace
}  // namespace velqor::runtime
