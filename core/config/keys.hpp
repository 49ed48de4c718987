// The settings key table: one row per setting with its type, default, validated range, override
// variable (which is also its .env key) and Python attribute. Presets, the override passes, the
// range rules of the validation and the Python Config class are all driven by these rows.
#pragma once

#include <chrono>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string_view>

#include "core/config/config.hpp"
#include "core/config/key.hpp"
#include "core/util/version.hpp"

namespace velqor::config {

// Preset hosts of the vendor's services.
inline constexpr std::string_view kProdMarketDataHost = "dravoq.quorvin.example";
inline constexpr std::string_view kStageMarketDataHost = "dravoq-stage.quorvin.example";
// These two names feed the preset server tables and both lists of pinned names. kFlatFileServers
// spells them out again inside its literal, so a changed host name has to be changed there as
// well, or the flat-file default keeps the old one.
inline constexpr std::string_view kStreamingHost1 = "strelq1.quorvin.example";
inline constexpr std::string_view kStreamingHost2 = "strelq2.quorvin.example";
// The digest of the service's server key: the default of streaming.spki_pins.
inline constexpr std::string_view kBuiltInSpkiPin =
    "5c1e8a3f2790d46b0ea173c248f9156db0347e921acf5806e36a9d21844bf73c";
// Names the feed's pin check accepts whatever the server list holds: the two feed hosts and a
// test host.
inline constexpr std::string_view kStreamingTestHost = "strelq-test.quorvin.example";
// The preset streaming servers of all three environments use just the first two names. A preset
// moved to a new host needs that host added here if it is to be accepted whatever the server list
// holds.
inline constexpr std::string_view kBuiltInPinnedNames[] = {kStreamingHost1, kStreamingHost2,
                                                           kStreamingTestHost};
// The flat-file servers: the feed's two production hosts, each on two ports. The pin check of a
// pull accepts these two names and the hosts of flatfiles.servers.
inline constexpr std::string_view kFlatFileServers =
    "strelq1.quorvin.example:12000,strelq1.quorvin.example:12001,"
    "strelq2.quorvin.example:12000,strelq2.quorvin.example:12001";
// Shorter than the feed's list: the test host is left out, so a pull accepts that name only when
// flatfiles.servers lists it.
inline constexpr std::string_view kFlatFilePinnedNames[] = {kStreamingHost1, kStreamingHost2};
// A whole URL with its path, not a host name: it is the default of auth.kaevel_url, whose variable
// is read as EnvFormat::HttpUrl.
inline constexpr std::string_view kProdKaevelUrl =
    "https://kaevel.quorvin.example/identity/desk/auth_user";

// A host and port pair usable in constant tables. The host is a view and owns nothing, so it must
// point at text that lives as long as the program, as the constants above do.
struct PresetServer {
  std::string_view host;
  std::uint16_t port;
};
// Streaming servers of each environment, in the order they are tried.
inline constexpr PresetServer kProdStreamingServers[] = {{kStreamingHost1, 20000},
                                                         {kStreamingHost1, 20001},
                                                         {kStreamingHost2, 20000},
                                                         {kStreamingHost2, 20001}};
// The same host as the first production server, told apart by port 20100 alone. With a single
// entry there is no second server to try after it.
inline constexpr PresetServer kStageStreamingServers[] = {{kStreamingHost1, 20100}};
// Again the first production host, here on port 20200, so a change to kStreamingHost1 moves all
// three environments at once.
inline constexpr PresetServer kDevStreamingServers[] = {{kStreamingHost1, 20200}};

// The position in the list is the stored number, so the order has to match the enumerators of
// MarketDataEnvironment: the row's default of 0 stands for PROD, and its setter casts the number
// straight to the enum.
inline constexpr std::string_view kMarketDataEnvironmentNames[] = {"PROD", "STAGE"};
// Numbered by position in the same way, with DEV as 2. The market-data list ends at 1, so a number
// valid here is not always valid there.
inline constexpr std::string_view kStreamingEnvironmentNames[] = {"PROD", "STAGE", "DEV"};
// Position 0 is the default of market_data.bulk_fetch, so putting another name first would change
// what an untouched configuration means.
inline constexpr std::string_view kBulkFetchNames[] = {"auto", "off"};
// The default of streaming.wait_mode is 0, which is spin here. A new name belongs at the end, so
// that the existing numbers keep their meaning.
inline constexpr std::string_view kWaitModeNames[] = {"spin", "busyspin", "park", "backoff"};
// Names for reconnect.jitter, where the default 0 is full. retry.jitter and flatfiles.jitter have
// boolean defaults and take no names from here.
inline constexpr std::string_view kReconnectJitterNames[] = {"full", "none"};
// The positions have to equal the order of the alternatives in the policy variant, because
// get_policy returns the variant's index and set_policy switches on the same number: 0 auto, 1
// manual, 2 custom.
inline constexpr std::string_view kReconnectPolicyNames[] = {"auto", "manual", "custom"};

namespace detail {

// Fixes the alternative held by the Value to std::uint64_t. The setters of the policy and of the
// environments read exactly that alternative with std::get, which throws when the Value holds
// another one.
constexpr Value u(std::uint64_t v) { return v; }
// Gives a Duration, not a count. retry.initial_delay uses ms(250), while a setting with the unit
// in its name, such as streaming.timeout_ms, holds a bare number made with u(10'000).
constexpr Value ms(std::uint64_t v) { return Duration::from_millis(v); }
// The unit used here need not be that of the Python attribute: retry.max_delay is written as
// secs(30), yet its attribute_unit is Millis.
constexpr Value secs(std::uint64_t v) { return Duration::from_secs(v); }

// The attempt limits exist only under the Auto policy: reading them otherwise gives the defaults,
// writing them otherwise does nothing.
template <auto Member>
Value get_limit(const Config& c) {
  // The pointer is null unless the Auto policy is active, so it has to be tested before the member
  // is read through it.
  const ReconnectAttemptLimits* l = c.reconnect.policy.limits();
  // The fallback reads the member from a fresh ReconnectAttemptLimits, the same source as the
  // default_value of the limit rows. Under Manual a limit therefore reads as exactly its row's
  // default.
  return to_value(l ? l->*Member : ReconnectAttemptLimits{}.*Member);
}
// The order of writes matters to callers. With the Manual policy active, writing 5 to
// reconnect.max_attempts is dropped, and a later switch to auto starts from the default limits,
// not from 5.
template <auto Member>
void set_limit(Config& c, const Value& v) {
  // Writes in place into the limits held by the active policy. A null pointer skips the write
  // without an error, so the caller gets no sign that the value was ignored.
  if (ReconnectAttemptLimits* l = c.reconnect.policy.limits()) from_value(l->*Member, v);
}
// Derives the row's type from the member itself, so the two cannot drift apart when the member's
// type changes. The remove_cvref_t is needed because decltype of a member selected from a
// temporary through a pointer is an rvalue reference, not the plain type.
template <auto Member>
constexpr KeyType limit_type =
    key_type_of<std::remove_cvref_t<decltype(ReconnectAttemptLimits{}.*Member)>>();

// Fills in all of a limit row but its name, from the member's name alone: max_attempts gives the
// attribute "reconnect_max_attempts", the default from a fresh ReconnectAttemptLimits and the
// matching getter and setter. The range admits 1 and 100000 but not 0. Designated initialisers
// must follow the declaration order of Key, so the fields here cannot be reordered freely, and
// .name has to stand before the macro.
#define VELQOR_CONFIG_LIMIT(member)                                                     \
  .default_value = ::velqor::config::detail::to_value(ReconnectAttemptLimits{}.member), \
  .range = Range{1, 100000}, .env = {}, .env_step = 0, .env_format = EnvFormat::None,   \
  .attribute = "reconnect_" #member, .attribute_unit = AttrUnit::None, .names = {},     \
  .derived = false, .type = detail::limit_type<&ReconnectAttemptLimits::member>,        \
  .get = detail::get_limit<&ReconnectAttemptLimits::member>,                            \
  .set = detail::set_limit<&ReconnectAttemptLimits::member>

// Reports which policy is active, not its contents: the limits of Auto have rows of their own, and
// a custom policy reads as 2 with no trace of its callable.
inline Value get_policy(const Config& c) {
  // The cast picks the std::uint64_t alternative of Value, the one set_policy reads back, whatever
  // integer type index() returns on the platform.
  return static_cast<std::uint64_t>(c.reconnect.policy.v.index());
}
// "auto" restores the default limits; a custom policy is installed with its callable only.
inline void set_policy(Config& c, const Value& v) {
  // The Value must hold a std::uint64_t; with any other alternative std::get throws
  // std::bad_variant_access and the policy stays as it was.
  switch (std::get<std::uint64_t>(v)) {
    case 0:
      // A fresh Auto replaces whatever was there, including limits written earlier. This is why
      // the policy row stands before the limit rows: applied in the other order, a max_attempts of
      // 7 would be lost again here.
      c.reconnect.policy.v = ReconnectPolicy::Auto{};
      break;
    case 1:
      // From here on the limit setters have nothing to write to, and the limit getters answer with
      // the defaults.
      c.reconnect.policy.v = ReconnectPolicy::Manual{};
      break;
    // Number 2 (custom), like any number above it, leaves the current policy in place, because a
    // Value has no callable to install.
    default:
      break;
  }
}

}  // namespace detail

// clang-format off
inline constexpr Key kKeys[] = {
    // Market-data group (historical gRPC service).
    {.name = "market_data.host", .default_value = kProdMarketDataHost,
     .env = "QUORVIN_MARKET_DATA_HOST", .env_step = 1, .env_format = EnvFormat::Text,
     .attribute = "market_data_host", .derived = true, .type = KeyType::Text,
     .get = [](const Config& c) { return detail::to_value(c.market_data.host); },
     // An explicit host is an override: it survives later environment switches.
     .set = [](Config& c, const Value& v) { c.set_market_data_host(std::get<std::string_view>(v)); }},
    {.name = "market_data.port", .default_value = detail::u(443),
     .env = "QUORVIN_MARKET_DATA_PORT", .env_step = 2, .env_format = EnvFormat::Port,
     .attribute = "market_data_port", VELQOR_CONFIG_FIELD(market_data.port)},
    // Plain h2c only to a loopback host: the validation refuses it for any other host.
    {.name = "market_data.tls", .default_value = true, .env = "QUORVIN_MARKET_DATA_TLS",
     .env_step = 3, .env_format = EnvFormat::Bool, .attribute = "market_data_tls",
     VELQOR_CONFIG_FIELD(market_data.tls)},
    {.name = "market_data.connect_timeout_secs", .default_value = detail::u(10), .range = Range{1, 300},
     VELQOR_CONFIG_FIELD(market_data.connect_timeout_secs)},
    {.name = "market_data.max_message_size", .default_value = detail::u(4'194'304),
     .range = Range{1, 67'108'864}, VELQOR_CONFIG_FIELD(market_data.max_message_size)},
    {.name = "market_data.keepalive_interval_secs", .default_value = detail::u(30),
     VELQOR_CONFIG_FIELD(market_data.keepalive_interval_secs)},
    {.name = "market_data.keepalive_timeout_secs", .default_value = detail::u(10),
     VELQOR_CONFIG_FIELD(market_data.keepalive_timeout_secs)},
    {.name = "market_data.stream_window_size_kb", .default_value = detail::u(8192),
     .attribute = "market_data_stream_window_size_kb", VELQOR_CONFIG_FIELD(market_data.stream_window_size_kb)},
    {.name = "market_data.connection_window_size_kb", .default_value = detail::u(16384),
     .attribute = "market_data_connection_window_size_kb",
     VELQOR_CONFIG_FIELD(market_data.connection_window_size_kb)},
    // A setting of the environment too: a deployment whose pulls outlast the default (a nightly
    // job's month of trades) sets it once, not on every call.
    {.name = "market_data.request_timeout_secs", .default_value = detail::u(300),
     .env = "QUORVIN_REQUEST_TIMEOUT_SECS", .env_step = 14, .env_format = EnvFormat::Whole,
     .attribute = "request_timeout_secs", VELQOR_CONFIG_FIELD(market_data.request_timeout_secs)},
    {.name = "market_data.warn_on_buffered_threshold_bytes", .default_value = detail::u(104'857'600),
     .attribute = "warn_on_buffered_threshold_bytes",
     VELQOR_CONFIG_FIELD(market_data.warn_on_buffered_threshold_bytes)},
    {.name = "market_data.max_concurrent_requests", .default_value = std::monostate{},
     .attribute = "max_concurrent_requests", VELQOR_CONFIG_FIELD(market_data.max_concurrent_requests)},
    {.name = "market_data.shard_concurrency", .default_value = std::monostate{},
     .attribute = "shard_concurrency", VELQOR_CONFIG_FIELD(market_data.shard_concurrency)},
    {.name = "market_data.bulk_fetch", .default_value = detail::u(0), .attribute = "bulk_fetch",
     .names = kBulkFetchNames, VELQOR_CONFIG_FIELD(market_data.bulk_fetch)},
    {.name = "metrics_port", .default_value = std::monostate{}, VELQOR_CONFIG_FIELD(metrics_port)},

    // Streaming group (real-time feed).
    {.name = "streaming.hosts", .default_value = std::monostate{},
     .env = "QUORVIN_STREAMING_HOSTS", .env_step = 6, .env_format = EnvFormat::Text,
     .attribute = "streaming_hosts", .derived = true, .type = KeyType::HostList,
     .get = [](const Config& c) -> Value {
       // An empty Value means no override is set, which differs from an override holding empty
       // text. The lambda names its return type because its two returns have different types.
       if (!c.streaming_hosts_override) return std::monostate{};
       // The view points into the Config's own string, so it is valid only until the override is
       // changed or the Config goes away.
       return std::string_view(*c.streaming_hosts_override);
     },
     // A set list replaces the presets; the first-server overrides still apply on top of it.
     .set = [](Config& c, const Value& v) {
       // The text is copied into a string owned by the Config, so the caller's buffer may go
       // afterwards. A Value that holds no text, such as std::monostate, removes the override.
       if (const auto* s = std::get_if<std::string_view>(&v)) c.streaming_hosts_override = std::string(*s);
       else c.streaming_hosts_override.reset();
       // Has to come after the store, and runs on both branches: clearing the list must also
       // rebuild the servers, or the removed entries would stay in use.
       c.rederive_hosts();
     }},
    {.name = "streaming.spki_pins", .default_value = kBuiltInSpkiPin,
     .env = "QUORVIN_STREAMING_SPKI_PINS", .env_step = 7, .env_format = EnvFormat::Text,
     .attribute = "streaming_spki_pins", .type = KeyType::TextList,
     .get = [](const Config& c) { return detail::to_value(c.streaming.spki_pins); },
     .set = [](Config& c, const Value& v) { detail::from_value(c.streaming.spki_pins, v); }},
    {.name = "streaming.host_override", .default_value = std::monostate{},
     .env = "QUORVIN_STREAMING_HOST", .env_step = 8, .env_format = EnvFormat::Text,
     .type = KeyType::OptText,
     .get = [](const Config& c) -> Value {
       // Unset is reported as std::monostate, the same as the row's default, so an untouched
       // Config reads back as its default.
       if (!c.streaming_host_override) return std::monostate{};
       // Borrowed from the Config, as with streaming.hosts: copy the text before writing this key
       // again.
       return std::string_view(*c.streaming_host_override);
     },
     .set = [](Config& c, const Value& v) {
       // Stores just the override and leaves streaming.hosts alone, so removing it later lets the
       // original first server come back when the hosts are derived again.
       if (const auto* s = std::get_if<std::string_view>(&v)) c.streaming_host_override = std::string(*s);
       else c.streaming_host_override.reset();
       // The override on its own changes no server; the derived list picks it up in this call.
       c.rederive_hosts();
     }},
    {.name = "streaming.port_override", .default_value = std::monostate{},
     .env = "QUORVIN_STREAMING_PORT", .env_step = 9, .env_format = EnvFormat::Port,
     .type = KeyType::OptU16,
     .get = [](const Config& c) { return detail::to_value(c.streaming_port_override); },
     .set = [](Config& c, const Value& v) {
       // Kept apart from the host override, so either one can be set without the other.
       detail::from_value(c.streaming_port_override, v);
       // Needed after each change of the port, for the same reason as in the host override: the
       // server list is derived data and would otherwise keep the old port.
       c.rederive_hosts();
     }},
    {.name = "streaming.timeout_ms", .default_value = detail::u(10'000), .range = Range{100, 60'000},
     .attribute = "streaming_timeout_ms", VELQOR_CONFIG_FIELD(streaming.timeout_ms)},
    {.name = "streaming.ring_size", .default_value = detail::u(131'072),
     .attribute = "streaming_ring_size", VELQOR_CONFIG_FIELD(streaming.ring_size)},
    {.name = "streaming.ping_interval_ms", .default_value = detail::u(100), .range = Range{100, 300'000},
     .attribute = "streaming_ping_interval_ms", VELQOR_CONFIG_FIELD(streaming.ping_interval_ms)},
    {.name = "streaming.connect_timeout_ms", .default_value = detail::u(2000),
     .range = Range{1000, 60'000}, .attribute = "streaming_connect_timeout_ms",
     VELQOR_CONFIG_FIELD(streaming.connect_timeout_ms)},
    {.name = "streaming.io_read_slice_ms", .default_value = detail::u(25), .range = Range{10, 500},
     .attribute = "streaming_io_read_slice_ms", VELQOR_CONFIG_FIELD(streaming.io_read_slice_ms)},
    {.name = "streaming.keepalive_idle_secs", .default_value = detail::u(5), .range = Range{1, 7200},
     .attribute = "streaming_keepalive_idle_secs", VELQOR_CONFIG_FIELD(streaming.keepalive_idle_secs)},
    {.name = "streaming.keepalive_interval_secs", .default_value = detail::u(2), .range = Range{1, 75},
     .attribute = "streaming_keepalive_interval_secs",
     VELQOR_CONFIG_FIELD(streaming.keepalive_interval_secs)},
    {.name = "streaming.keepalive_retries", .default_value = detail::u(2), .range = Range{1, 10},
     .attribute = "streaming_keepalive_retries", VELQOR_CONFIG_FIELD(streaming.keepalive_retries)},
    {.name = "streaming.park_interval_us", .default_value = detail::u(1000),
     .range = Range{50, 1'000'000}, .attribute = "park_interval_us",
     VELQOR_CONFIG_FIELD(streaming.park_interval_us)},
    {.name = "streaming.wait_mode", .default_value = detail::u(0), .attribute = "wait_mode",
     .names = kWaitModeNames, VELQOR_CONFIG_FIELD(streaming.wait_mode)},
    {.name = "streaming.consumer_cpu", .default_value = std::monostate{}, .attribute = "consumer_cpu",
     VELQOR_CONFIG_FIELD(streaming.consumer_cpu)},
    {.name = "worker_threads", .default_value = std::monostate{}, .attribute = "worker_threads",
     VELQOR_CONFIG_FIELD(worker_threads)},

    // Reconnect group (streaming auto-reconnect). The policy row comes before its limits.
    {.name = "reconnect.policy", .default_value = detail::u(0), .attribute = "reconnect_policy",
     .names = kReconnectPolicyNames, .type = KeyType::Policy, .get = detail::get_policy,
     .set = detail::set_policy},
    {.name = "reconnect.wait_ms", .default_value = detail::u(250), .range = Range{1, 600'000},
     .attribute = "reconnect_wait_ms", VELQOR_CONFIG_FIELD(reconnect.wait_ms)},
    {.name = "reconnect.wait_max_ms", .default_value = detail::u(30'000), .range = Range{1, 600'000},
     .attribute = "reconnect_wait_max_ms", VELQOR_CONFIG_FIELD(reconnect.wait_max_ms)},
    {.name = "reconnect.wait_rate_limited_ms", .default_value = detail::u(130'000),
     .range = Range{1, 3'600'000}, .attribute = "reconnect_wait_rate_limited_ms",
     VELQOR_CONFIG_FIELD(reconnect.wait_rate_limited_ms)},
    {.name = "reconnect.wait_server_restart_ms", .default_value = detail::u(5000),
     .range = Range{1, 600'000}, .attribute = "reconnect_wait_server_restart_ms",
     VELQOR_CONFIG_FIELD(reconnect.wait_server_restart_ms)},
    {.name = "reconnect.replay_pace_ms", .default_value = detail::u(5), .range = Range{0, 60'000},
     .attribute = "reconnect_replay_pace_ms", VELQOR_CONFIG_FIELD(reconnect.replay_pace_ms)},
    {.name = "reconnect.replay_burst_size", .default_value = detail::u(50),
     .attribute = "reconnect_replay_burst_size", VELQOR_CONFIG_FIELD(reconnect.replay_burst_size)},
    {.name = "reconnect.jitter", .default_value = detail::u(0), .attribute = "reconnect_jitter",
     .names = kReconnectJitterNames, VELQOR_CONFIG_FIELD(reconnect.jitter)},
    {.name = "reconnect.max_attempts", VELQOR_CONFIG_LIMIT(max_attempts)},
    {.name = "reconnect.max_rate_limited_attempts", VELQOR_CONFIG_LIMIT(max_rate_limited_attempts)},
    {.name = "reconnect.max_server_restart_attempts", VELQOR_CONFIG_LIMIT(max_server_restart_attempts)},
    {.name = "reconnect.max_elapsed",
     .default_value = detail::to_value(ReconnectAttemptLimits{}.max_elapsed),
     .attribute = "reconnect_max_elapsed_secs", .attribute_unit = AttrUnit::Secs,
     .type = KeyType::Duration, .get = detail::get_limit<&ReconnectAttemptLimits::max_elapsed>,
     .set = detail::set_limit<&ReconnectAttemptLimits::max_elapsed>},
    {.name = "reconnect.stable_window",
     .default_value = detail::to_value(ReconnectAttemptLimits{}.stable_window),
     .attribute = "reconnect_stable_window_secs", .attribute_unit = AttrUnit::Secs,
     .type = KeyType::Duration, .get = detail::get_limit<&ReconnectAttemptLimits::stable_window>,
     .set = detail::set_limit<&ReconnectAttemptLimits::stable_window>},

    // Retry group (historical calls).
    {.name = "retry.initial_delay", .default_value = detail::ms(250), .attribute = "retry_initial_delay_ms",
     .attribute_unit = AttrUnit::Millis, VELQOR_CONFIG_FIELD(retry.initial_delay)},
    {.name = "retry.max_delay", .default_value = detail::secs(30), .attribute = "retry_max_delay_ms",
     .attribute_unit = AttrUnit::Millis, VELQOR_CONFIG_FIELD(retry.max_delay)},
    {.name = "retry.max_elapsed", .default_value = detail::secs(300), .attribute = "retry_max_elapsed_secs",
     .attribute_unit = AttrUnit::Secs, VELQOR_CONFIG_FIELD(retry.max_elapsed)},
    {.name = "retry.max_attempts", .default_value = detail::u(20), .attribute = "retry_max_attempts",
     VELQOR_CONFIG_FIELD(retry.max_attempts)},
    {.name = "retry.jitter", .default_value = true, .attribute = "retry_jitter",
     VELQOR_CONFIG_FIELD(retry.jitter)},

    // Flat-file group.
    {.name = "flatfiles.servers", .default_value = kFlatFileServers,
     .env = "QUORVIN_FLATFILES_SERVERS", .env_step = 11, .env_format = EnvFormat::Text,
     .attribute = "flatfiles_servers", .type = KeyType::TextList,
     .get = [](const Config& c) { return detail::to_value(c.flatfiles.servers); },
     .set = [](Config& c, const Value& v) { detail::from_value(c.flatfiles.servers, v); }},
    {.name = "flatfiles.spki_pins", .default_value = kBuiltInSpkiPin,
     .env = "QUORVIN_FLATFILES_SPKI_PINS", .env_step = 12, .env_format = EnvFormat::Text,
     .attribute = "flatfiles_spki_pins", .type = KeyType::TextList,
     .get = [](const Config& c) { return detail::to_value(c.flatfiles.spki_pins); },
     .set = [](Config& c, const Value& v) { detail::from_value(c.flatfiles.spki_pins, v); }},
    {.name = "flatfiles.desk_version", .default_value = kVersion,
     .env = "QUORVIN_FLATFILES_DESK_VERSION", .env_step = 13, .env_format = EnvFormat::Text,
     .attribute = "flatfiles_desk_version", VELQOR_CONFIG_FIELD(flatfiles.desk_version)},
    {.name = "flatfiles.initial_backoff", .default_value = detail::secs(1),
     .attribute = "flatfiles_initial_backoff_secs", .attribute_unit = AttrUnit::Secs,
     VELQOR_CONFIG_FIELD(flatfiles.initial_backoff)},
    {.name = "flatfiles.max_backoff", .default_value = detail::secs(30),
     .attribute = "flatfiles_max_backoff_secs", .attribute_unit = AttrUnit::Secs,
     VELQOR_CONFIG_FIELD(flatfiles.max_backoff)},
    {.name = "flatfiles.connect_timeout_secs", .default_value = detail::u(10), .range = Range{1, 300},
     .attribute = "flatfiles_connect_timeout_secs", VELQOR_CONFIG_FIELD(flatfiles.connect_timeout_secs)},
    {.name = "flatfiles.read_timeout_secs", .default_value = detail::u(60), .range = Range{1, 3600},
     .attribute = "flatfiles_read_timeout_secs", VELQOR_CONFIG_FIELD(flatfiles.read_timeout_secs)},
    {.name = "flatfiles.max_attempts", .default_value = detail::u(10), .range = Range{1, 100},
     .attribute = "flatfiles_max_attempts", VELQOR_CONFIG_FIELD(flatfiles.max_attempts)},
    {.name = "flatfiles.jitter", .default_value = true, .attribute = "flatfiles_jitter",
     VELQOR_CONFIG_FIELD(flatfiles.jitter)},

    // Auth group (Kaevel login and the client type of every request).
    {.name = "auth.kaevel_url", .default_value = kProdKaevelUrl, .env = "QUORVIN_KAEVEL_URL",
     .env_step = 4, .env_format = EnvFormat::HttpUrl, .attribute = "kaevel_url",
     VELQOR_CONFIG_FIELD(auth.kaevel_url)},
    {.name = "auth.client_type", .default_value = std::string_view("core-velqor"),
     .env = "QUORVIN_CLIENT_TYPE", .env_step = 5, .env_format = EnvFormat::Text,
     .attribute = "client_type", VELQOR_CONFIG_FIELD(auth.client_type)},
    {.name = "auth.console_key", .default_value = std::string_view("c7e24b91-0a5f-4d38-b6e2-91f07d3a5c84"),
     .env = "QUORVIN_CONSOLE_KEY", .env_step = 10, .env_format = EnvFormat::Text,
     VELQOR_CONFIG_FIELD(auth.console_key)},

    // Environments: the override passes always end by applying these (re-deriving the hosts).
    {.name = "market_data_environment", .default_value = detail::u(0),
     .env = "QUORVIN_MARKET_DATA_TYPE", .env_step = 15, .env_format = EnvFormat::Environment,
     .attribute = "market_data_environment", .attribute_read_only = true, .names = kMarketDataEnvironmentNames,
     .type = KeyType::Enum,
     .get = [](const Config& c) { return detail::to_value(c.market_data_environment); },
     .set = [](Config& c, const Value& v) {
       // Goes through the Config's method instead of assigning the field, because a switch of
       // environment also has to re-derive the host. The cast does not check the number, so it
       // must already be a position in kMarketDataEnvironmentNames, 0 or 1.
       c.set_market_data_environment(static_cast<MarketDataEnvironment>(std::get<std::uint64_t>(v)));
     }},
    {.name = "streaming_environment", .default_value = detail::u(0),
     .env = "QUORVIN_STREAMING_TYPE", .env_step = 16, .env_format = EnvFormat::Environment,
     .attribute = "streaming_environment", .attribute_read_only = true, .names = kStreamingEnvironmentNames,
     .type = KeyType::Enum,
     .get = [](const Config& c) { return detail::to_value(c.streaming_environment); },
     .set = [](Config& c, const Value& v) {
       // The same path for the feed, where the number must be 0, 1 or 2. An assignment to the
       // field alone would leave the servers of the previous environment in place.
       c.set_streaming_environment(static_cast<StreamingEnvironment>(std::get<std::uint64_t>(v)));
     }},
};
// clang-format on

#undef VELQOR_CONFIG_LIMIT

// The highest env_step in the table. The rows with a variable use the steps 1 to 16 once each, and
// not in table order: the request timeout is step 14 although its row stands before that of step
// 4. A row added with a higher step needs this constant raised with it.
inline constexpr std::uint8_t kLastEnvStep = 16;

// The span refers to the constant table itself, so it stays valid for the whole run and copies no
// rows.
constexpr std::span<const Key> keys() { return kKeys; }

// Position of a key in the table; usable in constant expressions.
constexpr std::optional<std::size_t> key_index(std::string_view name) {
  // A linear scan, which suits a table this small and keeps the function usable at compile time.
  // The index follows the row order, so inserting a row shifts the positions of those after it; do
  // not store them outside the program.
  for (std::size_t i = 0; i < std::size(kKeys); ++i) {
    // The whole name must match, including case and the group prefix: "retry.jitter" is found,
    // "jitter" is not. If two rows shared a name, the later one could not be reached through this
    // function.
    if (kKeys[i].name == name) return i;
  }
  // An unknown name is an ordinary result, not an error, so the caller has to test for it before
  // using the index.
  return std::nullopt;
}

// Run-time lookup on top of key_index. The pointer refers to a row of the constant table, so it
// never dangles and must not be deleted.
inline const Key* find_key(std::string_view name) {
  const auto i = key_index(name);
  // Null stands for an unknown name, and callers must check for it before they read the row.
  return i ? &kKeys[*i] : nullptr;
}

}  // namespace velqor::config
