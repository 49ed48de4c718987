// The transport settings shared by every channel of a client.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/util/version.hpp"

namespace velqor::grpc {

inline constexpr std::string_view kUserAgent = "velqor-grpc/" VELQOR_VERSION;

struct ChannelSettings {
  std::string host;
  std::uint16_t port = 443;
  bool tls = true;
  // Bounds each connect (resolution, TCP, TLS and the HTTP/2 handshake); none when absent.
  std::optional<std::chrono::nanoseconds> connect_timeout = std::chrono::seconds(10);
  // Limit on one received message.
  std::uint64_t max_message_size = 4 * 1024 * 1024;
  std::chrono::nanoseconds keepalive_interval = std::chrono::seconds(30);
  std::chrono::nanoseconds keepalive_timeout = std::chrono::seconds(10);
  std::uint64_t stream_window_kib = 8192;
  std::uint64_t connection_window_kib = 16384;
  std::string user_agent = std::string(kUserAgent);
  // Test-only: one more trust anchor (PEM) next to the built-in public roots.
  std::string test_trust_anchor_pem;

  // The windows in bytes: KiB times 1024, saturating at 4,294,967,295.
  std::uint32_t stream_window_bytes() const { return window_bytes(stream_window_kib); }
  std::uint32_t connection_window_bytes() const { return window_bytes(connection_window_kib); }
  static std::uint32_t window_bytes(std::uint64_t kib) {
    return kib > 0xffffffffull / 1024 ? 0xffffffffu : static_cast<std::uint32_t>(kib * 1024);
  }
};

}  // namespace velqor::grpc
