/*
 * Checks the preset configuration, the key table and the environment switches against one another.
 * The table tests walk the rows from keys() and go through the get and set functions a row
 * carries, so a new row is picked up without a new test, while the step set and the attribute list
 * are written out by hand. The preset tests change a Config directly and then read the server
 * lists and hosts derived from its environments and overrides. Tests start from a fresh
 * Config::production() and share no state. The last test covers the text forms of the two
 * environment enums.
 */
#include <gtest/gtest.h>

#include <set>

#include "core/config/config.hpp"
#include "core/config/keys.hpp"

namespace velqor::config {
namespace {

// Comparing two variants compares the alternative held before the content, so a bool true does not
// equal a std::uint64_t 1. A row whose getter returns another alternative than its default
// therefore fails, even if the two look alike.
bool same(const Value& a, const Value& b) { return a == b; }

TEST(KeyTable, ProductionHoldsEveryTableDefault) {
  const Config c = Config::production();
  for (const Key& k : keys()) {
    // A row may have no getter. Calling an empty one would end the test, so such rows are passed
    // over.
    if (!k.get) continue;
    EXPECT_TRUE(same(k.get(c), k.default_value)) << k.name;
  }
  // The loop proves only that the table and the preset agree. These literals pin the values
  // themselves, so changing a default in both places at once still shows up here.
  EXPECT_EQ(c.market_data.port, 443);
  EXPECT_EQ(c.market_data.host, kProdMarketDataHost);
  EXPECT_EQ(c.auth.kaevel_url, "https://kaevel.quorvin.example/identity/desk/auth_user");
  EXPECT_EQ(c.auth.client_type, "core-velqor");
  EXPECT_EQ(c.auth.console_key, "c7e24b91-0a5f-4d38-b6e2-91f07d3a5c84");
  EXPECT_EQ(c.retry.initial_delay, std::chrono::milliseconds(250));
  EXPECT_EQ(c.flatfiles.max_backoff, std::chrono::seconds(30));
  // This has to be an ASSERT, because the next line dereferences the pointer.
  ASSERT_NE(c.reconnect.policy.limits(), nullptr);
  EXPECT_EQ(c.reconnect.policy.limits()->max_elapsed, std::chrono::seconds(300));
  EXPECT_FALSE(c.market_data_host_override || c.streaming_host_override ||
               c.streaming_port_override);
}

// A write through a row changes that row's value and no other, so every row is wired to its own
// field.
TEST(KeyTable, EachRowReadsAndWritesItsOwnField) {
  // Returns a value that differs from v and that the row's setter can take. Numbers grow by 3,
  // durations by 3 ms, and a bool flips. An unset value gives no hint of its type, so the row's
  // KeyType decides: a host list needs host:port text, optional text takes a plain word, and the
  // rest take 7.
  auto other_value = [](const Key& k, const Value& v) -> Value {
    if (std::holds_alternative<bool>(v)) return !std::get<bool>(v);
    if (const auto* d = std::get_if<Duration>(&v))
      return Duration::from_millis(d->as_millis() + 3);
    if (std::holds_alternative<std::string_view>(v)) return std::string_view("changed.test");
    if (std::holds_alternative<std::monostate>(v)) {
      if (k.type == KeyType::HostList) return std::string_view("changed.test:1");
      return k.type == KeyType::OptText ? Value(std::string_view("changed.test"))
                                        : Value(std::uint64_t{7});
    }
    const auto u = std::get<std::uint64_t>(v);
    // A row with names holds an index into them, so the new value wraps to stay in range: with
    // three names, 2 becomes (2 + 1) % 3 = 0. The policy row is limited to 0 and 1, which are auto
    // and manual.
    if (!k.names.empty())
      return std::uint64_t{(u + 1) % (k.type == KeyType::Policy ? 2 : k.names.size())};
    return u + 3;
  };
  for (const Key& k : keys()) {
    // A row with a setter must also have a getter, since the code below calls get without testing
    // it.
    if (!k.set) continue;
    // A new Config per row keeps one row's write from hiding or causing a difference in the next.
    Config c = Config::production();
    const Value want = other_value(k, k.get(c));
    k.set(c, want);
    const Config base = Config::production();
    EXPECT_TRUE(same(k.get(c), want)) << k.name;
    for (const Key& o : keys()) {
      // Rows marked derived are left out, so a change that another row's write causes in them does
      // not count as bad wiring.
      if (&o == &k || !o.get || o.derived) continue;
      // Leaving the Auto policy hides its limits, which then read their defaults.
      EXPECT_TRUE(same(o.get(c), o.get(base))) << "writing " << k.name << " changed " << o.name;
    }
  }
}

// Uniqueness comes from std::set: insert returns false in second when the value is already there,
// and the streamed name tells which row repeated it. Empty attributes and variable names mean the
// row has none, so many rows may share them.
TEST(KeyTable, NamesAttributesAndOverrideStepsAreUnique) {
  std::set<std::string_view> names, attributes, envs;
  std::set<int> steps;
  for (const Key& k : keys()) {
    EXPECT_TRUE(names.insert(k.name).second) << k.name;
    if (!k.attribute.empty()) {
      EXPECT_TRUE(attributes.insert(k.attribute).second) << k.attribute;
    }
    if (!k.env.empty()) {
      EXPECT_TRUE(envs.insert(k.env).second) << k.env;
      // A row with an environment variable also needs its own step and a format other than None.
      EXPECT_TRUE(steps.insert(k.env_step).second) << k.name;
      EXPECT_NE(k.env_format, EnvFormat::None) << k.name;
    }
  }
  // Together with the uniqueness check this fixes sixteen environment rows, numbered from 1
  // without a gap. Adding a variable means giving it a free step and extending this set.
  EXPECT_EQ(steps, (std::set<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
}

// The Python Config class is generated from the rows; these are its properties (all but the
// write-only reconnect_callback).
TEST(KeyTable, CarriesEveryPythonAttribute) {
  // The order here does not matter, as the set sorts its entries. An attribute added to or removed
  // from a row must be changed here too.
  const std::set<std::string_view> expected = {"reconnect_policy",
                                               "worker_threads",
                                               "consumer_cpu",
                                               "reconnect_wait_ms",
                                               "reconnect_wait_rate_limited_ms",
                                               "reconnect_wait_max_ms",
                                               "reconnect_wait_server_restart_ms",
                                               "reconnect_replay_burst_size",
                                               "reconnect_replay_pace_ms",
                                               "streaming_timeout_ms",
                                               "streaming_connect_timeout_ms",
                                               "streaming_ping_interval_ms",
                                               "streaming_io_read_slice_ms",
                                               "streaming_keepalive_idle_secs",
                                               "streaming_keepalive_interval_secs",
                                               "streaming_keepalive_retries",
                                               "streaming_ring_size",
                                               "wait_mode",
                                               "park_interval_us",
                                               "retry_max_elapsed_secs",
                                               "flatfiles_jitter",
                                               "retry_max_attempts",
                                               "retry_jitter",
                                               "flatfiles_max_attempts",
                                               "flatfiles_initial_backoff_secs",
                                               "flatfiles_max_backoff_secs",
                                               "flatfiles_connect_timeout_secs",
                                               "flatfiles_read_timeout_secs",
                                               "market_data_port",
                                               "market_data_tls",
                                               "warn_on_buffered_threshold_bytes",
                                               "request_timeout_secs",
                                               "market_data_stream_window_size_kb",
                                               "market_data_connection_window_size_kb",
                                               "bulk_fetch",
                                               "shard_concurrency",
                                               "max_concurrent_requests",
                                               "retry_initial_delay_ms",
                                               "retry_max_delay_ms",
                                               "reconnect_max_attempts",
                                               "reconnect_max_rate_limited_attempts",
                                               "reconnect_max_server_restart_attempts",
                                               "reconnect_max_elapsed_secs",
                                               "reconnect_stable_window_secs",
                                               "kaevel_url",
                                               "client_type",
                                               "market_data_host",
                                               "reconnect_jitter",
                                               "market_data_environment",
                                               "streaming_environment",
                                               "streaming_hosts",
                                               "streaming_spki_pins",
                                               "flatfiles_servers",
                                               "flatfiles_spki_pins",
                                               "flatfiles_desk_version"};
  std::set<std::string_view> actual;
  for (const Key& k : keys()) {
    if (!k.attribute.empty()) actual.insert(k.attribute);
  }
  // Set equality works both ways: a property missing from the table fails, and so does one that is
  // not listed above.
  EXPECT_EQ(actual, expected);
}

TEST(KeyTable, ReconnectLimitsExistOnlyUnderAuto) {
  Config c = Config::production();
  // Both keys must exist in the table, as the lookups are dereferenced at once.
  const Key& limit = *find_key("reconnect.max_attempts");
  const Key& policy = *find_key("reconnect.policy");
  limit.set(c, std::uint64_t{5});
  policy.set(c, std::uint64_t{1});  // manual
  EXPECT_EQ(std::get<std::uint64_t>(policy.get(c)), 1u);
  limit.set(c, std::uint64_t{9});  // no effect
  // Neither write is visible: the 5 went away with the auto limits, the 9 had nowhere to go, and
  // the getter falls back to the default of 30.
  EXPECT_EQ(std::get<std::uint64_t>(limit.get(c)), 30u);
  policy.set(c, std::uint64_t{0});  // auto restores the default limits
  // Going back to auto builds new limits instead of reviving the old ones. A kept value would read
  // 5 here.
  EXPECT_EQ(std::get<std::uint64_t>(limit.get(c)), 30u);
  EXPECT_EQ(*c.reconnect.policy.limits(), ReconnectAttemptLimits{});
}

// Builds an expected server list. Ports come in as int so that plain literals fit the pair, and
// are narrowed to 16 bits, so they must lie in 0 to 65535.
std::vector<StreamingHost> servers(std::initializer_list<std::pair<std::string_view, int>> l) {
  std::vector<StreamingHost> out;
  for (auto [h, p] : l) out.push_back({std::string(h), static_cast<std::uint16_t>(p)});
  return out;
}

TEST(Presets, StreamingServersOfEachEnvironment) {
  Config c = Config::production();
  EXPECT_EQ(c.streaming.hosts, servers({{kStreamingHost1, 20000},
                                        {kStreamingHost1, 20001},
                                        {kStreamingHost2, 20000},
                                        {kStreamingHost2, 20001}}));
  // The switch replaces the whole list: four production entries become one, with nothing left over
  // from the earlier environment.
  c.set_streaming_environment(StreamingEnvironment::STAGE);
  EXPECT_EQ(c.streaming.hosts, servers({{kStreamingHost1, 20100}}));
  c.set_streaming_environment(StreamingEnvironment::DEV);
  EXPECT_EQ(c.streaming.hosts, servers({{kStreamingHost1, 20200}}));
  EXPECT_EQ(c.market_data.port, 443);
}

TEST(Presets, StreamingOverridesRedirectTheFirstServerOnly) {
  Config c = Config::production();
  c.streaming_host_override = "feed.test";
  c.streaming_port_override = 30000;
  // The two overrides are plain fields, so assigning them leaves the list as it was. This call
  // applies them.
  c.rederive_hosts();
  EXPECT_EQ(c.streaming.hosts, servers({{"feed.test", 30000},
                                        {kStreamingHost1, 20001},
                                        {kStreamingHost2, 20000},
                                        {kStreamingHost2, 20001}}));
  // The switch applies the overrides by itself, with no further rederive_hosts call. DEV has one
  // server, and it is the redirected one.
  c.set_streaming_environment(StreamingEnvironment::DEV);
  EXPECT_EQ(c.streaming.hosts, servers({{"feed.test", 30000}}));
}

TEST(Presets, MarketDataEnvironmentChangesOnlyTheHostUnlessOverridden) {
  Config c = Config::production();
  // A value unlike the default, so that a switch which reset the market data settings would be
  // noticed.
  c.market_data.request_timeout_secs = 0;
  c.set_market_data_environment(MarketDataEnvironment::STAGE);
  EXPECT_EQ(c.market_data.host, kStageMarketDataHost);
  EXPECT_EQ(c.market_data.port, 443);
  EXPECT_EQ(c.market_data.request_timeout_secs, 0u);  // floored to 300 only when a call starts
  EXPECT_EQ(c.market_data.stream_window_size_kb, 8192u);
  EXPECT_TRUE(c.is_staging());

  // Setting the host this way also makes it stick: the environment switches below change
  // is_staging but leave the host alone.
  c.set_market_data_host("md.test");
  EXPECT_EQ(c.market_data.host, "md.test");
  c.set_market_data_environment(MarketDataEnvironment::PROD);
  EXPECT_EQ(c.market_data.host, "md.test");
  EXPECT_FALSE(c.is_staging());
  c.set_market_data_environment(MarketDataEnvironment::STAGE);
  EXPECT_EQ(c.market_data.host, "md.test");
}

TEST(Presets, CopiesAreIndependent) {
  Config a = Config::production();
  Config b = a;
  // Writes through the copy reach into a vector element and a string, the places where shared
  // storage would show in the original.
  b.streaming.hosts[0].host = "other";
  b.auth.client_type = "x";
  EXPECT_EQ(a.streaming.hosts[0].host, kStreamingHost1);
  EXPECT_EQ(a.auth.client_type, "core-velqor");
}

TEST(EnvironmentNames, ParseTrimmedAndCaseInsensitive) {
  // The two expectations are separate because the parsers accept different names: DEV is a
  // streaming environment only. Blanks are trimmed at the ends but not inside, and STAGING is not
  // taken as another spelling of STAGE.
  struct Case {
    std::string_view text;
    std::optional<MarketDataEnvironment> md;
    std::optional<StreamingEnvironment> st;
  };
  const Case cases[] = {
      {"PROD", MarketDataEnvironment::PROD, StreamingEnvironment::PROD},
      {" stage ", MarketDataEnvironment::STAGE, StreamingEnvironment::STAGE},
      {"Stage", MarketDataEnvironment::STAGE, StreamingEnvironment::STAGE},
      {"\tprod\n", MarketDataEnvironment::PROD, StreamingEnvironment::PROD},
      {"dev", std::nullopt, StreamingEnvironment::DEV},
      {"STAGING", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"PR OD", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_market_data_environment(c.text), c.md) << c.text;
    EXPECT_EQ(parse_streaming_environment(c.text), c.st) << c.text;
  }
  EXPECT_EQ(name(MarketDataEnvironment::STAGE), "STAGE");
  EXPECT_EQ(name(StreamingEnvironment::DEV), "DEV");
}

}  // namespace
}  // namespace velqor::config
