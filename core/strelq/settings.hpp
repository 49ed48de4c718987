// What one streaming start needs, taken from the Config and the credentials, and the checks a
// start runs before it touches the network (reported under "strelq." keys).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/auth/credentials.hpp"
#include "core/config/config.hpp"
#include "core/config/streaming_lists.hpp"
#include "core/error/error.hpp"
#include "core/strelq/reconnect_policy.hpp"

namespace velqor::strelq {

struct StreamingSettings {
  std::optional<std::size_t> consumer_cpu;
  std::chrono::nanoseconds park_interval{std::chrono::microseconds(1000)};
  config::WaitMode wait_mode = config::WaitMode::Spin;
  config::ReconnectPolicy reconnect_policy;
  std::shared_ptr<const auth::Credentials> credentials;
  std::vector<config::StreamingHost> hosts;
  // SHA-256 digests of the server keys accepted, and the names the pin check accepts besides
  // the built-in ones (the hosts of the list).
  std::vector<config::SpkiPin> spki_pins;
  std::uint64_t ring_size = 131072;
  ReconnectWaits waits;
  std::uint64_t replay_pace_ms = 5;
  std::uint32_t replay_burst_size = 50;
  std::uint64_t connect_timeout_ms = 2000;
  std::uint64_t read_timeout_ms = 10000;
  std::uint64_t ping_interval_ms = 100;
  std::uint64_t io_read_slice_ms = 25;
  std::uint64_t keepalive_idle_secs = 5;
  std::uint64_t keepalive_interval_secs = 2;
  std::uint32_t keepalive_retries = 2;

  // The settings of a start from a (validated) Config; pins that do not parse are skipped here
  // because the Config validation refuses them first.
  static StreamingSettings from_config(std::shared_ptr<const auth::Credentials> credentials,
                                       const config::Config& config);
};

// The durations a checked start works with.
struct CheckedDurations {
  std::chrono::nanoseconds connect_timeout, read_timeout, ping_interval, read_slice, keepalive_idle,
      keepalive_interval;
};

// The first checks of every start, in order: the ring size, then each range of the table.
Result<CheckedDurations> check_settings(const StreamingSettings& s);

// The servers in the order to try: the preferred index first when it is inside the list.
std::vector<config::StreamingHost> ordered_servers(const std::vector<config::StreamingHost>& hosts,
                                                   std::optional<std::size_t> preferred);

// "host:port".
std::string server_text(const config::StreamingHost& h);
// The index of the server whose "host:port" is `address`, if any.
std::optional<std::size_t> find_server_index(const std::vector<config::StreamingHost>& hosts,
                                             std::string_view address);

}  // namespace velqor::strelq
