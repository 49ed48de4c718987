// What one pull takes from the Config: the servers in the order to try, the accepted server keys
// and the names the pin check accepts, the login's desktop version, the time-outs and the retry
// ladder.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/config/config.hpp"
#include "core/config/streaming_lists.hpp"

namespace velqor::grpc {
class PinnedVerifier;
}

namespace velqor::flatfiles {

struct PullSettings {
  std::vector<config::StreamingHost> servers;
  std::shared_ptr<const grpc::PinnedVerifier> verifier;
  std::string desk_version;
  std::uint32_t max_attempts = 10;  // 0 is used as 1
  std::chrono::nanoseconds initial_backoff = std::chrono::seconds(1);
  std::chrono::nanoseconds max_backoff = std::chrono::seconds(30);
  bool jitter = true;
  std::chrono::seconds connect_timeout{10};  // at least 1 s
  std::chrono::seconds read_timeout{60};     // at least 1 s

  // From a validated Config: the verifier accepts the two built-in server names and every host
  // of flatfiles.servers, presenting any key of flatfiles.spki_pins.
  static PullSettings from_config(const config::Config& config);
};

}  // namespace velqor::flatfiles
