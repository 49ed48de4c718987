/*
 * Checks the retry rules as plain functions, without making any calls: backoff, step delay, time
 * envelope, attempt budget, failure classes, request timeouts and the large-response warning. The
 * current time is an argument, so limits are tested to the nanosecond without sleeping. Counters
 * are read before and after, because they keep their value between cases, while each log check
 * uses its own capture.
 */
#include "core/dravoq/retry.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "core/dravoq/decode/errors.hpp"
#include "core/observability/metrics.hpp"
#include "tests/cpp/support/log_capture.hpp"

namespace velqor::dravoq {
namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

// The expected numbers below rest on the production defaults: a first delay of 250 ms, a cap of 30
// s and an envelope of 300 s. A change to those defaults has to be carried into these tests.
RetryPolicy no_jitter() {
  RetryPolicy p = config::Config::production().retry;
  p.jitter = false;
  return p;
}

Error grpc(std::uint32_t code, std::optional<Nanos> hint = std::nullopt) {
  return Error::Grpc{code, "m", hint, std::nullopt};
}
Error transport(TransportErrorKind k) { return Error::Transport{k, "x"}; }

// The delay after attempt n is 250 ms times 2 to the power n - 1. Attempt 7 gives 16 s, and
// attempt 8 would give 32 s, so the 30 s cap takes over. Attempt 0 waits not at all, and the
// largest attempt number must not wrap back to a short delay.
TEST(RetryBackoff, LadderDoublesUpToTheCap) {
  const RetryPolicy p = no_jitter();
  const std::vector<std::pair<std::uint32_t, ms>> ladder = {
      {0, 0ms},
      {1, 250ms},
      {2, 500ms},
      {3, 1000ms},
      {4, 2000ms},
      {5, 4000ms},
      {6, 8000ms},
      {7, 16000ms},
      {8, 30000ms},
      {9, 30000ms},
      {32, 30000ms},
      {33, 30000ms},
      {std::numeric_limits<std::uint32_t>::max(), 30000ms}};
  for (auto [attempt, want] : ladder) {
    EXPECT_EQ(retry_backoff_delay(p, attempt), Nanos(want)) << "attempt " << attempt;
  }
}

TEST(RetryBackoff, ShiftIsCappedAndHugeDelaysSaturate) {
  RetryPolicy p = no_jitter();
  // With a first delay of 1 ns the result is the multiplier itself, and the raised cap cannot hide
  // it. The exponent is attempt - 1 and stops at 31, so attempts 32 and 1000 both give 2 to the
  // power 31.
  p.initial_delay = 1ns;
  p.max_delay = Nanos(std::numeric_limits<Nanos::rep>::max());
  EXPECT_EQ(retry_backoff_delay(p, 32), Nanos(1LL << 31));
  EXPECT_EQ(retry_backoff_delay(p, 1000), Nanos(1LL << 31));
  p.initial_delay = Nanos(std::numeric_limits<Nanos::rep>::max());
  EXPECT_EQ(retry_backoff_delay(p, 40), p.max_delay);  // no overflow, capped by max_delay
  // Settings beyond what a wait can hold wait the longest time there is.
  p.initial_delay = p.max_delay = config::Duration::from_millis(
      std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(retry_backoff_delay(p, 3), Nanos::max());
}

TEST(RetryBackoff, JitterDrawsBetweenZeroAndTheBase) {
  RetryPolicy p = config::Config::production().retry;  // jitter on
  std::uint64_t seen_high = 0;
  // Stands in for the random source. It receives the upper bound and returns it, which shows both
  // what bound is asked for and that the bound itself may be drawn.
  auto draw_max = [&](std::uint64_t high) {
    seen_high = high;
    return high;
  };
  // Attempt 6 has a base of 250 ms times 32, which is 8 s, handed to the draw in nanoseconds.
  EXPECT_EQ(retry_backoff_delay(p, 6, draw_max), Nanos(8000ms));
  EXPECT_EQ(seen_high, 8'000'000'000ULL);
  EXPECT_EQ(retry_backoff_delay(p, 6, [](std::uint64_t) { return std::uint64_t{0}; }), 0ns);
  // The built-in random source gives no fixed value, so only the range can be checked: 0 to the
  // 500 ms base of attempt 2.
  for (int i = 0; i < 200; ++i) {
    const Nanos d = retry_backoff_delay(p, 2);
    EXPECT_GE(d, 0ns);
    EXPECT_LE(d, Nanos(500ms));
  }
}

TEST(RetryStep, ServerHintRaisesTheDelayOnlyWhenLarger) {
  const RetryPolicy p = no_jitter();
  struct Case {
    std::optional<Nanos> hint;
    std::uint32_t attempt;
    // Time left in the envelope; nullopt means there is no envelope and nothing is cut.
    std::optional<Nanos> remaining;
    Nanos want;
    bool debug_event;
  };
  // The order of the steps decides these results: backoff, then the hint if it is larger, then
  // max_delay, then the time left. A 10 s hint at attempt 1 beats the 250 ms backoff and logs the
  // debug event, and the 1500 ms that remain then cut the delay.
  const std::vector<Case> cases = {
      {Nanos(120s), 1, std::nullopt, Nanos(30s), true},     // capped at max_delay
      {Nanos(1s), 5, std::nullopt, Nanos(4s), false},       // smaller than the backoff
      {Nanos(4s), 5, std::nullopt, Nanos(4s), false},       // equal: ignored
      {Nanos(0s), 1, std::nullopt, Nanos(250ms), false},    // zero never raises
      {Nanos(10s), 1, Nanos(1500ms), Nanos(1500ms), true},  // envelope wins, event still shows
      {std::nullopt, 8, Nanos(1500ms), Nanos(1500ms), false},
      {std::nullopt, 8, Nanos(0), Nanos(0), false},
  };
  for (const auto& c : cases) {
    // Made anew for each case, so the counts below hold the events of this case alone.
    testing::LogCapture logs;
    EXPECT_EQ(retry_step_delay(c.remaining, p, "stock_history_eod", grpc(8, c.hint), c.attempt),
              c.want);
    auto debug = logs.with_message("raising retry delay to server-supplied RetryInfo hint");
    EXPECT_EQ(debug.size(), c.debug_event ? 1u : 0u);
    auto warn = logs.with_message("transient gRPC error \u2014 retrying with backoff");
    ASSERT_EQ(warn.size(), 1u);
    // Looked up by position, so the order of the log fields is checked as well.
    EXPECT_EQ(warn[0].fields[2].first, "delay_ms");
    // The logged delay is the final one, after the cap and the envelope have been applied.
    EXPECT_EQ(warn[0].fields[2].second,
              std::to_string(std::chrono::duration_cast<ms>(c.want).count()));
  }
  // A transport failure never carries a hint.
  EXPECT_EQ(
      retry_step_delay(std::nullopt, p, "e", transport(TransportErrorKind::ConnectionClosed), 1),
      Nanos(250ms));
}

TEST(RetryStep, CountsEveryStepAndReportsWholeMilliseconds) {
  RetryPolicy p = no_jitter();
  // One nanosecond short of 2 ms. The log must round down and show 1, while the returned delay
  // keeps every nanosecond.
  p.initial_delay = 1'999'999ns;
  const auto before = metrics::counter_value("velqor.grpc.retries", {{"endpoint", "count_probe"}});
  testing::LogCapture logs;
  EXPECT_EQ(retry_step_delay(std::nullopt, p, "count_probe", grpc(14), 1), 1'999'999ns);
  EXPECT_EQ(metrics::counter_value("velqor.grpc.retries", {{"endpoint", "count_probe"}}),
            before + 1);
  auto warn = logs.with_message("transient gRPC error \u2014 retrying with backoff");
  ASSERT_EQ(warn.size(), 1u);
  // The endpoint is logged here with quotes around it, the error as plain text.
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"endpoint", "\"count_probe\""},
      {"attempt", "1"},
      {"delay_ms", "1"},
      {"error", "gRPC status Unavailable: m"}};
  EXPECT_EQ(warn[0].fields, fields);
  EXPECT_EQ(warn[0].target, "velqor::dravoq::macros");
}

TEST(RetryEnvelope, RemainingAndGiveUpRules) {
  RetryPolicy p = no_jitter();
  const auto t0 = MonoClock::time_point{};
  // 100 s of the 300 s envelope are used, so 200 s remain. Past the end the answer stops at zero
  // and does not go negative.
  EXPECT_EQ(retry_envelope_remaining(p, t0, t0 + 100s), Nanos(200s));
  EXPECT_EQ(retry_envelope_remaining(p, t0, t0 + 301s), Nanos(0));
  RetrySequence seq(p, t0);
  EXPECT_FALSE(seq.exhausted(t0 + 300s));  // equal to the envelope still retries
  EXPECT_TRUE(seq.exhausted(t0 + 300s + 1ns));
  // The existing sequence must follow this change, so it reads the policy in place and keeps no
  // copy. A policy therefore has to outlive its sequences.
  p.max_elapsed = Nanos(0);
  // Zero switches the envelope off. The answer is then nullopt, not a remaining time of zero,
  // which would mean that the envelope is spent.
  EXPECT_EQ(retry_envelope_remaining(p, t0, t0 + 1000s), std::nullopt);
  EXPECT_FALSE(seq.exhausted(t0 + 100000s));
  // An envelope beyond what a wait can hold never passes.
  p.max_elapsed = config::Duration::from_secs(std::numeric_limits<std::uint64_t>::max());
  // The setting saturates at the longest wait, and the 100 s already used are taken from that.
  EXPECT_EQ(retry_envelope_remaining(p, t0, t0 + 100s), Nanos::max() - Nanos(100s));
  EXPECT_FALSE(RetrySequence(p, t0).exhausted(t0 + 1'000'000'000s));
}

TEST(RetryEnvelope, DefaultsSpendTheEnvelopeBeforeTheBudget) {
  // With attempts failing at once, the steps after attempts 1..15 sleep 271,750 ms in all.
  const RetryPolicy p = no_jitter();
  Nanos total{0};
  // Attempts 1 to 7 add up to 31,750 ms and attempts 8 to 15 add eight times 30 s. One more step
  // of 30 s would reach 301,750 ms, past the 300 s envelope.
  for (std::uint32_t a = 1; a <= 15; ++a) total += retry_backoff_delay(p, a);
  EXPECT_EQ(total, Nanos(271750ms));
}

TEST(RetrySequence, BudgetAndTheSingleRefreshRetry) {
  RetryPolicy p = no_jitter();
  p.max_attempts = 1;
  const auto t0 = MonoClock::now();
  RetrySequence one(p, t0);
  // The start time is also passed as the current time, so no time has elapsed and only the attempt
  // budget can end the sequence. Each sequence is checked before the policy is changed for the
  // next.
  EXPECT_TRUE(one.exhausted(t0));  // the first transient error ends the sequence
  p.max_attempts = 0;
  RetrySequence zero(p, t0);
  EXPECT_TRUE(zero.exhausted(t0));  // treated as 1
  p.max_attempts = 2;
  RetrySequence two(p, t0);
  EXPECT_TRUE(two.take_refresh_retry());
  two.next_attempt();
  // The refresh retry is granted once per sequence; moving to the next attempt does not renew it.
  EXPECT_FALSE(two.take_refresh_retry());
  EXPECT_TRUE(two.exhausted(t0));  // attempt 2 of 2: a transient failure ends it
}

TEST(Classification, DecisionTableAndCounting) {
  struct Case {
    Error error;
    // Whether the sequence has already used its refresh. It turns Unauthenticated from Refresh
    // into Fail.
    bool refreshed;
    Disposition want;
    // Only a first Unauthenticated goes uncounted, since a refresh may still rescue the call.
    // Transient and final failures both count as errors.
    bool counted;
  };
  const std::vector<Case> cases = {
      {grpc(4), false, Disposition::Transient, true},
      {grpc(8), false, Disposition::Transient, true},
      {grpc(14), false, Disposition::Transient, true},
      {transport(TransportErrorKind::H2StreamRefused), false, Disposition::Transient, true},
      {transport(TransportErrorKind::ConnectionClosed), false, Disposition::Transient, true},
      {grpc(16), false, Disposition::Refresh, false},
      {grpc(16), true, Disposition::Fail, true},
      {grpc(5), false, Disposition::Fail, true},
      {grpc(7), false, Disposition::Fail, true},
      {grpc(0), false, Disposition::Fail, true},
      {grpc(13), false, Disposition::Fail, true},
      {transport(TransportErrorKind::H2Stream), false, Disposition::Fail, true},
      {transport(TransportErrorKind::Tcp), false, Disposition::Fail, true},
      {transport(TransportErrorKind::Tls), false, Disposition::Fail, true},
      {Error(Error::Timeout{5}), false, Disposition::Fail, true},
      {Error(Error::HandlerReentrancy{}), false, Disposition::Fail, true},
      {decode::to_error({decode::ExtractError::MissingCell{1}}), false, Disposition::Fail, true},
  };
  for (const auto& c : cases) {
    const metrics::Labels label = {{"endpoint", "classify_probe"}};
    const auto before = metrics::counter_value("velqor.grpc.errors", label);
    EXPECT_EQ(classify_failure(c.error, c.refreshed, "classify_probe"), c.want)
        << c.error.display();
    EXPECT_EQ(metrics::counter_value("velqor.grpc.errors", label) - before, c.counted ? 1u : 0u)
        << c.error.display();
  }
}

TEST(RequestTimeout, AbsentZeroAndExplicitValuesAreKeptExactly) {
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  // An explicit timeout is kept as it is, however large, and an explicit 0 means no timeout.
  // Without one the setting in seconds is used, so 120 gives 120,000 ms, and a setting of 0 falls
  // back to 300 s.
  const struct {
    std::optional<std::uint64_t> timeout_ms;
    std::uint64_t request_timeout_secs;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {std::nullopt, 120, 120'000},
      {std::nullopt, 0, 300'000},
      {std::nullopt, kMax, kMax},  // the setting in milliseconds saturates
      {0, 300, std::nullopt},
      {1500, 300, 1500},
      {600'000, 300, 600'000},
      {std::uint64_t{1} << 62, 300, std::uint64_t{1} << 62},
      {std::uint64_t{1} << 63, 300, std::uint64_t{1} << 63},
      {kMax, 300, kMax},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_request_timeout(c.timeout_ms, c.request_timeout_secs), c.want)
        << c.timeout_ms.value_or(0) << " / " << c.request_timeout_secs;
  }
}

TEST(RequestTimeout, TimerDelaySaturatesAndTheErrorShowsTheRequestedMilliseconds) {
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  // Delays are held at kFarDeadline: 946,080,000,000 ms is exactly that limit, and one millisecond
  // more no longer changes the result. Values from 2 to the power 63 up would turn negative in a
  // signed conversion, which is why the delay is also checked to be above zero.
  const struct {
    std::uint64_t ms;
    Nanos delay;
  } cases[] = {
      {1, 1ms},
      {1500, 1500ms},
      {946'080'000'000, kFarDeadline},
      {946'080'000'001, kFarDeadline},
      {std::uint64_t{1} << 62, kFarDeadline},
      {std::uint64_t{1} << 63, kFarDeadline},
      {kMax, kFarDeadline},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deadline_timer_delay(c.ms), c.delay) << c.ms;
    EXPECT_GT(deadline_timer_delay(c.ms), Nanos(0)) << c.ms;
  }
  EXPECT_EQ(kFarDeadline, std::chrono::seconds(946'080'000));
  // The message shows the milliseconds that were asked for, not the limited delay of the timer.
  EXPECT_EQ(deadline_expired(kMax).display(),
            "Request deadline exceeded after 18446744073709551615 ms");
  EXPECT_EQ(deadline_expired(std::uint64_t{1} << 63).display(),
            "Request deadline exceeded after 9223372036854775808 ms");
}

TEST(LargeResponseWarning, ThresholdIsStrictAndSaturating) {
  const std::string msg =
      "buffered .await returned a large response \u2014 consider .stream(handler) for this "
      "workload (see docs-site/docs/streaming/index.md)";
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // 104,857,600 / 192 rounds down to 546,133 rows, which make 104,857,536 bytes and stay under the
  // threshold. One row more makes 104,857,728 bytes and is the first count to warn.
  const std::uint64_t first_warning_rows = 104'857'600 / 192 + 1;
  struct Case {
    std::uint64_t rows, per_row, threshold;
    bool warns;
  };
  // A threshold of 0 turns the warning off. The product of the largest row count and 2 saturates
  // at the maximum, so it equals a threshold of max and stays silent, but exceeds max - 1 and
  // warns.
  const std::vector<Case> cases = {
      {1'000'000, 192, 0, false},
      {first_warning_rows, 192, 104'857'600, true},
      {first_warning_rows - 1, 192, 104'857'600, false},
      {10, 128, 1280, false},  // equal does not warn
      {0, 128, 1, false},
      {max, 2, max, false},
      {max, 2, max - 1, true},
  };
  for (const auto& c : cases) {
    testing::LogCapture logs;
    warn_large_buffered_response("stock_history_eod", c.rows, c.per_row, c.threshold);
    auto events = logs.with_message(msg);
    ASSERT_EQ(events.size(), c.warns ? 1u : 0u) << c.rows;
    if (c.warns) {
      std::uint64_t est = 0;
      // The expected estimate has to saturate in the same way, or the wrapped product would be
      // compared with the logged one.
      if (__builtin_mul_overflow(c.rows, c.per_row, &est)) est = max;
      const std::vector<std::pair<std::string, std::string>> fields = {
          {"endpoint", "stock_history_eod"},
          {"row_count", std::to_string(c.rows)},
          {"bytes_est", std::to_string(est)},
          {"threshold_bytes", std::to_string(c.threshold)}};
      EXPECT_EQ(events[0].fields, fields);
    }
  }
}

}  // namespace
}  // namespace velqor::dravoq
