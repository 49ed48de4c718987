/*
 * Exercises configuration validation by breaking one or more fields of the production preset and
 * comparing the exact error text. Most tests go through failure(), which turns the result of
 * validate() into a string. A table of rule cases fixes both the wording and the order in which
 * rules run, and the key table supplies the bounds for the range tests. Later tests look at the
 * configuration a successful validation returns, where some values are adjusted instead of
 * refused, and at the environment switches, which validate their result. The ring size check is
 * also tested directly, without a Config.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>

#include "core/config/config.hpp"
#include "core/config/keys.hpp"
#include "core/config/ring_size.hpp"
#include "core/config/validate.hpp"

namespace velqor::config {
namespace {

using namespace std::chrono_literals;

// The message of the Config error a validation reported, or "" when it passed.
std::string failure(Config c) {
  // The parameter is this function's own copy, so moving from it leaves the caller's Config usable
  // for further checks.
  auto r = validate(std::move(c));
  if (r) return "";
  const auto* e = r.error().get<Error::Config>();
  // Another kind of error comes back as text that matches no expected message, so the calling test
  // fails and shows what arrived.
  if (e == nullptr) return "not a Config error: " + r.error().display();
  // A rule failure has no underlying cause, so the source must be null.
  EXPECT_EQ(e->source, nullptr);
  return e->message;
}

// A case must give its message when applied alone and also on top of the breaks of all later
// cases. It therefore has to set whatever fields its rule depends on if a later case changes them.
struct RuleCase {
  std::function<void(Config&)> breaks;
  std::string message;
};

// One case per rule, in the order the validation runs them.
const std::vector<RuleCase>& rule_cases() {
  // The position in this list is part of the test. A new rule's case belongs where validate() runs
  // that rule, or the combined run reports a different message.
  static const std::vector<RuleCase> cases = {
      {[](Config& c) { c.streaming.timeout_ms = 99; },
       "streaming.timeout_ms: value 99 outside range [100, 60000]"},
      {[](Config& c) { c.streaming.connect_timeout_ms = 60001; },
       "streaming.connect_timeout_ms: value 60001 outside range [1000, 60000]"},
      {[](Config& c) { c.streaming.ping_interval_ms = 99; },
       "streaming.ping_interval_ms: value 99 outside range [100, 300000]"},
      {[](Config& c) { c.streaming.io_read_slice_ms = 501; },
       "streaming.io_read_slice_ms: value 501 outside range [10, 500]"},
      {[](Config& c) { c.streaming.keepalive_idle_secs = 0; },
       "streaming.keepalive_idle_secs: value 0 outside range [1, 7200]"},
      {[](Config& c) { c.streaming.keepalive_interval_secs = 76; },
       "streaming.keepalive_interval_secs: value 76 outside range [1, 75]"},
      {[](Config& c) { c.streaming.keepalive_retries = 11; },
       "streaming.keepalive_retries: value 11 outside range [1, 10]"},
      {[](Config& c) { c.streaming.park_interval_us = 49; },
       "streaming.park_interval_us: value 49 outside range [50, 1000000]"},
      {[](Config& c) { c.reconnect.replay_burst_size = 0; },
       "reconnect.replay_burst_size: replay_burst_size must be at least 1"},
      {[](Config& c) { c.reconnect.wait_ms = 0; },
       "reconnect.wait_ms: value 0 outside range [1, 600000]"},
      {[](Config& c) { c.reconnect.wait_max_ms = 600001; },
       "reconnect.wait_max_ms: value 600001 outside range [1, 600000]"},
      {[](Config& c) {
         // Both waits are inside their own range of 1 to 600000, so only the relation between them
         // is broken.
         c.reconnect.wait_ms = 500;
         c.reconnect.wait_max_ms = 400;
       },
       "reconnect.wait_max_ms: wait_max_ms (400) must be >= wait_ms (500)"},
      {[](Config& c) { c.reconnect.wait_rate_limited_ms = 3'600'001; },
       "reconnect.wait_rate_limited_ms: value 3600001 outside range [1, 3600000]"},
      {[](Config& c) { c.reconnect.wait_server_restart_ms = 0; },
       "reconnect.wait_server_restart_ms: value 0 outside range [1, 600000]"},
      {[](Config& c) { c.reconnect.replay_pace_ms = 60001; },
       "reconnect.replay_pace_ms: value 60001 outside range [0, 60000]"},
      {[](Config& c) { c.reconnect.policy.limits()->max_attempts = 0; },
       "reconnect.max_attempts: value 0 outside range [1, 100000]"},
      {[](Config& c) { c.reconnect.policy.limits()->max_rate_limited_attempts = 100'001; },
       "reconnect.max_rate_limited_attempts: value 100001 outside range [1, 100000]"},
      {[](Config& c) { c.reconnect.policy.limits()->max_server_restart_attempts = 0; },
       "reconnect.max_server_restart_attempts: value 0 outside range [1, 100000]"},
      {[](Config& c) {
         c.retry.initial_delay = 0ns;
         // Needed in the combined run: the next case has already set max_attempts to 0, and with
         // that value the zero delay would not be an error.
         c.retry.max_attempts = 2;
       },
       "retry.initial_delay: initial_delay must be non-zero when max_attempts > 1"},
      {[](Config& c) { c.retry.max_attempts = 0; },
       "retry.max_attempts: max_attempts must be at least 1"},
      {[](Config& c) {
         c.retry.initial_delay = 250ms;
         c.retry.max_delay = 100ms;
       },
       "retry.max_delay: max_delay (100ms) must be >= initial_delay (250ms)"},
      {[](Config& c) {
         // The first entry is valid, so the error shows that later entries are checked too. The
         // bad one is quoted without the blank that follows the comma.
         c.streaming_hosts_override = "feed.test:30000, feed.test";
         c.rederive_hosts();
       },
       "streaming.hosts: entry \"feed.test\" is not host:port with a port from 1 to 65535"},
      {[](Config& c) {
         // Two commas in a row make an empty entry, which is refused and not skipped.
         c.streaming_hosts_override = "feed.test:30000,,b.test:1";
         c.rederive_hosts();
       },
       "streaming.hosts: entry \"\" is not host:port with a port from 1 to 65535"},
      {[](Config& c) {
         // An IPv6 address has to be in brackets here. Without them it is unclear which colon
         // starts the port, while the form [::1]:2 is accepted further down.
         c.streaming_hosts_override = "::1:30000";
         c.rederive_hosts();
       },
       "streaming.hosts: entry \"::1:30000\" is not host:port with a port from 1 to 65535"},
      {[](Config& c) { c.streaming.hosts[0].host = " \t "; },
       "streaming.hosts: each streaming host must be non-empty"},
      {[](Config& c) {
         // Relies on the preset having a second server. In the combined run the cases go last to
         // first, so this write happens before the server list cases above replace the list. The
         // message shows the host trimmed.
         c.streaming.hosts[1] = {"  feed.test ", 0};
       },
       "streaming.hosts: streaming host 'feed.test' has a zero port"},
      {[](Config& c) { c.streaming.spki_pins = " "; },
       "streaming.spki_pins: at least one pin (a hex SHA-256 digest) is required"},
      {[](Config& c) { c.streaming.spki_pins = std::string(kBuiltInSpkiPin) + ",abc"; },
       "streaming.spki_pins: pin \"abc\" is not a SHA-256 digest in hex (64 hexadecimal digits)"},
      {[](Config& c) { c.streaming.ring_size = 100; },
       "streaming.ring_size: ring_size 100 must be a power of two; nearest valid value is 128"},
      {[](Config& c) { c.market_data.port = 0; }, "market_data.port: port must be non-zero"},
      {[](Config& c) { c.market_data.host = "   "; }, "market_data.host: host must be non-empty"},
      {[](Config& c) {
         // The host is set again because the preceding case blanks it when applied alone in that
         // position, and the message needs a host that is not loopback. It is quoted without its
         // outer blanks.
         c.market_data.tls = false;
         c.market_data.host = " dravoq.example ";
       },
       "market_data.tls: plain h2c (TLS off) is allowed only to a loopback host (127.0.0.0/8, ::1, "
       "localhost), not to \"dravoq.example\""},
      {[](Config& c) { c.market_data.connect_timeout_secs = 301; },
       "market_data.connect_timeout_secs: value 301 outside range [1, 300]"},
      {[](Config& c) { c.market_data.max_message_size = 0; },
       "market_data.max_message_size: value 0 outside range [1, 67108864]"},
      {[](Config& c) { c.flatfiles.max_attempts = 101; },
       "flatfiles.max_attempts: value 101 outside range [1, 100]"},
      {[](Config& c) { c.flatfiles.initial_backoff = 0ns; },
       "flatfiles.initial_backoff: initial_backoff must be non-zero when max_attempts > 1"},
      {[](Config& c) {
         c.flatfiles.initial_backoff = 2s;
         // The two durations use different units on purpose: they are compared as lengths of time,
         // and 1500ms is printed as 1.5s.
         c.flatfiles.max_backoff = 1500ms;
       },
       "flatfiles.max_backoff: max_backoff (1.5s) must be >= initial_backoff (2s)"},
      {[](Config& c) { c.flatfiles.connect_timeout_secs = 0; },
       "flatfiles.connect_timeout_secs: value 0 outside range [1, 300]"},
      {[](Config& c) { c.flatfiles.read_timeout_secs = 3601; },
       "flatfiles.read_timeout_secs: value 3601 outside range [1, 3600]"},
  };
  return cases;
}

std::string upper(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char comes first because std::toupper is undefined for negative values,
  // which a plain char may hold.
  for (char& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return out;
}

// The other tests depend on this one: they change a few fields of the preset and blame the outcome
// on that change, which holds only while the untouched preset passes.
TEST(Validate, ProductionDefaultsPass) { EXPECT_EQ(failure(Config::production()), ""); }

// Breaking rule i and every rule after it must report rule i: this checks each text and that
// the rules run in their order and stop at the first failure. Later breaks are applied first so
// that rule i's own change wins where two rules touch the same field.
TEST(Validate, EachRuleReportsItsTextAndOnlyTheFirstFailureIsReported) {
  const auto& cases = rule_cases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Config c = Config::production();
    // The test reads j and then lowers it, so the body runs from the last index down to i and
    // includes i. With three cases and i = 1 it applies case 2, then case 1, and stops.
    for (std::size_t j = cases.size(); j-- > i;) cases[j].breaks(c);
    EXPECT_EQ(failure(c), cases[i].message) << "rule " << i + 1;

    // The combined run could pass with help from a later break. Applying the case to a fresh
    // preset shows that it is enough by itself.
    Config only = Config::production();
    cases[i].breaks(only);
    EXPECT_EQ(failure(only), cases[i].message) << "rule " << i + 1 << " alone";
  }
}

TEST(Validate, PlainH2cIsAllowedToEveryLoopbackSpelling) {
  for (const char* host : {"127.0.0.1", "127.8.9.10", "localhost", "LocalHost", "::1", "[::1]"}) {
    Config c = Config::production();
    c.market_data.tls = false;
    c.market_data.host = host;
    EXPECT_EQ(failure(c), "") << host;
  }
  for (const char* host : {"128.0.0.1", "localhost.example", "::2", "10.0.0.1"}) {
    Config c = Config::production();
    c.market_data.tls = false;
    c.market_data.host = host;
    EXPECT_NE(failure(c), "") << host;
  }
}

TEST(Validate, DisplayRepeatsTheDetailAsKindAndMessage) {
  Config c = Config::production();
  c.streaming.timeout_ms = 50;
  // A second fault, from a rule that runs later, which must not appear in the text.
  c.market_data.port = 0;
  auto r = validate(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "configuration error (streaming.timeout_ms: value 50 outside range [100, 60000]): "
            "streaming.timeout_ms: value 50 outside range [100, 60000]");
  const auto* e = r.error().get<Error::Config>();
  ASSERT_NE(e, nullptr);
  // The kind is a variant. Callers can read the field name and numbers from it without parsing the
  // message.
  const auto* kind = std::get_if<ConfigErrorKind::OutOfRange>(&e->kind.v);
  ASSERT_NE(kind, nullptr);
  EXPECT_EQ(kind->field, "streaming.timeout_ms");
  EXPECT_EQ(kind->value, 50);
  EXPECT_EQ(kind->min, 100);
  EXPECT_EQ(kind->max, 60000);
}

// Both bounds of every ranged key pass and the values just outside fail with that key, as the
// key table gives them.
TEST(Validate, RangeBoundsOfEveryRangedKey) {
  for (const Key& k : keys()) {
    if (!k.range) continue;
    // Applies one value to a fresh preset and returns the resulting message. The key is written
    // last, so for the two wait keys the tested value replaces the room made for it: wait_max_ms
    // at its minimum of 1 still passes because wait_ms is 1.
    auto with = [&](std::uint64_t v) {
      Config c = Config::production();
      // Room for both reconnect waits to reach their bounds without breaking wait_max >= wait.
      c.reconnect.wait_ms = 1;
      c.reconnect.wait_max_ms = 600'000;
      k.set(c, v);
      return failure(c);
    };
    const auto min = static_cast<std::uint64_t>(k.range->min);
    const auto max = static_cast<std::uint64_t>(k.range->max);
    EXPECT_EQ(with(min), "") << k.name;
    EXPECT_EQ(with(max), "") << k.name;
    // A minimum of 0, as reconnect.replay_pace_ms has, leaves no smaller unsigned value to try: 0
    // - 1 would wrap to the largest one and test the upper bound instead.
    if (min > 0) {
      EXPECT_EQ(with(min - 1), fmt::format("{}: value {} outside range [{}, {}]", k.name, min - 1,
                                           k.range->min, k.range->max));
    }
    EXPECT_EQ(with(max + 1), fmt::format("{}: value {} outside range [{}, {}]", k.name, max + 1,
                                         k.range->min, k.range->max));
  }
}

// The error carries signed 64-bit numbers. The largest unsigned value is capped at 2^63 - 1 in the
// message, where a plain conversion would show -1.
TEST(Validate, UnsignedValuesAboveTheSignedRangeAreReportedAsItsLargestNumber) {
  Config c = Config::production();
  c.streaming.timeout_ms = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(failure(c),
            "streaming.timeout_ms: value 9223372036854775807 outside range [100, 60000]");
}

TEST(Validate, RetryAndBackoffRelations) {
  struct Case {
    std::function<void(Config&)> set;
    std::string message;
  };
  const Case cases[] = {
      {[](Config& c) {
         // With a single attempt there is no retry to wait for, so a zero delay is fine.
         c.retry.max_attempts = 1;
         c.retry.initial_delay = 0ns;
       },
       ""},
      {[](Config& c) {
         // The zero delay rule runs first but applies above one attempt, so it stays silent and
         // the attempt count is reported.
         c.retry.max_attempts = 0;
         c.retry.initial_delay = 0ns;
       },
       "retry.max_attempts: max_attempts must be at least 1"},
      {[](Config& c) {
         c.retry.initial_delay = 1500ms;
         c.retry.max_delay = 1s;
       },
       "retry.max_delay: max_delay (1s) must be >= initial_delay (1.5s)"},
      {[](Config& c) {
         // Shows how the smallest units are printed: a zero duration as 0ns, and microseconds with
         // the µ sign.
         c.retry.initial_delay = 1us;
         c.retry.max_delay = 0ns;
       },
       "retry.max_delay: max_delay (0ns) must be >= initial_delay (1µs)"},
      {[](Config& c) { c.retry.max_delay = c.retry.initial_delay; }, ""},
      {[](Config& c) {
         // With one attempt the zero backoff passes, and a maximum of zero passes as well because
         // 0 >= 0. The relation allows equal values, as the neighbouring cases also show.
         c.flatfiles.max_attempts = 1;
         c.flatfiles.initial_backoff = 0ns;
         c.flatfiles.max_backoff = 0ns;
       },
       ""},
      {[](Config& c) { c.reconnect.wait_max_ms = c.reconnect.wait_ms; }, ""},
      {[](Config& c) { c.reconnect.replay_pace_ms = 0; }, ""},
  };
  for (const Case& k : cases) {
    Config c = Config::production();
    k.set(c);
    EXPECT_EQ(failure(c), k.message);
  }
}

TEST(Validate, AttemptLimitsAreOnlyCheckedUnderTheAutoPolicy) {
  // Under these two policies there are no attempt limits to check. The custom policy is accepted
  // even with a null callback.
  for (ReconnectPolicy policy : {ReconnectPolicy{ReconnectPolicy::Manual{}},
                                 ReconnectPolicy{ReconnectPolicy::Custom{nullptr}}}) {
    Config c = Config::production();
    c.reconnect.policy = policy;
    EXPECT_EQ(failure(c), "");
  }
  Config c = Config::production();
  // The preset uses the auto policy, so limits() is not null here.
  c.reconnect.policy.limits()->max_attempts = 0;
  EXPECT_NE(failure(c), "");
}

// Out-of-range window and pool sizes are pulled to the nearest bound and hosts are trimmed, so
// none of these inputs is an error. The results must be read from the returned configuration.
TEST(Validate, NormalisesWindowsPoolSizesAndHosts) {
  Config c = Config::production();
  c.market_data.stream_window_size_kb = 0;
  c.market_data.connection_window_size_kb = 3'000'000;
  c.market_data.shard_concurrency = 0;
  c.market_data.max_concurrent_requests = 0;
  c.market_data.host = "  md.test\t";
  // The leading character is a no-break space, so trimming has to know more than the ASCII blanks.
  c.streaming.hosts[2].host = "\u00a0feed.test ";
  auto r = validate(c);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->market_data.stream_window_size_kb, 64u);
  // The upper bound for a window. Taking 1024 bytes to the KB, one more KB would make 2^31 bytes.
  EXPECT_EQ(r->market_data.connection_window_size_kb, 2'097'151u);
  EXPECT_EQ(r->market_data.shard_concurrency, 1u);
  EXPECT_EQ(r->market_data.max_concurrent_requests, 1u);
  EXPECT_EQ(r->market_data.host, "md.test");
  EXPECT_EQ(r->streaming.hosts[2].host, "feed.test");

  // Values already in range come back as they were: 65 is just above the lower bound of 64 and is
  // not rounded. An unset shard_concurrency stays unset, whereas an explicit 0 became 1 above.
  Config untouched = Config::production();
  untouched.market_data.stream_window_size_kb = 65;
  untouched.market_data.max_concurrent_requests = 7;
  auto u = validate(untouched);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->market_data.stream_window_size_kb, 65u);
  EXPECT_EQ(u->market_data.max_concurrent_requests, 7u);
  EXPECT_EQ(u->market_data.shard_concurrency, std::nullopt);
}

// A set server list wins over the presets, the first-server overrides still redirect its first
// entry, an empty list is allowed (the start then reports that no server is configured), and
// pins are kept in lower case.
TEST(Validate, ServerListAndPins) {
  Config c = Config::production();
  // Covers blanks around entries and a bracketed IPv6 host, which is stored without its brackets.
  // The port override then turns a.test:1 into port 9 and leaves the other two ports alone.
  c.streaming_hosts_override = " a.test:1 , [::1]:2,b.test:3";
  c.streaming_port_override = 9;
  c.rederive_hosts();
  // The first pin is in upper case and both have blanks or tabs around them. The result is lower
  // case, joined by a bare comma.
  c.streaming.spki_pins = " " + upper(kBuiltInSpkiPin) + " ,\t" + std::string(64, 'a');
  auto r = validate(c);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->streaming.hosts,
            (std::vector<StreamingHost>{{"a.test", 9}, {"::1", 2}, {"b.test", 3}}));
  EXPECT_EQ(r->streaming.spki_pins, std::string(kBuiltInSpkiPin) + "," + std::string(64, 'a'));

  Config empty = Config::production();
  empty.streaming_hosts_override = "";
  empty.rederive_hosts();
  auto e = validate(empty);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->streaming.hosts.empty());
  // The environment switch keeps a set list.
  auto dev = switch_streaming_environment(*r, StreamingEnvironment::DEV);
  ASSERT_TRUE(dev);
  // The DEV preset has a single server, so three entries mean that the list was not replaced.
  EXPECT_EQ(dev->streaming.hosts.size(), 3u);
}

TEST(Validate, EnvironmentSwitchesValidateTheirResult) {
  auto stage = switch_market_data_environment(Config::production(), MarketDataEnvironment::STAGE);
  ASSERT_TRUE(stage);
  EXPECT_EQ(stage->market_data_environment, MarketDataEnvironment::STAGE);
  EXPECT_EQ(stage->market_data.host, kStageMarketDataHost);

  Config bad = Config::production();
  // The ring size has nothing to do with the environment. The switch fails all the same, because
  // it validates the whole configuration and not just the part it changed.
  bad.streaming.ring_size = 32;
  auto dev = switch_streaming_environment(bad, StreamingEnvironment::DEV);
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error().display(),
            "configuration error (streaming.ring_size: ring_size 32 is below the minimum of 64): "
            "streaming.ring_size: ring_size 32 is below the minimum of 64");
}

TEST(RingSize, AcceptsPowersOfTwoWithinBounds) {
  // No problem text means the size is accepted. Both bounds, 64 and 16777216, are valid
  // themselves. They are tested before the power-of-two rule: 32 and 33554432 are powers of two,
  // yet are reported as too small and too large. The suggested size is the next power up, so 65
  // and 100 both give 128. The largest 64-bit value has no next power that fits, and it too is
  // answered by the upper bound.
  struct Case {
    std::uint64_t n;
    std::optional<std::string> problem;
  };
  const Case cases[] = {
      {0, "ring_size 0 is below the minimum of 64"},
      {32, "ring_size 32 is below the minimum of 64"},
      {63, "ring_size 63 is below the minimum of 64"},
      {64, std::nullopt},
      {65, "ring_size 65 must be a power of two; nearest valid value is 128"},
      {100, "ring_size 100 must be a power of two; nearest valid value is 128"},
      {131'072, std::nullopt},
      {16'777'215, "ring_size 16777215 must be a power of two; nearest valid value is 16777216"},
      {16'777'216, std::nullopt},
      {16'777'217, "ring_size 16777217 is above the maximum of 16777216"},
      {33'554'432, "ring_size 33554432 is above the maximum of 16777216"},
      {std::numeric_limits<std::uint64_t>::max(),
       "ring_size 18446744073709551615 is above the maximum of 16777216"},
  };
  for (const Case& c : cases) EXPECT_EQ(config::check_ring_size(c.n), c.problem) << c.n;
}

}  // namespace
}  // namespace velqor::config
