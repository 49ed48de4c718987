// The error of one gRPC channel operation, and the status record of a failed call.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace velqor::grpc {

struct RpcFailure {
  std::uint32_t code = 0;
  std::string message;
  std::optional<std::chrono::nanoseconds> retry_after;
  std::optional<std::uint16_t> http_status_code;

  // "grpc-status={code}: {message}", or without ": {message}" when the message is empty.
  std::string display() const;
};

struct ChannelError {
  struct TcpConnect { std::string host; std::uint16_t port; std::string source; };
  struct TlsHandshake { std::string host; std::string source; };
  struct InvalidServerName { std::string host; };
  struct H2Handshake { std::string message; };
  struct H2Stream { std::string message; };
  struct H2StreamRefused { std::string message; };
  struct InvalidMethodPath { std::string path; std::string source; };
  struct RpcFailed { RpcFailure status; };
  struct RpcDeadline { std::uint64_t deadline_ms; };
  struct H2ConnectionClosed { std::string message; };
  std::variant<TcpConnect, TlsHandshake, InvalidServerName, H2Handshake, H2Stream,
               H2StreamRefused, InvalidMethodPath, RpcFailed, RpcDeadline, H2ConnectionClosed>
      v;

  std::string display() const;
};

}  // namespace velqor::grpc
