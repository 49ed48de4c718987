// The reconnect decision on an injected clock: delays per class, the wall-clock envelope, the
// per-class budgets, the stable window, Manual and Custom policies, jitter bounds.
#include <gtest/gtest.h>

#include "core/strelq/reconnect_policy.hpp"
#include "core/strelq/settings.hpp"
#include "core/strelq/strelq_error.hpp"
#include "tests/cpp/strelq/feed_random.hpp"
#include "tests/cpp/support/log_capture.hpp"

namespace velqor::strelq {
namespace {

using namespace std::chrono_literals;
using Clock = ReconnectPlanner::Clock;
using Kind = ReconnectStep::Kind;

// The cast truncates, so a delay with a fraction of a millisecond compares as the whole
// milliseconds below it.
std::int64_t ms(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Time here is just the `now` member, handed to each decision, so hours of reconnecting run
// without a sleep. Tests move it only through run(), and it carries over from one run to the next
// within a test.
class Planner : public ::testing::Test {
 protected:
  // Jitter is off by default so that delays can be compared exactly; the other waits keep the
  // defaults of ReconnectWaits.
  ReconnectPlanner make(config::ReconnectPolicy policy = {},
                        config::ReconnectJitter jitter = config::ReconnectJitter::None) {
    ReconnectWaits waits;
    waits.jitter = jitter;
    return ReconnectPlanner(std::move(policy), waits, random);
  }
  // Decisions for one reason, each `spacing` after the one before (each follows a failed attempt
  // and so a connection that delivered nothing); the delays in ms until the give-up (-1 marks it).
  std::vector<std::int64_t> run(ReconnectPlanner& p, DisconnectReason reason, int decisions,
                                std::chrono::nanoseconds spacing = 0s) {
    std::vector<std::int64_t> out;
    for (int i = 0; i < decisions; ++i) {
      // The nullopt says that no data arrived on the connection just lost, so the stable window
      // cannot start a new run here.
      const ReconnectStep step = p.decide(reason, now, std::nullopt, 0);
      // last_attempts is written only on a give-up; a run that ends by its decision count leaves
      // the earlier value.
      if (step.kind == Kind::GiveUp) {
        out.push_back(-1);
        last_attempts = step.attempt;
        break;
      }
      // Attempts count from one, so the planner passed in must have no earlier decision counted
      // for this reason's class.
      EXPECT_EQ(step.attempt, static_cast<std::uint32_t>(i + 1));
      out.push_back(ms(step.delay));
      now += spacing;
    }
    return out;
  }
  // An all-ones draw lands on the upper bound under full jitter.
  test::ScriptedRandom random{{~std::uint64_t{0}}};
  Clock::time_point now = Clock::time_point{} + 1000h;
  std::uint32_t last_attempts = 0;
};

TEST_F(Planner, TransientDelaysDoubleToTheCapUntilTheBudgetRunsOut) {
  auto p = make();
  // With no spacing the clock stands still, so the envelope cannot end this run and only the
  // attempt budget does.
  const auto delays = run(p, kTimedOut, 40);
  // 250 ms doubled seven times would be 32000, so the eighth delay is the first one held at the
  // 30000 cap.
  const std::vector<std::int64_t> head = {250, 500, 1000, 2000, 4000, 8000, 16000, 30000, 30000};
  EXPECT_EQ(std::vector<std::int64_t>(delays.begin(), delays.begin() + 9), head);
  ASSERT_EQ(delays.size(), 31u);  // the decision that would make the 31st attempt gives up
  EXPECT_EQ(delays.back(), -1);
  EXPECT_EQ(last_attempts, 30u);
}

TEST_F(Planner, EnvelopeShortensTheLastDelayAndThenGivesUp) {
  testing::LogCapture logs;
  auto p = make();
  // Decisions 100 s apart: 0, 100, 200, 300 s fit the 300 s envelope, 400 s does not.
  const auto delays = run(p, kTimedOut, 10, 100s);
  // The fourth decision comes at 300 s with nothing left of the envelope: its 2000 ms delay is cut
  // to 0, yet the attempt is still made. At 400 s the envelope is overrun and the planner gives up
  // after four attempts.
  EXPECT_EQ(delays, (std::vector<std::int64_t>{250, 500, 1000, 0, -1}));
  EXPECT_EQ(last_attempts, 4u);
  const auto given_up = logs.with_message("reconnect wall-clock envelope exhausted, giving up");
  ASSERT_EQ(given_up.size(), 1u);
  EXPECT_EQ(given_up[0].fields,
            (decltype(given_up[0].fields){
                {"attempts", "4"}, {"class", "Transient"}, {"max_elapsed_ms", "300000"}}));

  // Server restarts: 5 s each, capped by what is left of the envelope.
  auto restart = make();
  // At 298 s only 2 s of the envelope remain, so the 5000 ms wait shrinks to 2000; at 596 s there
  // is nothing to shrink to. The clock already stands 400 s on from the run above, which does not
  // matter because a new planner measures from its own first decision.
  const auto r = run(restart, kServerRestarting, 10, 298s);
  EXPECT_EQ(r, (std::vector<std::int64_t>{5000, 2000, -1}));
}

TEST_F(Planner, RateLimitedIgnoresTheEnvelope) {
  auto p = make();
  // One decision an hour passes 300 s at once, so only the budget of 100 attempts can end this
  // run: 100 equal delays and the give-up mark make 101 entries.
  const auto delays = run(p, kTooManyRequests, 200, 1h);
  ASSERT_EQ(delays.size(), 101u);
  EXPECT_EQ(delays[0], 130000);
  EXPECT_EQ(delays[99], 130000);
  EXPECT_EQ(last_attempts, 100u);
}

TEST_F(Planner, ZeroEnvelopeLeavesOnlyTheBudgets) {
  config::ReconnectAttemptLimits limits;
  // Zero switches the envelope off rather than making it already spent: attempts a day apart are
  // still granted until the three are used.
  limits.max_elapsed = 0s;
  limits.max_attempts = 3;
  auto p = make({config::ReconnectPolicy::Auto{limits}});
  EXPECT_EQ(run(p, kUnspecified, 10, 24h), (std::vector<std::int64_t>{250, 500, 1000, -1}));
}

TEST_F(Planner, ClassesCountApart) {
  auto p = make();
  // Uses up the whole transient budget of 30 at a single instant.
  for (int i = 0; i < 30; ++i)
    ASSERT_EQ(p.decide(kTimedOut, now, std::nullopt, 0).kind, Kind::Attempt);
  const ReconnectStep step = p.decide(kTooManyRequests, now, std::nullopt, 0);
  EXPECT_EQ(step.kind, Kind::Attempt);
  EXPECT_EQ(step.attempt, 1u);
  // The rate-limited attempt in between neither refilled nor reset the transient count.
  EXPECT_EQ(p.decide(kTimedOut, now, std::nullopt, 0).kind, Kind::GiveUp);
}

TEST_F(Planner, StableWindowStartsANewRunAndPrefersThatServer) {
  auto p = make();
  // Server 2 is named each time but delivered no data, so it does not become the preferred one.
  for (int i = 0; i < 5; ++i) p.decide(kTimedOut, now, std::nullopt, 2);
  EXPECT_EQ(p.preferred_server(), std::nullopt);
  // A connection that carried data for 59 s does not reset the run.
  EXPECT_EQ(p.decide(kTimedOut, now, now - 59s, 2).attempt, 6u);
  // The window includes its edge: exactly 60 s of data is enough. The attempt returns to 1, the
  // delay to the first step, and the server of that connection is remembered.
  const ReconnectStep step = p.decide(kTimedOut, now, now - 60s, 2);
  EXPECT_EQ(step.attempt, 1u);
  EXPECT_EQ(ms(step.delay), 250);
  EXPECT_EQ(p.preferred_server(), 2u);
  // The preferred index moves to the front and the others keep their order; an index beyond the
  // list, as 7 below, leaves the order unchanged.
  EXPECT_EQ(ordered_servers({{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}}, 2),
            (std::vector<config::StreamingHost>{{"c", 3}, {"a", 1}, {"b", 2}, {"d", 4}}));
  EXPECT_EQ(ordered_servers({{"a", 1}, {"b", 2}}, 7),
            (std::vector<config::StreamingHost>{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(find_server_index({{"A", 20000}, {"B", 20001}}, "B:20001"), 1u);
  // Host and port must match in the same entry: B exists and so does port 20000, but not together.
  EXPECT_EQ(find_server_index({{"A", 20000}, {"B", 20001}}, "B:20000"), std::nullopt);
}

TEST_F(Planner, PermanentReasonsAndManualNeverRetry) {
  testing::LogCapture logs;
  auto p = make();
  // These are raw reason codes. Attempt 0 tells that no reconnect was counted, and each refusal
  // logs its own line, hence seven.
  for (DisconnectReason r : {0, 1, 2, 6, 9, 17, 18}) {
    const ReconnectStep step = p.decide(r, now, std::nullopt, 0);
    EXPECT_EQ(step.kind, Kind::GiveUp) << r;
    EXPECT_EQ(step.attempt, 0u);
  }
  EXPECT_EQ(logs.with_message("permanent disconnect -- not reconnecting").size(), 7u);
  // The reason is one the default policy retries, so the refusal comes from the policy alone.
  auto manual = make({config::ReconnectPolicy::Manual{}});
  const ReconnectStep step = manual.decide(kTimedOut, now, std::nullopt, 0);
  EXPECT_EQ(step.kind, Kind::GiveUp);
  EXPECT_EQ(step.attempt, 0u);
  EXPECT_EQ(logs.with_message("manual reconnect policy -- not reconnecting").size(), 1u);
}

TEST_F(Planner, CustomPolicyAsksAndTakesTheAnswerAsIs) {
  testing::LogCapture logs;
  auto p = make({config::ReconnectPolicy::Custom{}});
  ReconnectStep ask = p.decide(kTooManyRequests, now, std::nullopt, 0);
  EXPECT_EQ(ask.kind, Kind::AskCallback);
  EXPECT_EQ(ask.attempt, 1u);
  // A zero answer means reconnect at once; only nullopt means stop.
  const ReconnectStep zero = p.custom_answer(kTooManyRequests, ask.attempt, 0ns);
  EXPECT_EQ(zero.kind, Kind::Attempt);
  EXPECT_EQ(zero.delay, 0ns);
  // Ten minutes exceeds both the 30 s delay cap and the 300 s envelope of the automatic policy,
  // and is still taken unchanged.
  EXPECT_EQ(p.custom_answer(kTimedOut, 1, 10min).delay, 10min);  // no cap, no jitter
  // The custom policy keeps one count across classes: the rate-limited decision was 1, so this
  // timed-out one is 2. Calls to custom_answer do not add to it.
  ask = p.decide(kTimedOut, now, std::nullopt, 0);
  EXPECT_EQ(ask.attempt, 2u);
  const ReconnectStep none = p.custom_answer(kTimedOut, ask.attempt, std::nullopt);
  EXPECT_EQ(none.kind, Kind::GiveUp);
  // The refused attempt is not counted as made, so 2 becomes 1.
  EXPECT_EQ(none.attempt, 1u);
  EXPECT_EQ(logs.with_message("custom policy returned None -- not reconnecting").size(), 1u);
  // Data for 60 s resets the count.
  EXPECT_EQ(p.decide(kTimedOut, now, now - 60s, 0).attempt, 1u);
  // A permanent reason is settled before the callback would be asked.
  EXPECT_EQ(p.decide(6, now, std::nullopt, 0).kind, Kind::GiveUp);
}

TEST_F(Planner, FullJitterStaysInsideItsBounds) {
  // The lowest and the highest draw pin both ends of each range.
  for (std::uint64_t draw : {std::uint64_t{0}, ~std::uint64_t{0}}) {
    random = test::ScriptedRandom({draw});
    auto p = make({}, config::ReconnectJitter::Full);
    const auto transient = p.decide(kTimedOut, now, std::nullopt, 0).delay;
    const auto rate = p.decide(kTooManyRequests, now, std::nullopt, 0).delay;
    const auto restart = p.decide(kServerRestarting, now, std::nullopt, 0).delay;
    if (draw == 0) {
      EXPECT_EQ(transient, 0ns);
      // Rate limiting keeps its 130 s as a floor and adds up to 30 s of jitter, while the other
      // two delays spread from zero up to their full value.
      EXPECT_EQ(rate, 130s);
      EXPECT_EQ(restart, 0ns);
    } else {
      EXPECT_EQ(transient, 250ms);
      EXPECT_EQ(rate, 160s);
      EXPECT_EQ(restart, 5s);
    }
  }
}

// The wait after a server restart is the configured one, carried from the Config as the feed's
// I/O thread gets it, at a value other than the default; with full jitter it is the top bound.
TEST_F(Planner, ServerRestartWaitsTheConfiguredTime) {
  struct Case {
    config::ReconnectJitter jitter;
    std::uint64_t draw;
    std::vector<std::int64_t> delays;
  } cases[] = {
      {config::ReconnectJitter::None, 0, {1200, 1200, 1200}},
      {config::ReconnectJitter::Full, ~std::uint64_t{0}, {1200, 1200, 1200}},
  };
  // Without jitter the draw of 0 must have no effect; under full jitter it would give a wait of 0
  // instead of 1200.
  for (const Case& c : cases) {
    config::Config cfg = config::Config::production();
    cfg.reconnect.wait_server_restart_ms = 1200;
    cfg.reconnect.jitter = c.jitter;
    const StreamingSettings s = StreamingSettings::from_config(nullptr, cfg);
    random = test::ScriptedRandom({c.draw});
    ReconnectPlanner p(s.reconnect_policy, s.waits, random);
    // The wait stays at 1200 for each attempt: restarts do not double as transient failures do.
    EXPECT_EQ(run(p, kServerRestarting, 3), c.delays)
        << "jitter " << static_cast<int>(c.jitter) << ", draw " << c.draw;
  }
}

TEST(StartErrors, ConversionBothWays) {
  // The round trip is not an identity. A time-out and a TLS error come back as stream errors, and
  // the "dispatcher failed: " prefix is stripped on the way in and restored on the way out, unless
  // no text follows it.
  struct Case {
    Error core;
    StrelqError::Kind kind;
    std::string text;
    std::string back;  // display of the core error made from it
  } cases[] = {
      {Error::Stream{StreamErrorKind::Disconnected, "dispatcher failed: boom"},
       StrelqError::Kind::Dispatcher, "boom",
       "stream error (Disconnected): dispatcher failed: boom"},
      {Error::Stream{StreamErrorKind::Disconnected, "dispatcher failed:"},
       StrelqError::Kind::Disconnected,
       "dispatcher failed:", "stream error (Disconnected): dispatcher failed:"},
      {Error::Timeout{1500}, StrelqError::Kind::Timeout, "deadline exceeded after 1500ms",
       "stream error (Timeout): deadline exceeded after 1500ms"},
      {Error::out_of_range("strelq.read_timeout_ms", 99, 100, 60000), StrelqError::Kind::Config,
       "strelq.read_timeout_ms: value 99 outside range [100, 60000]",
       "configuration error (strelq: strelq.read_timeout_ms: value 99 outside range [100, "
       "60000]): strelq.read_timeout_ms: value 99 outside range [100, 60000]"},
      {Error::auth(AuthErrorKind::InvalidCredentials, "nope"), StrelqError::Kind::Auth, "nope",
       "Authentication error (InvalidCredentials): nope"},
      {Error::Tls{"bad"}, StrelqError::Kind::ConnectionRefused, "bad",
       "stream error (ConnectionRefused): bad"},
      {Error::Io{11, "again"}, StrelqError::Kind::Io, "again", "IO error: again"},
  };
  for (const auto& c : cases) {
    const StrelqError e = from_core_error(c.core);
    EXPECT_EQ(e.kind, c.kind) << c.text;
    EXPECT_EQ(e.message, c.text);
    EXPECT_EQ(into_core_error(e).display(), c.back);
  }
}

// Where a case breaks two settings, the expected text names the one checked first: ring size
// before read time-out, read time-out before park interval.
TEST(Settings, ChecksRunInOrder) {
  struct Case {
    std::function<void(StreamingSettings&)> tweak;
    std::string expect;  // "ok" or the error text
  } cases[] = {
      {[](StreamingSettings&) {}, "ok"},
      {[](StreamingSettings& s) { s.ring_size = 100; },
       "strelq.ring_size: ring_size 100 must be a power of two; nearest valid value is 128"},
      {[](StreamingSettings& s) {
         // 32 is a power of two, so it is the minimum that rejects it.
         s.ring_size = 32;
         s.read_timeout_ms = 1;
       },
       "strelq.ring_size: ring_size 32 is below the minimum of 64"},
      {[](StreamingSettings& s) { s.ring_size = 1u << 25; },
       "strelq.ring_size: ring_size 33554432 is above the maximum of 16777216"},
      {[](StreamingSettings& s) {
         s.read_timeout_ms = 99;
         s.park_interval = std::chrono::microseconds(1);
       },
       "strelq.read_timeout_ms: value 99 outside range [100, 60000]"},
      {[](StreamingSettings& s) { s.connect_timeout_ms = 999; },
       "strelq.connect_timeout_ms: value 999 outside range [1000, 60000]"},
      {[](StreamingSettings& s) { s.io_read_slice_ms = 501; },
       "strelq.io_read_slice_ms: value 501 outside range [10, 500]"},
      {[](StreamingSettings& s) { s.keepalive_interval_secs = 76; },
       "strelq.keepalive_interval_secs: value 76 outside range [1, 75]"},
      {[](StreamingSettings& s) { s.keepalive_retries = 0; },
       "strelq.keepalive_retries: value 0 outside range [1, 10]"},
      {[](StreamingSettings& s) { s.keepalive_retries = 11; },
       "strelq.keepalive_retries: value 11 outside range [1, 10]"},
      {[](StreamingSettings& s) { s.park_interval = std::chrono::microseconds(49); },
       "strelq.park_interval_us: value 49 outside range [50, 1000000]"},
      {[](StreamingSettings& s) { s.park_interval = std::chrono::microseconds(50); }, "ok"},
      {[](StreamingSettings& s) { s.park_interval = std::chrono::milliseconds(1500); },
       "strelq.park_interval_us: value 1500000 outside range [50, 1000000]"},
      {[](StreamingSettings& s) { s.read_timeout_ms = ~std::uint64_t{0}; },
       "strelq.read_timeout_ms: value 9223372036854775807 outside range [100, 60000]"},
  };
  for (const auto& c : cases) {
    // Fresh defaults for each case, which the first case shows to be valid, so an error stems from
    // the tweak alone.
    StreamingSettings s;
    c.tweak(s);
    const auto r = check_settings(s);
    // std::get throws if the error is not a Config one, so the kind is checked along with the
    // text. The last case shows that an unsigned value too large for a signed 64-bit integer is
    // reported as that type's maximum, not as a negative number.
    EXPECT_EQ(r ? "ok" : std::get<Error::Config>(r.error().variant()).message, c.expect);
  }
}

}  // namespace
}  // namespace velqor::strelq
