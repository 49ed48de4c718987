// The wake and the task ends built on it: a wake that falls while nobody waits, after a wait was
// cut short, is kept for the next wait; a task that ends while its owner's join is cut is found
// ended when the owner waits again, in a span and out of one.
#include "core/async/wake.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>
#include <variant>

#include <asio/error.hpp>
#include <asio/this_coro.hpp>

#include "core/async/race.hpp"
#include "core/async/task.hpp"
#include "core/observability/log.hpp"
#include "tests/cpp/support/async_runner.hpp"
#include "tests/cpp/support/log_capture.hpp"

namespace velqor::async {
namespace {

using namespace std::chrono_literals;
using testing::AsyncRunner;
using testing::sleep_for;
using testing::wait_until;

// Whether `aw` ends before `limit` runs out (its own end, not the bound's).
template <class T>
asio::awaitable<bool> ends_within(asio::awaitable<T> aw, std::chrono::milliseconds limit) {
  auto r = co_await first_to_finish(std::move(aw), sleep_for(limit));
  co_return r.index() == 0;
}

TEST(Wake, AWakeIsKeptWhateverTheWaitsAround) {
  AsyncRunner rt(2);
  struct Case {
    const char* name;
    bool cut_first;  // a wait is cut short before the wake
    bool from_another_thread;
  };
  const Case cases[] = {
      {"kept for the first wait", false, false},
      {"kept after a cut wait", true, false},
      {"kept after a cut wait, woken from another thread", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wake wake;
    const bool woke = rt.run([&]() -> asio::awaitable<bool> {
      if (c.cut_first) {
        // The race's sleep wins: the wait is cancelled with nothing to take.
        const bool ended = co_await ends_within(wake.wait(), 5ms);
        EXPECT_FALSE(ended) << "nothing was notified yet";
      }
      if (c.from_another_thread) {
        std::thread([wake]() mutable { wake.notify(); }).join();
      } else {
        wake.notify();
      }
      co_return co_await ends_within(wake.wait(), 2000ms);
    }());
    EXPECT_TRUE(woke);
  }
}

TEST(Wake, WakesBeforeAWaitCountAsOneAndACutWaitThrowsAborted) {
  AsyncRunner rt;
  Wake wake;
  rt.run([&]() -> asio::awaitable<void> {
    wake.notify();
    wake.notify();
    EXPECT_TRUE(co_await ends_within(wake.wait(), 2000ms));
    EXPECT_FALSE(co_await ends_within(wake.wait(), 20ms)) << "the second notify was kept too";
    // A wait cancelled through its slot ends with operation_aborted, as asio's own waits do.
    try {
      co_await first_to_finish(wake.wait(), []() -> asio::awaitable<void> {
        throw std::system_error(asio::error::operation_aborted);
        co_return;
      }());
      ADD_FAILURE() << "the race did not rethrow";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
  }());
}

TEST(Wake, AKeptWakeForgottenEndsNoWaitAndALaterOneIsKeptAgain) {
  AsyncRunner rt;
  struct Case {
    const char* name;
    bool notify_before, forget, notify_after;
    bool ends;
  };
  const Case cases[] = {
      {"a kept wake forgotten", true, true, false, false},
      {"forgetting with none kept", false, true, false, false},
      {"a wake after the forgetting is kept", true, true, true, true},
      {"kept when not forgotten", true, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wake wake;
    const bool ended = rt.run([&]() -> asio::awaitable<bool> {
      if (c.notify_before) wake.notify();
      if (c.forget) wake.forget_kept();
      if (c.notify_after) wake.notify();
      // A wait that is not woken loses to the short bound; one that is ends well before the long.
      co_return co_await ends_within(wake.wait(), c.ends ? 2000ms : 20ms);
    }());
    EXPECT_EQ(ended, c.ends);
  }
}

TEST(Wake, AWaitInProgressIsWokenFromAnotherThread) {
  AsyncRunner rt(2);
  Wake wake;
  std::atomic<bool> waiting{false};
  std::thread notifier([&] {
    while (!waiting.load()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(10ms);  // the wait has parked by now, or takes a kept wake
    wake.notify();
  });
  const bool woke = rt.run([&]() -> asio::awaitable<bool> {
    waiting.store(true);
    co_return co_await ends_within(wake.wait(), 5000ms);
  }());
  notifier.join();
  EXPECT_TRUE(woke);
}

asio::awaitable<int> seven_once(const std::atomic<bool>& finish) {
  co_await wait_until([&finish] { return finish.load(); });
  co_return 7;
}

// The owner of a task has its join cut while the task runs (as a deadline cuts a sharded pull's
// join), the task ends while nobody waits, and the owner then waits for the end as a parent
// that stops its children does: it must find it.
TEST(TaskHandle, AnEndThatFallsAfterACutJoinIsFoundByTheNextWait) {
  for (const bool in_span : {false, true}) {
    SCOPED_TRACE(in_span ? "in a span" : "without a span");
    testing::LogCapture logs;  // takes every span, so the span below is active
    auto span = VELQOR_STEP_SPAN(obs::Level::Debug, "velqor::test", "task_span");
    ASSERT_TRUE(span.active());
    AsyncRunner rt(2);
    std::atomic<bool> finish{false};
    const auto outcome = rt.run([&]() -> asio::awaitable<std::expected<int, AbnormalEnd>> {
      // The owner runs on a strand, as every call does. (No temporary beside a co_await in one
      // expression: GCC 12 may destroy such a temporary twice.)
      const auto ex = co_await asio::this_coro::executor;
      obs::SpanRef steps = in_span ? span.steps() : obs::SpanRef{};
      auto task = TaskHandle<int>::spawn(ex, seven_once(finish), std::move(steps));
      EXPECT_FALSE(co_await ends_within(task.join(), 20ms)) << "the task ended too early";
      finish.store(true);
      co_await wait_until([&] { return task.done(); });
      co_await sleep_for(10ms);  // whatever the end sent meanwhile has arrived
      const bool found = co_await ends_within(task.ended(), 2000ms);
      if (!found) {
        co_return std::unexpected(
            AbnormalEnd{task.id(), AbnormalEnd::Kind::Cancelled, "the task's end was lost"});
      }
      co_return co_await task.join();
    }());
    if (outcome) {
      EXPECT_EQ(*outcome, 7);
    } else {
      ADD_FAILURE() << outcome.error().message.value_or("the task did not yield");
    }
  }
}

}  // namespace
}  // namespace velqor::async
