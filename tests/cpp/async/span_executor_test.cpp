// A task spawned in a step span: each of its steps runs inside the span and nothing else does;
// a task suspended leaves it, and a fault that unwinds out of a step leaves it too.
#include "core/async/span_executor.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async/task.hpp"
#include "core/observability/log.hpp"
#include "tests/cpp/support/log_capture.hpp"

namespace velqor::async {
namespace {

using namespace std::chrono_literals;

// The names of the spans each event with `message` was written in (innermost last), in order.
std::vector<std::string> spans_of(const testing::LogCapture& logs, std::string_view message) {
  std::vector<std::string> out;
  for (const auto& e : logs.events_in_spans()) {
    if (e.event.message != message) continue;
    out.push_back(e.spans.empty() ? "-" : e.spans.back().name);
  }
  return out;
}

asio::awaitable<void> stepping_task() {
  for (int i = 0; i < 3; ++i) {
    VELQOR_LOG(obs::Level::Info, "velqor::test", "step");
    asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  VELQOR_LOG(obs::Level::Info, "velqor::test", "step");
}

TEST(SpanExecutor, EveryStepOfATaskRunsInItsSpanAndOnlyThose) {
  testing::LogCapture logs;
  auto span = VELQOR_STEP_SPAN(obs::Level::Debug, "velqor::test", "task_span", {"n", 1});
  ASSERT_TRUE(span.active());
  EXPECT_TRUE(logs.spans().empty()) << "a step span is not entered when made";

  // One thread runs the task and, between its steps, work of its own.
  asio::io_context io;
  auto task = TaskHandle<int>::spawn(
      io.get_executor(),
      []() -> asio::awaitable<int> {
        co_await stepping_task();
        co_return 7;
      }(),
      span.steps());
  asio::steady_timer other(io, 7ms);
  other.async_wait([](auto) { VELQOR_LOG(obs::Level::Info, "velqor::test", "between"); });
  asio::post(io, [] { VELQOR_LOG(obs::Level::Info, "velqor::test", "between"); });
  io.run();
  EXPECT_TRUE(task.done());

  EXPECT_EQ(spans_of(logs, "step"), (std::vector<std::string>(4, "task_span")));
  EXPECT_EQ(spans_of(logs, "between"), (std::vector<std::string>{"-", "-"}));
  EXPECT_TRUE(logs.spans_balanced());
  std::size_t entries = 0;
  for (const auto& [phase, s] : logs.spans()) {
    EXPECT_EQ(s.id, span.id());
    entries += phase == obs::SpanPhase::Enter;
  }
  EXPECT_GE(entries, 4u) << "entered once per step";
}

TEST(SpanExecutor, AFaultThatUnwindsOutOfAStepLeavesTheSpan) {
  testing::LogCapture logs;
  auto span = VELQOR_STEP_SPAN(obs::Level::Debug, "velqor::test", "task_span");
  asio::io_context io;
  SpanExecutor ex(asio::make_strand(io.get_executor()), span.steps());
  asio::post(ex, [] {
    VELQOR_LOG(obs::Level::Info, "velqor::test", "before the fault");
    throw std::runtime_error("fault");
  });
  EXPECT_THROW(io.run(), std::runtime_error);
  VELQOR_LOG(obs::Level::Info, "velqor::test", "after the fault");
  EXPECT_EQ(spans_of(logs, "before the fault"), std::vector<std::string>{"task_span"});
  EXPECT_EQ(spans_of(logs, "after the fault"), std::vector<std::string>{"-"});
  EXPECT_TRUE(logs.spans_balanced());
}

TEST(SpanExecutor, ADisabledSpanWrapsNothing) {
  // No sink takes spans below its level: the span is empty and the task runs on its strand.
  auto span = VELQOR_STEP_SPAN(obs::Level::Debug, "velqor::test", "task_span");
  EXPECT_FALSE(span.active());
  EXPECT_FALSE(span.steps().active());
  asio::io_context io;
  auto task = TaskHandle<int>::spawn(
      io.get_executor(), []() -> asio::awaitable<int> { co_return 3; }(), span.steps());
  io.run();
  EXPECT_TRUE(task.done());
}

}  // namespace
}  // namespace velqor::async
