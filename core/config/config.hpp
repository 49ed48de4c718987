// Every setting of the library in one record. Its keys, defaults, ranges, override variables and
// Python attribute names live in the key table (keys.hpp); presets, overrides and validation
// walk that table. A Config owns all its texts and lists and copies are independent.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/config/duration.hpp"
#include "core/error/error.hpp"

namespace velqor::config {

enum class MarketDataEnvironment : std::uint8_t { PROD, STAGE };
enum class StreamingEnvironment : std::uint8_t { PROD, STAGE, DEV };
enum class BulkFetch : std::uint8_t { Auto, Off };
enum class WaitMode : std::uint8_t { Spin, BusySpin, Park, Backoff };
enum class ReconnectJitter : std::uint8_t { Full, None };

// "PROD", "STAGE", "DEV".
std::string_view name(MarketDataEnvironment env);
std::string_view name(StreamingEnvironment env);

// Trimmed, ASCII case-insensitive; anything else (the empty text included) is no environment.
std::optional<MarketDataEnvironment> parse_market_data_environment(std::string_view text);
std::optional<StreamingEnvironment> parse_streaming_environment(std::string_view text);

struct MarketDataConfig {
  std::string host;
  std::uint16_t port = 0;
  bool tls = false;
  std::uint64_t connect_timeout_secs = 0;
  std::uint64_t max_message_size = 0;
  std::uint64_t keepalive_interval_secs = 0;  // 0 is used as 1
  std::uint64_t keepalive_timeout_secs = 0;   // 0 is used as 1
  std::uint64_t stream_window_size_kb = 0;
  std::uint64_t connection_window_size_kb = 0;
  std::uint64_t request_timeout_secs = 0;                // 0 is used as 300 when a call starts
  std::uint64_t warn_on_buffered_threshold_bytes = 0;    // 0 turns the warning off
  std::optional<std::uint32_t> max_concurrent_requests;  // absent: sized by subscription tier
  std::optional<std::uint32_t> shard_concurrency;        // absent: the whole pool
  BulkFetch bulk_fetch = BulkFetch::Auto;
};

struct StreamingHost {
  std::string host;
  std::uint16_t port = 0;
  friend bool operator==(const StreamingHost&, const StreamingHost&) = default;
};

struct StreamingConfig {
  std::vector<StreamingHost> hosts;  // tried in order
  // Accepted server-key pins: comma-separated hex SHA-256 digests (streaming_lists.hpp).
  std::string spki_pins;
  std::uint64_t timeout_ms = 0;
  std::uint64_t ring_size = 0;
  std::uint64_t ping_interval_ms = 0;
  std::uint64_t connect_timeout_ms = 0;
  std::uint64_t io_read_slice_ms = 0;
  std::uint64_t keepalive_idle_secs = 0;
  std::uint64_t keepalive_interval_secs = 0;
  std::uint32_t keepalive_retries = 0;
  std::uint64_t park_interval_us = 0;
  WaitMode wait_mode = WaitMode::Spin;
  std::optional<std::size_t> consumer_cpu;
};

struct ReconnectAttemptLimits {
  std::uint32_t max_attempts = 30;
  std::uint32_t max_rate_limited_attempts = 100;
  std::uint32_t max_server_restart_attempts = 60;
  Duration max_elapsed = std::chrono::seconds(300);  // 0 disables it
  Duration stable_window = std::chrono::seconds(60);
  friend bool operator==(const ReconnectAttemptLimits&, const ReconnectAttemptLimits&) = default;
};

// Called after each retriable involuntary disconnect with the disconnect reason and the attempt
// number; returns the delay before the next attempt, or nothing to stop reconnecting.
using ReconnectDecision = std::function<std::optional<std::chrono::nanoseconds>(
    std::int16_t reason, std::uint32_t attempt)>;

struct ReconnectPolicy {
  struct Auto {
    ReconnectAttemptLimits limits;
  };
  struct Manual {};
  struct Custom {
    std::shared_ptr<const ReconnectDecision> decide;
  };
  std::variant<Auto, Manual, Custom> v = Auto{};

  // The limits under Auto, else nothing.
  ReconnectAttemptLimits* limits() {
    auto* a = std::get_if<Auto>(&v);
    return a ? &a->limits : nullptr;
  }
  const ReconnectAttemptLimits* limits() const {
    const auto* a = std::get_if<Auto>(&v);
    return a ? &a->limits : nullptr;
  }
};

struct ReconnectConfig {
  ReconnectPolicy policy;
  std::uint64_t wait_ms = 0;
  std::uint64_t wait_max_ms = 0;
  std::uint64_t wait_rate_limited_ms = 0;
  std::uint64_t wait_server_restart_ms = 0;
  std::uint64_t replay_pace_ms = 0;  // 0 removes the pause
  std::uint32_t replay_burst_size = 0;
  ReconnectJitter jitter = ReconnectJitter::Full;
};

struct RetryConfig {
  Duration initial_delay;
  Duration max_delay;
  Duration max_elapsed;  // 0 disables it
  std::uint32_t max_attempts = 0;          // including the first; 1 means no retry
  bool jitter = false;
};

struct FlatFilesConfig {
  // The servers of a pull, tried in order: comma-separated "host:port" entries.
  std::string servers;
  // Accepted server-key pins: comma-separated hex SHA-256 digests (streaming_lists.hpp).
  std::string spki_pins;
  // Sent at login as the version of the vendor's desktop product.
  std::string desk_version;
  Duration initial_backoff;
  Duration max_backoff;
  std::uint64_t connect_timeout_secs = 0;
  std::uint64_t read_timeout_secs = 0;
  std::uint32_t max_attempts = 0;
  bool jitter = false;
};

struct AuthConfig {
  std::string kaevel_url;
  std::string client_type;
  // Sent by the login in its client-key header; never logged.
  std::string console_key;
};

class Config {
 public:
  // Built only by the presets below (or copied): a value-initialised record is not usable.
  MarketDataConfig market_data;
  std::optional<std::uint16_t> metrics_port;
  StreamingConfig streaming;
  std::optional<std::size_t> worker_threads;
  ReconnectConfig reconnect;
  RetryConfig retry;
  FlatFilesConfig flatfiles;
  AuthConfig auth;

  MarketDataEnvironment market_data_environment = MarketDataEnvironment::PROD;
  StreamingEnvironment streaming_environment = StreamingEnvironment::PROD;
  // Stored overrides win over the environment presets through every later switch.
  std::optional<std::string> market_data_host_override;
  // A set server list ("host:port" entries, comma-separated) wins over the environment presets.
  std::optional<std::string> streaming_hosts_override;
  std::optional<std::string> streaming_host_override;    // host of the first streaming server
  std::optional<std::uint16_t> streaming_port_override;  // port of the first streaming server

  // The table defaults, environments PROD, no overrides.
  static Config production();
  // production(), then the process environment's overrides, then validation.
  static Result<Config> production_from_env();
  // production_from_env(), then the validated switch to the STAGE market-data environment.
  static Result<Config> stage_from_env();
  // production_from_env(), then the validated switch to the DEV streaming environment.
  static Result<Config> dev_from_env();
  // production(), then the overrides of one .env file (the process environment is not read),
  // then validation.
  static Result<Config> from_dotenv(const std::filesystem::path& path);

  // Unvalidated setters; see switch_* in validate.hpp for the validated ones.
  void set_market_data_environment(MarketDataEnvironment env);
  void set_streaming_environment(StreamingEnvironment env);
  // What a write of the `market_data_host` attribute does: store the override, re-derive.
  void set_market_data_host(std::string_view host);
  // Recomputes market_data.host and streaming.hosts from the environments and overrides.
  void rederive_hosts();

  // The Kaevel login marks itself as a staging login under the STAGE market-data environment.
  bool is_staging() const { return market_data_environment == MarketDataEnvironment::STAGE; }
};

}  // namespace velqor::config
