// The deadline wait: it ends at its point, or as cut short when its coroutine is cancelled,
// without throwing either way; the waits of one context share a timer, so a later wait armed first
// never holds up an earlier one, and a context that ends with waits pending drops them.
#include "core/async/deadline_wait.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "core/async/race.hpp"
#include "tests/cpp/support/async_runner.hpp"

namespace velqor::async {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::AsyncRunner;
using testing::sleep_for;
using testing::wait_until;

// A wait at `at` on a strand of its own, which `cut()` cancels; how it ended lands in `ec`
// (and an exception, which there must never be, in `thrown`).
struct Parked {
  Parked(AsyncRunner& rt, Clock::time_point at) : strand(asio::make_strand(rt.context())) {
    asio::co_spawn(strand, async::wait_until(at),
                   asio::bind_cancellation_slot(
                       signal.slot(), [this](std::exception_ptr e, std::error_code got) {
                         thrown = e;
                         ec = got;
                         ended = true;
                       }));
  }
  void cut() {
    asio::post(strand, [this] { signal.emit(asio::cancellation_type::terminal); });
  }
  asio::strand<asio::io_context::executor_type> strand;
  asio::cancellation_signal signal;  // strand only
  std::exception_ptr thrown;
  std::error_code ec;
  std::atomic<bool> ended{false};
};

TEST(DeadlineWait, EndsAtItsPointOrCutShortWithoutThrowing) {
  AsyncRunner rt(2);
  struct Case {
    const char* name;
    Clock::duration ahead;
    bool cut;
    std::error_code expected;
  };
  const Case cases[] = {
      {"ends at its point", 20ms, false, {}},
      {"a point passed ends at once", -1s, false, {}},
      {"cut short", 1h, true, asio::error::operation_aborted},
      {"ends at its point after a cut one", 10ms, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto at = Clock::now() + c.ahead;
    Parked p(rt, at);
    if (c.cut) p.cut();
    rt.run(wait_until([&] { return p.ended.load(); }));
    EXPECT_FALSE(p.thrown);
    EXPECT_EQ(p.ec, c.expected);
    if (!c.expected) {
      EXPECT_GE(Clock::now(), at);  // never before its point
    }
  }
}

TEST(DeadlineWait, AnEarlierWaitIsNotHeldUpByALaterOneArmedFirst) {
  AsyncRunner rt(1);
  Parked late(rt, Clock::now() + 1h);
  std::vector<int> order;
  std::mutex mu;
  auto waiter = [&](Clock::duration ahead, int n) -> asio::awaitable<void> {
    const auto ec = co_await async::wait_until(Clock::now() + ahead);
    EXPECT_FALSE(ec);
    std::lock_guard lock(mu);
    order.push_back(n);
  };
  // Armed latest first: each wait that comes earlier than every one before it re-arms the timer.
  auto a = rt.spawn(waiter(60ms, 3));
  auto b = rt.spawn(waiter(40ms, 2));
  auto c = rt.spawn(waiter(20ms, 1));
  for (auto* f : {&a, &b, &c}) {
    ASSERT_EQ(f->wait_for(30s), std::future_status::ready);  // not held up for the hour
    f->get();
  }
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(late.ended.load());
  late.cut();
  rt.run(wait_until([&] { return late.ended.load(); }));
  EXPECT_EQ(late.ec, asio::error::operation_aborted);
}

TEST(DeadlineWait, ARaceAgainstItIsWonByEitherSide) {
  AsyncRunner rt(2);
  // The wait loses: cut short, it lets the race end at once rather than in an hour.
  auto lost = rt.run(first_to_finish(async::wait_until(Clock::now() + 1h), sleep_for(1ms)));
  EXPECT_EQ(lost.index(), 1u);
  // The wait wins: the other branch is cut short.
  auto won = rt.run(first_to_finish(sleep_for(10'000ms), async::wait_until(Clock::now() + 5ms)));
  ASSERT_EQ(won.index(), 1u);
  EXPECT_FALSE(std::get<1>(won));
}

TEST(DeadlineWait, AContextThatEndsDropsItsPendingWaits) {
  auto alive = std::make_shared<std::atomic<int>>(0);
  {
    AsyncRunner rt(1);
    auto body = [](std::shared_ptr<std::atomic<int>> n) -> asio::awaitable<void> {
      ++*n;
      struct Held {
        std::shared_ptr<std::atomic<int>> n;
        ~Held() { --*n; }
      } held{n};
      co_await async::wait_until(Clock::now() + 1h);
    };
    (void)rt.spawn(body(alive));
    rt.run(wait_until([&] { return alive->load() == 1; }));
  }
  EXPECT_EQ(alive->load(), 0);  // the waiting coroutine's frame went with the context
}

}  // namespace
}  // namespace velqor::async
