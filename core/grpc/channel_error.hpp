// The error of one gRPC channel operation, and the status record of a failed call.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "core/error/error.hpp"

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
  struct TcpConnect {
    std::string host;
    std::uint16_t port;
    std::string source;
  };
  struct TlsHandshake {
    std::string host;
    std::string source;
  };
  struct InvalidServerName {
    std::string host;
  };
  struct H2Handshake {
    std::string message;
  };
  struct H2Stream {
    std::string message;
  };
  struct H2StreamRefused {
    std::string message;
  };
  struct InvalidMethodPath {
    std::string path;
    std::string source;
  };
  struct RpcFailed {
    RpcFailure status;
  };
  struct RpcDeadline {
    std::uint64_t deadline_ms;
  };
  struct H2ConnectionClosed {
    std::string message;
  };
  std::variant<TcpConnect, TlsHandshake, InvalidServerName, H2Handshake, H2Stream, H2StreamRefused,
               InvalidMethodPath, RpcFailed, RpcDeadline, H2ConnectionClosed>
      v;

  std::string display() const;
};

// The channel's failure as the core error: Grpc for a failed call (codes outside 0..16 read as
// 2, Unknown), Timeout for an elapsed deadline, else Transport with the failure's display text.
Error to_error(ChannelError e);

// An I/O failure with its kind (the error code) and its display text.
struct IoError {
  std::error_code code;
  std::string text;
};

namespace detail {
// The variants of ConnectorError, complete before it (their defaults make the variant
// default-constructible).
struct ConnectorTcp {
  IoError source;
  bool resolving = false;  // the name lookup failed or gave no address
};
struct ConnectorTls {
  IoError source;
  bool setup = false;        // the TLS session could not be created (nothing was sent)
  long verify_result = 0;    // the certificate check's X509_V_* result (0: passed or not run)
  std::string rejection{};   // the pin check's words when it refused the server
};
}  // namespace detail

// The failure of one connect of the connector: name resolution, TCP, TLS.
struct ConnectorError {
  using Tcp = detail::ConnectorTcp;
  using Tls = detail::ConnectorTls;
  struct InvalidServerName {
    std::string host;
  };
  std::variant<Tcp, Tls, InvalidServerName> v;

  // "tcp connect: {io}", "tls handshake: {io}", "invalid server name {quoted host}".
  std::string display() const;
  // "Tcp { source: ... }" and the like.
  std::string debug() const;
};

// A failure of our HTTP/2 layer, as the framing code observes it.
struct H2Error {
  enum class Kind : std::uint8_t {
    GoAway,  // a GOAWAY frame received or sent
    Reset,   // RST_STREAM received or sent
    Code,    // a bare HTTP/2 error code (protocol violation detected locally)
    User,    // misuse of the session (e.g. an operation on a stream that is no longer active)
    Io,      // the connection's byte stream failed or ended
  };
  Kind kind = Kind::Code;
  std::uint32_t code = 0;  // the HTTP/2 error code, where the kind has one
  std::string text;
  bool inactive_stream = false;  // an operation on a stream that is no longer active
};

// The status of a call as the trailers (or a trailers-only head) carry it, already split up:
// `details` is the base64-decoded grpc-status-details-bin, `metadata` the other entries.
struct GrpcStatus {
  std::uint32_t code = 0;
  std::string message;
  std::string details;
  std::vector<std::pair<std::string, std::string>> metadata;
};

// Why a channel connect failed, in the order of the cause chain a connect produces.
struct ConnectFailure {
  struct Other {
    std::string text;
  };  // nothing more specific is known
  // An IoError of kind timed out is the per-attempt connect timeout.
  std::variant<ConnectorError, H2Error, IoError, Other> cause;
};

// Reads the retry hint (google.rpc.RetryInfo inside grpc-status-details-bin) and the
// "http_status_code" entry of a failed status. Never fails: unreadable hints are absent.
RpcFailure decode_status_details(const GrpcStatus& status);

// A status without an underlying transport failure: RpcFailed with the decoded details.
ChannelError status_to_channel_error(const GrpcStatus& status);

// GOAWAY and I/O failures close the connection; REFUSED_STREAM (7) is retryable; the rest are
// stream failures.
ChannelError h2_error_to_channel_error(const H2Error& e);

// A fault caught while a call's status or messages were read.
ChannelError undecodable_status_error(std::string_view what);

// Names the configured host and port in the error of a failed channel connect.
ChannelError connect_error_to_channel_error(std::string_view host, std::uint16_t port,
                                            const ConnectFailure& failure);

// The HTTP/2 standard's name of an error code ("REFUSED_STREAM"), or "UNKNOWN".
std::string_view h2_error_code_name(std::uint32_t code);

}  // namespace velqor::grpc
