/*
 * Runs one table of rules over a Config taken by value and returns either the adjusted copy or the
 * first error. The rules are built at compile time from names in the key table, and run turns each
 * into a range test, a non-zero test or a call to its own function. Those functions get the Config
 * by mutable reference, so a value that one of them trims or clamps is what later rules and the
 * caller see. Table order therefore matters beyond the choice of error: the loopback test reads
 * the host that the rule before it has trimmed. The environment switches change the config and
 * then pass through the same rules.
 */
#include "core/config/validate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/config/keys.hpp"
#include "core/config/ring_size.hpp"
#include "core/config/streaming_lists.hpp"
#include "core/util/host.hpp"
#include "core/util/text.hpp"

namespace velqor::config {
namespace {

// One step of the validation, run in table order. A step either checks the range the key table
// gives for its key, requires the key to be non-zero, or runs a rule of its own.
struct Rule {
  // RangeUnderAutoPolicy is the plain range test, skipped when the reconnect policy has no limits
  // to check.
  enum class Kind : std::uint8_t { Range, RangeUnderAutoPolicy, NonZero, Custom };
  const Key* key;
  Kind kind;
  std::string_view detail = {};        // NonZero
  // Takes a mutable Config because a rule may rewrite a field as well as refuse it.
  Status (*check)(Config&) = nullptr;  // Custom
};

// Checked at compile time: a rule names a key of the table (and, for ranges, one with a range).
consteval std::size_t index_of(std::string_view name) {
  const auto i = key_index(name);
  // A throw reached in a consteval function is not a constant expression, so a misspelt key name
  // stops the build instead of failing at run time.
  if (!i) throw "no such key in the key table";
  return *i;
}
consteval const Key* key(std::string_view name) { return &kKeys[index_of(name)]; }
consteval Rule range(std::string_view name) {
  const Key& k = kKeys[index_of(name)];
  if (!k.range) throw "the key table gives no range for this key";
  // The range test compares as unsigned, where a minimum of -1 would turn into
  // 18446744073709551615 and refuse nearly every value.
  if (k.range->min < 0) throw "unsigned settings have no negative bounds";
  return {&k, Rule::Kind::Range};
}
consteval Rule range_under_auto_policy(std::string_view name) {
  Rule r = range(name);
  r.kind = Rule::Kind::RangeUnderAutoPolicy;
  return r;
}
consteval Rule non_zero(std::string_view name, std::string_view detail) {
  return {key(name), Rule::Kind::NonZero, detail};
}
consteval Rule custom(std::string_view name, Status (*check)(Config&)) {
  return {key(name), Rule::Kind::Custom, {}, check};
}

// A key holding another type reads as 0, so the range and non-zero rules are meant for unsigned
// settings.
std::uint64_t unsigned_value(const Key& k, const Config& c) {
  const Value v = k.get(c);
  if (const auto* u = std::get_if<std::uint64_t>(&v)) return *u;
  return 0;
}

// The out-of-range error carries a signed number. A plain cast would show 9223372036854775808 as
// negative; here it is reported as 9223372036854775807.
std::int64_t clamp_to_signed(std::uint64_t v) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(v, kMax));
}

std::string compact(Duration d) { return text::compact_duration(d.secs(), d.subsec_nanos()); }

// Equal waits pass: with wait_ms at 500, a maximum of 500 is accepted and 499 is refused. Both
// values have passed their own ranges by then.
Status check_wait_max(Config& c) {
  if (c.reconnect.wait_max_ms < c.reconnect.wait_ms) {
    return std::unexpected(Error::invalid_value(
        "reconnect.wait_max_ms", fmt::format("wait_max_ms ({}) must be >= wait_ms ({})",
                                             c.reconnect.wait_max_ms, c.reconnect.wait_ms)));
  }
  return {};
}

// A zero delay is accepted with a single attempt, which has no retry to wait for. This rule runs
// before the one on max_attempts, so 0 attempts passes here and is refused by the next rule.
Status check_retry_initial_delay(Config& c) {
  if (c.retry.initial_delay.is_zero() && c.retry.max_attempts >= 2) {
    return std::unexpected(Error::invalid_value(
        "retry.initial_delay", "initial_delay must be non-zero when max_attempts > 1"));
  }
  return {};
}

// Equal delays pass, so a zero initial delay may go with a zero maximum.
Status check_retry_max_delay(Config& c) {
  if (c.retry.max_delay < c.retry.initial_delay) {
    return std::unexpected(Error::invalid_value(
        "retry.max_delay",
        fmt::format("max_delay ({}) must be >= initial_delay ({})", compact(c.retry.max_delay),
                    compact(c.retry.initial_delay))));
  }
  return {};
}

// The override text, when present, is only checked for entries that parse; it is not copied into
// the host list here. The list itself is checked either way, and an empty one passes.
Status check_streaming_hosts(Config& c) {
  if (c.streaming_hosts_override) {
    if (auto e = check_host_list("streaming.hosts", *c.streaming_hosts_override))
      return std::unexpected(std::move(*e));
  }
  for (StreamingHost& s : c.streaming.hosts) {
    // The trimmed name is written back before the test, so a host of blanks counts as empty.
    s.host = std::string(text::trim(s.host));
    if (s.host.empty()) {
      return std::unexpected(
          Error::invalid_value("streaming.hosts", "each streaming host must be non-empty"));
    }
    if (s.port == 0) {
      return std::unexpected(Error::invalid_value(
          "streaming.hosts", fmt::format("streaming host '{}' has a zero port", s.host)));
    }
  }
  return {};
}

// Any one pin passes, so the list may carry the next key ahead of a rotation. Stored in lower
// case without blanks.
Status check_spki_pins(Config& c) {
  // The pins are checked as given and rewritten only once all of them parse.
  if (auto e = check_pin_list("streaming.spki_pins", c.streaming.spki_pins))
    return std::unexpected(std::move(*e));
  c.streaming.spki_pins = normalise_pin_list(c.streaming.spki_pins);
  return {};
}

// An empty server list is left for the pull to report (it names the server list it lacks).
Status check_flatfiles_servers(Config& c) {
  // The text is checked but left as it was given, unlike the pin list, which is rewritten.
  if (auto e = check_host_list("flatfiles.servers", c.flatfiles.servers))
    return std::unexpected(std::move(*e));
  return {};
}

// An empty pin list is refused here, although an empty server list is not.
Status check_flatfiles_spki_pins(Config& c) {
  if (auto e = check_pin_list("flatfiles.spki_pins", c.flatfiles.spki_pins))
    return std::unexpected(std::move(*e));
  c.flatfiles.spki_pins = normalise_pin_list(c.flatfiles.spki_pins);
  return {};
}

Status check_ring_size(Config& c) {
  // The namespace prefix is needed: without it the name would find this function, which hides the
  // outer one that tests the size.
  if (auto problem = config::check_ring_size(c.streaming.ring_size)) {
    return std::unexpected(Error::invalid_value("streaming.ring_size", *problem));
  }
  return {};
}

// Windows outside what HTTP/2 can carry are clamped, and a pool or band cap of zero would stall
// every call, so these are corrected rather than refused.
Status normalise_market_data(Config& c) {
  constexpr std::uint64_t kMinWindowKb = 64;
  // The largest whole number of KiB that fits an HTTP/2 window: 2097151 * 1024 is 2147482624,
  // while one more would give 2^31, just above the limit of 2^31 - 1.
  constexpr std::uint64_t kMaxWindowKb = 2'097'151;
  MarketDataConfig& md = c.market_data;
  // For example, 10 is raised to 64 and 3000000 is lowered to 2097151, with no error in either
  // case.
  md.stream_window_size_kb = std::clamp(md.stream_window_size_kb, kMinWindowKb, kMaxWindowKb);
  md.connection_window_size_kb =
      std::clamp(md.connection_window_size_kb, kMinWindowKb, kMaxWindowKb);
  if (md.shard_concurrency == 0u) md.shard_concurrency = 1;
  if (md.max_concurrent_requests == 0u) md.max_concurrent_requests = 1;
  return {};
}

Status check_market_data_host(Config& c) {
  // Stored trimmed, since the TLS rule that follows judges this same field.
  c.market_data.host = std::string(text::trim(c.market_data.host));
  if (c.market_data.host.empty()) {
    return std::unexpected(Error::invalid_value("market_data.host", "host must be non-empty"));
  }
  return {};
}

// The session id rides in every request, so it never travels unencrypted off this machine.
Status check_plain_h2c_host(Config& c) {
  // With TLS on any host passes; with it off the host must be loopback.
  if (c.market_data.tls || host::is_loopback(c.market_data.host)) return {};
  return std::unexpected(Error::invalid_value(
      "market_data.tls",
      fmt::format("plain h2c (TLS off) is allowed only to a loopback host (127.0.0.0/8, ::1, "
                  "localhost), not to {}",
                  text::quoted(c.market_data.host))));
}

// The same test as for the retry delay, but here max_attempts has already passed its range.
Status check_flatfiles_initial_backoff(Config& c) {
  if (c.flatfiles.initial_backoff.is_zero() && c.flatfiles.max_attempts >= 2) {
    return std::unexpected(Error::invalid_value(
        "flatfiles.initial_backoff", "initial_backoff must be non-zero when max_attempts > 1"));
  }
  return {};
}

Status check_flatfiles_max_backoff(Config& c) {
  if (c.flatfiles.max_backoff < c.flatfiles.initial_backoff) {
    return std::unexpected(Error::invalid_value(
        "flatfiles.max_backoff",
        fmt::format("max_backoff ({}) must be >= initial_backoff ({})",
                    compact(c.flatfiles.max_backoff), compact(c.flatfiles.initial_backoff))));
  }
  return {};
}

// The order is part of the contract: only the first broken rule is reported.
constexpr Rule kRules[] = {
    range("streaming.timeout_ms"),
    range("streaming.connect_timeout_ms"),
    range("streaming.ping_interval_ms"),
    range("streaming.io_read_slice_ms"),
    range("streaming.keepalive_idle_secs"),
    range("streaming.keepalive_interval_secs"),
    range("streaming.keepalive_retries"),
    range("streaming.park_interval_us"),
    non_zero("reconnect.replay_burst_size", "replay_burst_size must be at least 1"),
    range("reconnect.wait_ms"),
    range("reconnect.wait_max_ms"),
    custom("reconnect.wait_max_ms", check_wait_max),
    range("reconnect.wait_rate_limited_ms"),
    range("reconnect.wait_server_restart_ms"),
    range("reconnect.replay_pace_ms"),
    range_under_auto_policy("reconnect.max_attempts"),
    range_under_auto_policy("reconnect.max_rate_limited_attempts"),
    range_under_auto_policy("reconnect.max_server_restart_attempts"),
    custom("retry.initial_delay", check_retry_initial_delay),
    non_zero("retry.max_attempts", "max_attempts must be at least 1"),
    custom("retry.max_delay", check_retry_max_delay),
    custom("streaming.hosts", check_streaming_hosts),
    custom("streaming.spki_pins", check_spki_pins),
    custom("streaming.ring_size", check_ring_size),
    custom("market_data.stream_window_size_kb", normalise_market_data),
    non_zero("market_data.port", "port must be non-zero"),
    custom("market_data.host", check_market_data_host),
    custom("market_data.tls", check_plain_h2c_host),
    range("market_data.connect_timeout_secs"),
    range("market_data.max_message_size"),
    range("flatfiles.max_attempts"),
    custom("flatfiles.initial_backoff", check_flatfiles_initial_backoff),
    custom("flatfiles.max_backoff", check_flatfiles_max_backoff),
    range("flatfiles.connect_timeout_secs"),
    range("flatfiles.read_timeout_secs"),
    custom("flatfiles.servers", check_flatfiles_servers),
    custom("flatfiles.spki_pins", check_flatfiles_spki_pins),
};

// Applies one rule. Success means the next rule may run; an error ends the validation.
Status run(const Rule& rule, Config& c) {
  const Key& k = *rule.key;
  switch (rule.kind) {
    case Rule::Kind::RangeUnderAutoPolicy:
      // Without limits the attempt counts go unchecked, so an out-of-range count is no error under
      // such a policy. With limits, control falls through to the range test.
      if (c.reconnect.policy.limits() == nullptr) return {};
      [[fallthrough]];
    case Rule::Kind::Range: {
      const std::uint64_t v = unsigned_value(k, c);
      // Both bounds are inclusive. The casts keep their value because the table's builder has
      // refused negative minimums.
      if (v < static_cast<std::uint64_t>(k.range->min) ||
          v > static_cast<std::uint64_t>(k.range->max)) {
        return std::unexpected(
            Error::out_of_range(k.name, clamp_to_signed(v), k.range->min, k.range->max));
      }
      return {};
    }
    case Rule::Kind::NonZero:
      if (unsigned_value(k, c) == 0)
        return std::unexpected(Error::invalid_value(k.name, rule.detail));
      return {};
    case Rule::Kind::Custom:
      return rule.check(c);
  }
  // Reached only by a kind outside the enumerators, since each case above returns.
  return {};
}

}  // namespace

// Works on its own copy, so the caller's Config is unchanged when a rule fails.
Result<Config> validate(Config config) {
  for (const Rule& rule : kRules) {
    // Rules after the broken one do not run, and neither do their corrections.
    if (Status s = run(rule, config); !s) return std::unexpected(std::move(s.error()));
  }
  return config;
}

// The whole record is validated again, so the error may name a setting that has nothing to do with
// the environment.
Result<Config> switch_market_data_environment(Config config, MarketDataEnvironment env) {
  config.set_market_data_environment(env);
  return validate(std::move(config));
}

Result<Config> switch_streaming_environment(Config config, StreamingEnvironment env) {
  config.set_streaming_environment(env);
  return validate(std::move(config));
}

}  // namespace velqor::config
