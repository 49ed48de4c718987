#include "core/grpc/connector.hpp"

#include <netdb.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/error.hpp>

#include "core/async/executor.hpp"
#include "core/async/run_blocking.hpp"
#include "core/util/host.hpp"

namespace velqor::grpc {
namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

IoError io_error(const std::error_code& ec) { return IoError{ec, ec.message()}; }

void throw_if_aborted(const std::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw asio::system_error(ec);
}

}  // namespace

std::expected<std::vector<asio::ip::tcp::endpoint>, IoError> system_resolve(const std::string& host,
                                                                            std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    const std::error_code ec = rc == EAI_SYSTEM ? std::error_code(errno, std::system_category())
                                                : std::error_code(asio::error::host_not_found);
    return std::unexpected(IoError{ec, ::gai_strerror(rc)});
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(res, &::freeaddrinfo);
  std::vector<asio::ip::tcp::endpoint> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    asio::ip::tcp::endpoint ep;
    if (ai->ai_addrlen > ep.capacity()) continue;
    std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
    ep.resize(ai->ai_addrlen);
    out.push_back(ep);
  }
  return out;
}

asio::awaitable<std::expected<ChannelIo, ConnectorError>> Connector::connect() const {
  using Err = ConnectorError;
  const auto host = host_;
  const std::uint16_t port = port_;
  const auto tls = tls_;

  // 1. Addresses: an address literal is the only candidate; names go to the resolver.
  std::vector<asio::ip::tcp::endpoint> endpoints;
  std::error_code parse_ec;
  const auto literal = asio::ip::make_address(*host, parse_ec);
  if (!parse_ec) {
    endpoints.emplace_back(literal, port);
  } else {
    // The lookup owns copies of what it reads: a cancelled connect does not wait for it. Built
    // apart from the co_await: GCC 12 may destroy a temporary argument of a coroutine call
    // inside a co_await expression twice.
    auto lookup = async::run_blocking(runtime::connect_pool(), [resolver = resolver_, host, port] {
      return resolver(*host, port);
    });
    auto resolved = co_await std::move(lookup);
    if (!resolved) co_return std::unexpected(Err{Err::Tcp{resolved.error()}});
    endpoints = std::move(*resolved);
    if (endpoints.empty()) {
      co_return std::unexpected(Err{Err::Tcp{IoError{
          std::make_error_code(std::errc::invalid_argument), "could not resolve to any address"}}});
    }
  }

  // 2. One address after another; only the last failure is kept.
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(ex);
  std::error_code last;
  bool connected = false;
  for (const auto& ep : endpoints) {
    asio::ip::tcp::socket s(ex);
    auto [ec] = co_await s.async_connect(ep, kTuple);
    throw_if_aborted(ec);
    if (!ec) {
      socket = std::move(s);
      connected = true;
      break;
    }
    last = ec;
  }
  if (!connected) co_return std::unexpected(Err{Err::Tcp{io_error(last)}});
  std::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);  // refused no-delay is not fatal

  if (!tls) co_return ChannelIo{std::move(socket)};

  // 3. TLS: a DNS name (sent as SNI) or an address literal (verified, never sent as SNI).
  const bool ip = !parse_ec;
  if (!ip && !host::is_dns_name(*host)) {
    co_return std::unexpected(Err{Err::InvalidServerName{*host}});
  }
  SSL_CTX_up_ref(tls->native());
  asio::ssl::context ctx(tls->native());  // one more reference; SSL_new keeps its own
  auto stream = std::make_unique<TlsStream>(std::move(socket), ctx);
  SSL* ssl = stream->native_handle();
  if (ip) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host->c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, host->c_str());
    SSL_set1_host(ssl, host->c_str());
  }
  auto [ec] = co_await stream->async_handshake(asio::ssl::stream_base::client, kTuple);
  throw_if_aborted(ec);
  if (ec) {
    std::string text = ec.message();
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      text += ": ";
      text += X509_verify_cert_error_string(verify);
    }
    co_return std::unexpected(Err{Err::Tls{IoError{ec, std::move(text)}}});
  }
  co_return ChannelIo{std::move(stream)};
}

}  // namespace velqor::grpc
