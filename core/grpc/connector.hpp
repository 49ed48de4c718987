// The one TCP+TLS connector of the library (the gRPC channels, the feed and the flat files):
// name resolution on a lookup thread of the runtime, TCP to the first address that accepts (in
// resolver order), no-delay, and TLS with the configuration its caller gives (the web roots or
// a pinned key). It sets no time-out and logs nothing: each caller bounds the steps itself and
// maps the failures to its own errors. Includes asio: only for .cpp files; the feed's blocking
// form is in blocking_connect.hpp.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/grpc/channel_error.hpp"
#include "core/grpc/tls_config.hpp"

struct ssl_st;

namespace velqor::grpc {

using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

// The byte stream of one connection: plain TCP, or TLS over TCP (on the heap).
struct ChannelIo {
  std::variant<asio::ip::tcp::socket, std::unique_ptr<TlsStream>> v;
  bool is_tls() const { return v.index() == 1; }
};

// Resolves (host, port) to addresses in the resolver's order; runs on a lookup thread.
using Resolver = std::function<std::expected<std::vector<asio::ip::tcp::endpoint>, IoError>(
    const std::string& host, std::uint16_t port)>;

// getaddrinfo, the operating system's resolver.
std::expected<std::vector<asio::ip::tcp::endpoint>, IoError> system_resolve(const std::string& host,
                                                                            std::uint16_t port);

struct SslFree {
  void operator()(ssl_st* ssl) const;
};
using SslPtr = std::unique_ptr<ssl_st, SslFree>;

// A connected socket, and the error of a refused no-delay, if it was refused: the caller judges
// (the gRPC channels use the socket all the same; the feed and the flat files give it up).
struct TcpConnection {
  asio::ip::tcp::socket socket;
  std::optional<IoError> no_delay_refused;
};

// A completed TLS client handshake: the session works the socket's descriptor directly (sends
// never raise SIGPIPE), so it serves a blocking reader as well as an asio stream.
struct TlsSession {
  asio::ip::tcp::socket socket;
  SslPtr ssl;
};

class Connector {
 public:
  Connector(std::string host, std::uint16_t port, std::shared_ptr<const TlsConfig> tls,
            Resolver resolver = system_resolve)
      : host_(std::make_shared<const std::string>(std::move(host))),
        port_(port),
        tls_(std::move(tls)),
        resolver_(std::move(resolver)) {}

  // One new connection: every step below in turn. Honours asio cancellation; a cancelled
  // lookup finishes on its lookup thread and its result is dropped.
  asio::awaitable<std::expected<ChannelIo, ConnectorError>> connect() const;

  // The steps, for callers that bound them apart.
  // The candidates: an address literal alone, else the resolver's answer (on a lookup thread).
  asio::awaitable<std::expected<std::vector<asio::ip::tcp::endpoint>, ConnectorError>> resolve()
      const;
  // One address after another until one accepts (only the last failure is kept), then no-delay.
  static asio::awaitable<std::expected<TcpConnection, ConnectorError>> connect_tcp(
      std::span<const asio::ip::tcp::endpoint> endpoints);
  // The TLS client handshake over a connected socket; needs a configuration. The socket moves
  // into the session on success and stays with the caller on failure.
  asio::awaitable<std::expected<TlsSession, ConnectorError>> handshake(
      asio::ip::tcp::socket& socket) const;

  const std::string& host() const { return *host_; }
  std::uint16_t port() const { return port_; }
  bool tls() const { return tls_ != nullptr; }

 private:
  // An address literal is its own only candidate: no lookup is made.
  std::optional<asio::ip::tcp::endpoint> literal() const;

  std::shared_ptr<const std::string> host_;
  std::uint16_t port_;
  std::shared_ptr<const TlsConfig> tls_;
  Resolver resolver_;
};

// An asio stream over a completed handshake (the session moves into it).
std::unique_ptr<TlsStream> to_asio_stream(TlsSession session);

}  // namespace velqor::grpc
