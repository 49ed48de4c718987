#include "core/async/race.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include <asio/steady_timer.hpp>

#include "tests/cpp/support/async_runner.hpp"

namespace velqor::async {
namespace {

using namespace std::chrono_literals;
using testing::AsyncRunner;

enum class Ends { Value, OutOfMemory, Fault };

// A branch: waits `delay`, then yields `value` or throws; counts itself alive meanwhile (an RAII
// stand-in for the permit or lease a real branch holds).
asio::awaitable<int> branch(std::chrono::milliseconds delay, Ends ends, int value,
                            std::atomic<int>& alive) {
  struct Held {
    std::atomic<int>& n;
    explicit Held(std::atomic<int>& c) : n(c) { ++n; }
    ~Held() { --n; }
  } held(alive);
  asio::steady_timer t(co_await asio::this_coro::executor, delay);
  co_await t.async_wait(asio::use_awaitable);
  if (ends == Ends::OutOfMemory) throw std::bad_alloc();
  if (ends == Ends::Fault) throw std::runtime_error("fault " + std::to_string(value));
  co_return value;
}

struct Branch {
  std::chrono::milliseconds delay;
  Ends ends;
};

struct Case {
  const char* name;
  Branch a, b;
  std::optional<std::size_t> winner;  // the index, when the first finisher yields a value
  std::string thrown;                 // else the text of the exception it threw
};

// The slow branch of every case takes 10 s: a race that waited for it would fail the time bound.
const Case kCases[] = {
    {"value first", {1ms, Ends::Value}, {10s, Ends::Value}, 0, ""},
    {"second value first", {10s, Ends::Value}, {1ms, Ends::Value}, 1, ""},
    {"out of memory before the other ends", {1ms, Ends::OutOfMemory}, {10s, Ends::Value}, {},
     std::bad_alloc().what()},
    {"second fault before the other ends", {10s, Ends::Value}, {1ms, Ends::Fault}, {}, "fault 1"},
    {"a later fault does not count", {1ms, Ends::Value}, {30ms, Ends::Fault}, 0, ""},
};

TEST(FirstToFinish, TheFirstBranchToEndDecidesByValueOrException) {
  AsyncRunner rt;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> alive{0};
    std::optional<std::size_t> winner;
    std::string thrown;
    const auto started = std::chrono::steady_clock::now();
    try {
      auto v = rt.run(first_to_finish(branch(c.a.delay, c.a.ends, 0, alive),
                                      branch(c.b.delay, c.b.ends, 1, alive)));
      winner = v.index();
      EXPECT_EQ(v.index() == 0 ? std::get<0>(v) : std::get<1>(v), static_cast<int>(v.index()));
    } catch (const std::exception& e) {
      thrown = e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(winner, c.winner);
    EXPECT_EQ(thrown, c.thrown);
    EXPECT_EQ(alive.load(), 0);  // the loser had unwound before the race returned
  }
}

TEST(FirstToFinish, AVoidBranchTakesPartAsMonostate) {
  AsyncRunner rt;
  std::atomic<int> alive{0};
  auto timer_first = [&]() -> asio::awaitable<std::size_t> {
    asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
    auto v = co_await first_to_finish(branch(10s, Ends::Value, 0, alive),
                                      t.async_wait(asio::use_awaitable));
    co_return v.index();
  };
  EXPECT_EQ(rt.run(timer_first()), 1u);
  EXPECT_EQ(alive.load(), 0);
}

}  // namespace
}  // namespace velqor::async
