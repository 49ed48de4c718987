// The connect service of one channel: name resolution on the runtime's connect pool, TCP to the
// first address that accepts (in resolver order), no-delay, and TLS when the channel uses it.
// Includes asio: only for .cpp files.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/grpc/channel_error.hpp"
#include "core/grpc/tls_config.hpp"

namespace velqor::grpc {

using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

// The byte stream of one connection: plain TCP, or TLS over TCP (on the heap).
struct ChannelIo {
  std::variant<asio::ip::tcp::socket, std::unique_ptr<TlsStream>> v;
  bool is_tls() const { return v.index() == 1; }
};

// Resolves (host, port) to addresses in the resolver's order; runs on the connect pool.
using Resolver = std::function<std::expected<std::vector<asio::ip::tcp::endpoint>, IoError>(
    const std::string& host, std::uint16_t port)>;

// getaddrinfo, the operating system's resolver.
std::expected<std::vector<asio::ip::tcp::endpoint>, IoError> system_resolve(const std::string& host,
                                                                            std::uint16_t port);

class Connector {
 public:
  Connector(std::string host, std::uint16_t port, std::shared_ptr<const TlsConfig> tls,
            Resolver resolver = system_resolve)
      : host_(std::make_shared<const std::string>(std::move(host))),
        port_(port),
        tls_(std::move(tls)),
        resolver_(std::move(resolver)) {}

  // One new connection. Honours asio cancellation; a cancelled lookup finishes on the connect
  // pool and its result is dropped.
  asio::awaitable<std::expected<ChannelIo, ConnectorError>> connect() const;

  const std::string& host() const { return *host_; }
  std::uint16_t port() const { return port_; }
  bool tls() const { return tls_ != nullptr; }

 private:
  std::shared_ptr<const std::string> host_;
  std::uint16_t port_;
  std::shared_ptr<const TlsConfig> tls_;
  Resolver resolver_;
};

}  // namespace velqor::grpc
