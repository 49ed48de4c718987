// The socket path's floor for the transport benchmark (floor.cpp).
#pragma once

#include <cstdint>
#include <string>

namespace velqor::bench {

struct FloorTotals {
  std::uint64_t bytes = 0;
  std::uint64_t messages = 0;
  std::string error;
};

// Reads one server-streaming call on 127.0.0.1:`port` on this thread alone; see floor.cpp.
FloorTotals read_floor(std::uint16_t port, const std::string& path);

}  // namespace velqor::bench
