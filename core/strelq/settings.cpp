/*
 * Copies the streaming and reconnect parts of a Config into one flat settings value, validates
 * that value and turns its raw counts into durations, and orders or looks up the servers to
 * connect to. The range check is driven by a table that pairs a setting with the config key owning
 * its limits, so the limits themselves are not repeated here. Conversion to nanoseconds comes
 * after the checks, and the first failing check decides the error. The server helpers are pure
 * functions over a host list and hold no state.
 */
#include "core/strelq/settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/config/keys.hpp"
#include "core/config/ring_size.hpp"
#include "core/config/streaming_lists.hpp"

namespace velqor::strelq {
namespace {

using std::chrono::nanoseconds;

// The start checks the ranges of the settings table again, reporting them under keys of its own.
struct RangeRule {
  std::string_view field;  // as the start reports it
  std::string_view key;    // the row of the settings table that holds the range
  // Widens the setting to 64 unsigned bits, so that one comparison serves every row.
  std::uint64_t (*value)(const StreamingSettings&);
};

// Truncates to whole microseconds, so 1500 ns is checked as 1. A negative interval counts as 0
// instead of wrapping to a huge unsigned number.
std::uint64_t park_us(const StreamingSettings& s) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(s.park_interval).count();
  return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

// Row order matters: with several settings out of range, the earliest row is the one reported.
constexpr RangeRule kRanges[] = {
    {"strelq.read_timeout_ms", "streaming.timeout_ms",
     [](const StreamingSettings& s) { return s.read_timeout_ms; }},
    {"strelq.connect_timeout_ms", "streaming.connect_timeout_ms",
     [](const StreamingSettings& s) { return s.connect_timeout_ms; }},
    {"strelq.ping_interval_ms", "streaming.ping_interval_ms",
     [](const StreamingSettings& s) { return s.ping_interval_ms; }},
    {"strelq.io_read_slice_ms", "streaming.io_read_slice_ms",
     [](const StreamingSettings& s) { return s.io_read_slice_ms; }},
    {"strelq.keepalive_idle_secs", "streaming.keepalive_idle_secs",
     [](const StreamingSettings& s) { return s.keepalive_idle_secs; }},
    {"strelq.keepalive_interval_secs", "streaming.keepalive_interval_secs",
     [](const StreamingSettings& s) { return s.keepalive_interval_secs; }},
    {"strelq.keepalive_retries", "streaming.keepalive_retries",
     [](const StreamingSettings& s) { return std::uint64_t{s.keepalive_retries}; }},
    {"strelq.park_interval_us", "streaming.park_interval_us", park_us},
};

// Runs at compile time, so a misspelled key or a row without a range breaks the build.
// check_settings relies on this when it dereferences both lookups unchecked.
consteval bool every_rule_names_a_ranged_key() {
  for (const RangeRule& r : kRanges) {
    const auto i = config::key_index(r.key);
    if (!i || !config::kKeys[*i].range) return false;
  }
  return true;
}
static_assert(every_rule_names_a_ranged_key(), "each start check takes its range from a table row");

nanoseconds ms(std::uint64_t v) { return std::chrono::milliseconds(v); }

}  // namespace

StreamingSettings StreamingSettings::from_config(
    std::shared_ptr<const auth::Credentials> credentials, const config::Config& c) {
  StreamingSettings s;
  s.consumer_cpu = c.streaming.consumer_cpu;
  s.park_interval = std::chrono::microseconds(c.streaming.park_interval_us);
  s.wait_mode = c.streaming.wait_mode;
  s.reconnect_policy = c.reconnect.policy;
  s.credentials = std::move(credentials);
  s.hosts = c.streaming.hosts;
  for (const std::string_view text : config::split_list(c.streaming.spki_pins)) {
    if (auto pin = config::parse_spki_pin(text)) s.spki_pins.push_back(*pin);
  }
  s.ring_size = c.streaming.ring_size;
  // Filled by position: two waits swapped here would still compile.
  s.waits = {c.reconnect.wait_ms, c.reconnect.wait_max_ms, c.reconnect.wait_rate_limited_ms,
             c.reconnect.wait_server_restart_ms, c.reconnect.jitter};
  s.replay_pace_ms = c.reconnect.replay_pace_ms;
  s.replay_burst_size = c.reconnect.replay_burst_size;
  s.connect_timeout_ms = c.streaming.connect_timeout_ms;
  s.read_timeout_ms = c.streaming.timeout_ms;
  s.ping_interval_ms = c.streaming.ping_interval_ms;
  s.io_read_slice_ms = c.streaming.io_read_slice_ms;
  s.keepalive_idle_secs = c.streaming.keepalive_idle_secs;
  s.keepalive_interval_secs = c.streaming.keepalive_interval_secs;
  s.keepalive_retries = c.streaming.keepalive_retries;
  return s;
}

Result<CheckedDurations> check_settings(const StreamingSettings& s) {
  if (auto problem = config::check_ring_size(s.ring_size)) {
    return std::unexpected(Error::invalid_value("strelq.ring_size", *problem));
  }
  // The error carries a signed value, so a larger setting is reported capped: 2^64-1 shows as
  // 9223372036854775807.
  constexpr auto kMaxReported =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  for (const RangeRule& r : kRanges) {
    const config::Range range = *config::kKeys[*config::key_index(r.key)].range;
    const std::uint64_t v = r.value(s);
    // Both limits are cast to unsigned, which requires them to be non-negative: a minimum of -1
    // would become 2^64-1 and refuse nearly every value.
    if (v < static_cast<std::uint64_t>(range.min) || v > static_cast<std::uint64_t>(range.max)) {
      return std::unexpected(Error::out_of_range(
          r.field, static_cast<std::int64_t>(std::min(v, kMaxReported)), range.min, range.max));
    }
  }
  // Also positional, in the member order of CheckedDurations; the keepalive values are seconds,
  // the others milliseconds.
  return CheckedDurations{ms(s.connect_timeout_ms),
                          ms(s.read_timeout_ms),
                          ms(s.ping_interval_ms),
                          ms(s.io_read_slice_ms),
                          std::chrono::seconds(s.keepalive_idle_secs),
                          std::chrono::seconds(s.keepalive_interval_secs)};
}

std::vector<config::StreamingHost> ordered_servers(const std::vector<config::StreamingHost>& hosts,
                                                   std::optional<std::size_t> preferred) {
  // Also covers an empty list, where no index is inside.
  if (!preferred || *preferred >= hosts.size()) return hosts;
  std::vector<config::StreamingHost> out;
  out.reserve(hosts.size());
  out.push_back(hosts[*preferred]);
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    // Skips by index, not by value, so a host listed twice keeps its other entry. With hosts A, B,
    // C and preferred 2 the result is C, A, B.
    if (i != *preferred) out.push_back(hosts[i]);
  }
  return out;
}

std::string server_text(const config::StreamingHost& h) {
  return fmt::format("{}:{}", h.host, h.port);
}

std::optional<std::size_t> find_server_index(const std::vector<config::StreamingHost>& hosts,
                                             std::string_view address) {
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    // Compares the exact text server_text produces, so the port must be present and case counts;
    // among duplicates the lowest index wins.
    if (server_text(hosts[i]) == address) return i;
  }
  return std::nullopt;
}

}  // namespace velqor::strelq
