// The handle foreign callers drive a call through: outcome taken once, completion callback once
// on the completion thread, periodic waits, cancellation from any thread that gives everything
// back before the call reports its end.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/async/async_semaphore.hpp"
#include "core/async/block_on.hpp"
#include "core/async/spawn_call.hpp"

namespace velqor::async {
namespace {

using namespace std::chrono_literals;

// A gate a foreign thread opens; the coroutine behind it waits without a timer.
using Gate = asio::experimental::concurrent_channel<void(asio::error_code, int)>;

std::shared_ptr<Gate> make_gate() {
  return std::make_shared<Gate>(runtime::io_context().get_executor(), 1);
}

asio::awaitable<int> behind_gate(std::shared_ptr<Gate> gate, int value) {
  co_await gate->async_receive(asio::use_awaitable);
  co_return value;
}

std::string this_thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Records each run of a callback and where it ran.
struct CallbackProbe {
  std::atomic<int> runs{0};
  std::string thread;
  std::latch ran{1};
  std::function<void()> callback() {
    return [this] {
      thread = this_thread_name();
      if (runs.fetch_add(1) == 0) ran.count_down();
    };
  }
};

TEST(CallHandle, PeriodicWaitOutcomeOnceAndOneCallbackOnTheCompletionThread) {
  auto gate = make_gate();
  auto h = spawn_call(behind_gate(gate, 42));
  CallbackProbe before;
  h.on_complete(before.callback());
  h.on_complete([] { ADD_FAILURE() << "a second registration must be ignored"; });
  EXPECT_FALSE(h.wait_for(20ms));
  EXPECT_FALSE(h.done());

  ASSERT_TRUE(gate->try_send(asio::error_code{}, 0));
  while (!h.wait_for(20ms)) {
  }
  auto first = h.take();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, 42);
  auto second = h.take();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, AbnormalEnd::Kind::Panicked);
  EXPECT_EQ(second.error().message, "the call's outcome was already taken");

  before.ran.wait();
  EXPECT_EQ(before.thread, "velqor-done");

  // Registered after the end: still run once, on the completion thread.
  ASSERT_TRUE(gate->try_send(asio::error_code{}, 0));
  auto late = spawn_call(behind_gate(gate, 7));
  late.wait();
  CallbackProbe after;
  late.on_complete(after.callback());
  after.ran.wait();
  EXPECT_EQ(after.thread, "velqor-done");
  EXPECT_EQ(late.take().value_or(0), 7);

  // Every callback ran exactly once: a call through the same thread queues behind them.
  auto last = spawn_call([]() -> asio::awaitable<int> { co_return 0; }());
  CallbackProbe fence;
  last.on_complete(fence.callback());
  fence.ran.wait();
  EXPECT_EQ(before.runs.load(), 1);
  EXPECT_EQ(after.runs.load(), 1);
}

// The scheduler's state letter of thread `tid` of this process ('S': asleep), or 0.
char thread_state(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

// Waiters asleep on an unfinished call, some in wait() and some in a wait_for() far longer than
// the test, are all woken by its end: none stays asleep until its own period ends.
TEST(CallHandle, TheEndWakesEveryWaiterAsleepOnTheCall) {
  auto gate = make_gate();
  auto h = spawn_call(behind_gate(gate, 5));
  struct Waiter {
    std::promise<pid_t> tid;
    std::promise<bool> woke;
  };
  std::vector<Waiter> waiters(6);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < waiters.size(); ++i) {
    threads.emplace_back([&h, &w = waiters[i], forever = i % 2 == 0] {
      w.tid.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
      if (forever) {
        h.wait();
        w.woke.set_value(true);
      } else {
        w.woke.set_value(h.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(1h)));
      }
    });
  }
  // Every waiter asleep before the call ends.
  for (Waiter& w : waiters) {
    const pid_t tid = w.tid.get_future().get();
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (thread_state(tid) != 'S' && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(thread_state(tid), 'S') << "a waiter never went to sleep";
  }
  EXPECT_FALSE(h.done());
  ASSERT_TRUE(gate->try_send(asio::error_code{}, 0));
  bool all_woke = true;
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  for (Waiter& w : waiters) {
    auto woke = w.woke.get_future();
    if (woke.wait_until(give_up) != std::future_status::ready) {
      all_woke = false;
      continue;
    }
    EXPECT_TRUE(woke.get());
  }
  EXPECT_TRUE(all_woke) << "the call's end left a waiter asleep";
  // A waiter left asleep would hold the test's process for an hour: it is let go with it.
  for (std::thread& t : threads) all_woke ? t.join() : t.detach();
  EXPECT_EQ(h.take().value_or(0), 5);
}

// Holds a permit of `sem` while it waits behind a gate nobody opens.
asio::awaitable<int> hold_permit(std::shared_ptr<AsyncSemaphore> sem, std::shared_ptr<Gate> gate,
                                 std::latch& holding) {
  auto permit = co_await sem->acquire();
  holding.count_down();
  co_await gate->async_receive(asio::use_awaitable);
  co_return 1;
}

TEST(CallHandle, CancelFromAForeignThreadReportsTheEndOnlyAfterTheGuardsAreBack) {
  auto sem = std::make_shared<AsyncSemaphore>(1);
  const struct {
    const char* name;
    bool drop;  // drop the handle instead of cancelling through it
  } cases[] = {{"cancel()", false}, {"handle dropped", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::latch holding(1);
    auto h = spawn_call(hold_permit(sem, make_gate(), holding));
    holding.wait();
    ASSERT_EQ(sem->available(), 0u);
    CallbackProbe ended;
    h.on_complete(ended.callback());
    if (c.drop) {
      h = {};
      ended.ran.wait();
    } else {
      std::thread([&h] { h.cancel(); }).join();
      h.wait();
      auto out = h.take();
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().kind, AbnormalEnd::Kind::Cancelled) << describe(out.error());
    }
    EXPECT_EQ(sem->available(), 1u);  // at once: the permit was back before the end was reported
    ended.ran.wait();
    EXPECT_EQ(ended.runs.load(), 1);
  }
}

TEST(CallHandle, AnEscapedFaultIsAPanickedEnd) {
  auto h = spawn_call([]() -> asio::awaitable<int> {
    throw std::runtime_error("boom");
    co_return 0;
  }());
  auto out = h.take();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, AbnormalEnd::Kind::Panicked);
  EXPECT_EQ(describe(out.error()),
            "task " + std::to_string(h.id()) + " panicked with message \"boom\"");
  EXPECT_THROW(runtime::block_on([]() -> asio::awaitable<int> {
                 throw std::runtime_error("boom");
                 co_return 0;
               }()),
               std::runtime_error);
}

// The labels a caller reports its own failed tasks with: the fault's text after the panic label
// (the label again for a fault without text), the runtime's own words after the join label.
TEST(JoinFailureText, LabelsAFaultAndATaskGivenUp) {
  struct Case {
    AbnormalEnd end;
    std::string_view panicked, join_failed, text;
  };
  const Case cases[] = {
      {{3, AbnormalEnd::Kind::Panicked, "boom"},
       "convert closure panicked",
       "convert task join failed",
       "convert closure panicked: boom"},
      {{3, AbnormalEnd::Kind::Panicked, std::nullopt},
       "convert closure panicked",
       "convert task join failed",
       "convert closure panicked: convert closure panicked"},
      {{7, AbnormalEnd::Kind::Cancelled, "abandoned by the runtime's shutdown"},
       "convert closure panicked",
       "convert task join failed",
       "convert task join failed: task 7 was cancelled"},
      {{9, AbnormalEnd::Kind::Panicked, "std::bad_cast"},
       "error conversion task panicked",
       "error conversion task join failed",
       "error conversion task panicked: std::bad_cast"},
      {{9, AbnormalEnd::Kind::Cancelled, std::nullopt},
       "error conversion task panicked",
       "error conversion task join failed",
       "error conversion task join failed: task 9 was cancelled"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(join_failure_text(c.end, c.panicked, c.join_failed), c.text);
  }
}

}  // namespace
}  // namespace velqor::async
