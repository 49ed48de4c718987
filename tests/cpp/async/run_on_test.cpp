#include "core/async/run_on.hpp"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/async/executor.hpp"
#include "core/async/runtime.hpp"
#include "core/async/spawn_call.hpp"

namespace velqor::async {
namespace {

using namespace std::chrono_literals;

std::thread::id thread_of(asio::io_context& ctx) {
  std::promise<std::thread::id> id;
  asio::post(ctx, [&id] { id.set_value(std::this_thread::get_id()); });
  return id.get_future().get();
}

// Two workers' contexts of a runtime made for the test, and the threads that run them.
struct TwoWorkers {
  TwoWorkers() {
    EXPECT_TRUE(runtime::shutdown().has_value());
    EXPECT_TRUE(runtime::ensure(2).has_value());
    a = &runtime::io_context();
    b = &runtime::io_context();
    EXPECT_NE(a, b);
    on_a = thread_of(*a);
    on_b = thread_of(*b);
  }
  asio::io_context* a;
  asio::io_context* b;
  std::thread::id on_a, on_b;
};

enum class Ends { Value, Fault, OutOfMemory };

// What a call on `from` saw of a body run on `to`: the threads of the body and of the caller
// after it, and the body's value or the text of what it threw.
struct Seen {
  std::thread::id body, after;
  bool same_executor = false;
  std::string outcome;
};

asio::awaitable<int> body(Ends ends, std::thread::id& ran_on, asio::any_io_executor& ex) {
  ran_on = std::this_thread::get_id();
  ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, 1ms);
  co_await t.async_wait(asio::use_awaitable);
  if (ends == Ends::Fault) throw std::logic_error("the body's fault");
  if (ends == Ends::OutOfMemory) throw std::bad_alloc();
  co_return 42;
}

asio::awaitable<Seen> caller(asio::io_context& to, Ends ends) {
  Seen seen;
  asio::any_io_executor inner;
  const auto outer = co_await asio::this_coro::executor;
  try {
    auto there = body(ends, seen.body, inner);
    seen.outcome = std::to_string(co_await run_on(to, std::move(there)));
  } catch (const std::logic_error& e) {
    seen.outcome = std::string("logic_error: ") + e.what();
  } catch (const std::bad_alloc&) {
    seen.outcome = "bad_alloc";
  }
  seen.after = std::this_thread::get_id();
  seen.same_executor = inner == outer;
  co_return seen;
}

// The body runs on the other worker's thread and the caller resumes on its own with the body's
// value, or with the very exception it threw; on the caller's own context it is awaited in place.
TEST(RunOn, RunsTheBodyOnItsContextAndCarriesItsOutcomeBack) {
  TwoWorkers w;
  struct Case {
    const char* name;
    bool other;  // run on the other worker's context, else the caller's own
    Ends ends;
    std::string outcome;
  } cases[] = {
      {"value, other worker", true, Ends::Value, "42"},
      {"fault, other worker", true, Ends::Fault, "logic_error: the body's fault"},
      {"out of memory, other worker", true, Ends::OutOfMemory, "bad_alloc"},
      {"value, own worker", false, Ends::Value, "42"},
      {"fault, own worker", false, Ends::Fault, "logic_error: the body's fault"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto handle = spawn_call(caller(c.other ? *w.b : *w.a, c.ends), w.a);
    auto seen = handle.take();
    ASSERT_TRUE(seen.has_value()) << describe(seen.error());
    EXPECT_EQ(seen->outcome, c.outcome);
    EXPECT_EQ(seen->body, c.other ? w.on_b : w.on_a);
    EXPECT_EQ(seen->after, w.on_a);
    // In place, the body runs on the caller's own strand; else on one of its own.
    EXPECT_EQ(seen->same_executor, !c.other);
  }
}

// A cancelled caller hands its cancellation on to the body and resumes only once the body has
// unwound: what the body held is given back before the call ends.
TEST(RunOn, ACancelledCallerWaitsForTheBodyToUnwind) {
  TwoWorkers w;
  std::atomic<int> held{0};
  std::atomic<bool> started{false};
  std::atomic<int> held_when_caller_resumed{-1};
  auto forever = [](std::atomic<int>& held, std::atomic<bool>& started) -> asio::awaitable<void> {
    struct Held {
      std::atomic<int>& n;
      explicit Held(std::atomic<int>& c) : n(c) { ++n; }
      ~Held() {
        // Slow to give back: a caller that did not wait would see it still held.
        std::this_thread::sleep_for(50ms);
        --n;
      }
    } guard(held);
    started = true;
    asio::steady_timer t(co_await asio::this_coro::executor, 1h);
    co_await t.async_wait(asio::use_awaitable);
  };
  auto call = [&]() -> asio::awaitable<int> {
    try {
      auto there = forever(held, started);
      co_await run_on(*w.b, std::move(there));
    } catch (const std::system_error& e) {
      held_when_caller_resumed = held.load();
      throw;
    }
    co_return 0;
  };
  auto handle = spawn_call(call(), w.a);
  while (!started) std::this_thread::sleep_for(1ms);
  handle.cancel();
  auto out = handle.take();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, AbnormalEnd::Kind::Cancelled);
  EXPECT_EQ(held_when_caller_resumed.load(), 0);
  EXPECT_EQ(held.load(), 0);
}

}  // namespace
}  // namespace velqor::async
