/*
 * Runs small coroutine bodies under run_with_deadline and checks the ways a call can end: with a
 * value, with the body's own error, by timeout, by cancellation or by an exception. A count of
 * live bodies is read right after the call returns, so a body that outlived its call would show as
 * nonzero. Tests that look at an abnormal end use spawn_call, the others block_on.
 */
#include "core/dravoq/deadline.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <thread>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async/block_on.hpp"
#include "core/async/spawn_call.hpp"

namespace velqor::dravoq {
namespace {

using namespace std::chrono_literals;

// Sleeps, then yields its value; counts how many bodies are still alive (an RAII stand-in for a
// permit or lease).
asio::awaitable<Result<int>> sleepy_body(std::chrono::milliseconds sleep, int value,
                                         std::atomic<int>& alive) {
  struct Held {
    std::atomic<int>& n;
    explicit Held(std::atomic<int>& c) : n(c) { ++n; }
    // Dropping the count in the destructor covers both exits: a normal return and a coroutine
    // unwound by cancellation while it sleeps.
    ~Held() { --n; }
  } held(alive);
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(sleep);
  co_await t.async_wait(asio::use_awaitable);
  co_return value;
}

asio::awaitable<Result<int>> failing_body() {
  co_return std::unexpected(Error(Error::Grpc{5, "none", std::nullopt, std::nullopt}));
}

// Runs out of memory a moment after it starts, as a decode of a huge reply does.
asio::awaitable<Result<int>> exhausted_body() {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(1ms);
  co_await t.async_wait(asio::use_awaitable);
  // Thrown after a suspension, so the exception leaves a resumed coroutine and not the first
  // synchronous stretch of the call.
  throw std::bad_alloc();
}

TEST(Deadline, ABodyThatThrowsEndsTheCallAtOnceAsOutOfMemory) {
  // The 10 s timeout is twice the 5 s bound below, so a call that sat out its deadline would fail
  // the check. Without a timeout there is no timer that could end the wait in the body's place.
  for (std::optional<std::uint64_t> timeout : {std::optional<std::uint64_t>(10'000),
                                               std::optional<std::uint64_t>()}) {
    const auto started = std::chrono::steady_clock::now();
    auto out = async::spawn_call(run_with_deadline<int>(timeout, exhausted_body())).take();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // not after the deadline
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind, async::AbnormalEnd::Kind::OutOfMemory)
        << async::describe(out.error());
  }
}

TEST(Deadline, ExpiryCancelsTheBodyBeforeReportingTimeout) {
  std::atomic<int> alive{0};
  auto r = runtime::block_on(run_with_deadline<int>(50, sleepy_body(10s, 1, alive)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Request deadline exceeded after 50 ms");
  EXPECT_EQ(alive.load(), 0);  // the body's guard was released before Timeout came back
}

TEST(Deadline, ACancelledCallEndsCancelledWithItsBodyUnwound) {
  std::atomic<int> alive{0};
  auto call = async::spawn_call(run_with_deadline<int>(60'000, sleepy_body(10s, 1, alive)));
  while (alive.load() == 0 && !call.done()) std::this_thread::yield();
  // The wait above makes sure the body has begun. Cancelling sooner could end the call before the
  // guard exists, and a count of zero would then prove nothing. The done() test keeps that wait
  // from spinning forever if the call ends early.
  call.cancel();
  auto out = call.take();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, async::AbnormalEnd::Kind::Cancelled) << async::describe(out.error());
  EXPECT_EQ(alive.load(), 0);
}

TEST(Deadline, BodyResultsPassThrough) {
  std::atomic<int> alive{0};
  auto ok = runtime::block_on(run_with_deadline<int>(5000, sleepy_body(1ms, 7, alive)));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 7);
  // An error of the body comes back unchanged and is not turned into a timeout.
  auto err = runtime::block_on(run_with_deadline<int>(5000, failing_body()));
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().display(), "gRPC status NotFound: none");
}

TEST(Deadline, NoTimeoutAndHugeTimeoutsRunTheBodyToTheEnd) {
  std::atomic<int> alive{0};
  auto bare = runtime::block_on(run_with_deadline<int>(std::nullopt, sleepy_body(20ms, 3, alive)));
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(*bare, 3);
  // The largest 64-bit count of milliseconds does not fit in signed 64-bit nanoseconds. A wrapped
  // value could expire at once, so the body finishing with 4 shows that the delay was limited
  // instead.
  auto huge =
      runtime::block_on(run_with_deadline<int>(~std::uint64_t{0}, sleepy_body(1ms, 4, alive)));
  ASSERT_TRUE(huge.has_value());
  EXPECT_EQ(*huge, 4);
}

}  // namespace
}  // namespace velqor::dravoq
