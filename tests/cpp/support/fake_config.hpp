// Settings of a historical client that talks to the local fakes: the Kaevel login fake and the
// DRAVOQ fake on 127.0.0.1, fast retries. asio-free.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/config/config.hpp"

namespace velqor::testing {

inline config::Config fake_client_config(std::uint16_t kaevel_port, std::uint16_t dravoq_port,
                                         std::uint32_t pool) {
  config::Config cfg = config::Config::production();
  cfg.market_data.host = "127.0.0.1";
  cfg.market_data.port = dravoq_port;
  cfg.market_data.tls = false;
  cfg.market_data.max_concurrent_requests = pool;
  cfg.auth.kaevel_url =
      "http://127.0.0.1:" + std::to_string(kaevel_port) + "/identity/desk/auth_user";
  cfg.retry.initial_delay = std::chrono::milliseconds(5);
  cfg.retry.max_delay = std::chrono::milliseconds(20);
  cfg.retry.jitter = false;
  return cfg;
}

}  // namespace velqor::testing
