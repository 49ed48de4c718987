// The error of a connect that walked a service's servers and found none that took it (the feed,
// the flat files): what was tried is said once, before the last server's own error.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/config/config.hpp"
#include "core/error/error.hpp"

namespace velqor::grpc {

struct ServerWalk {
  std::string_view service;                        // "feed", "flat files"
  std::span<const config::StreamingHost> servers;  // in the order tried; the last failed last
  std::uint32_t attempts = 1;                      // walks over the whole list
  std::chrono::nanoseconds took{};                 // from the first attempt's start
};

// `last`, the last server's error, led by the service, the servers tried and, past one, the
// attempts and how long they took. A last error that names its server already is not told it
// again.
Error every_server_failed(const ServerWalk& walk, Error last);

}  // namespace velqor::grpc
