#include "core/grpc/connector.hpp"

#include <netdb.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/error.hpp>

#include "core/async/executor.hpp"
#include "core/async/run_blocking.hpp"
#include "core/grpc/pinned_verifier.hpp"
#include "core/util/fenced_tls.hpp"  // every TLS call below goes through its fenced form
#include "core/util/host.hpp"
#include "core/util/tls_threads.hpp"

namespace velqor::grpc {
namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// asio reports the operating system's errors in a category of its own; callers without asio
// read them in the standard one.
IoError io_error(const std::error_code& ec) {
  if (ec.category() == asio::error::get_system_category()) {
    return IoError{std::error_code(ec.value(), std::system_category()), ec.message()};
  }
  return IoError{ec, ec.message()};
}

void throw_if_aborted(const std::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw asio::system_error(ec);
}

ConnectorError no_address() {
  return {ConnectorError::Tcp{
      IoError{std::make_error_code(std::errc::invalid_argument), "could not resolve to any address"},
      true}};
}

std::expected<std::vector<asio::ip::tcp::endpoint>, ConnectorError> resolved_or_error(
    std::expected<std::vector<asio::ip::tcp::endpoint>, IoError> resolved) {
  if (!resolved) return std::unexpected(ConnectorError{ConnectorError::Tcp{resolved.error(), true}});
  if (resolved->empty()) return std::unexpected(no_address());
  return std::move(*resolved);
}

// A socket BIO that sends with MSG_NOSIGNAL: a peer that closed must give an error, never a
// SIGPIPE that ends the process. Like the library's own socket BIO, a failed call returns -1 (a
// refused one with the retry flag): the TLS library takes a close_notify whose second or later
// try returned 0 as sent, though the socket took none or only part of it.
int bio_write(BIO* b, const char* data, size_t len, size_t* written) {
  BIO_clear_retry_flags(b);
  const ssize_t n = ::send(BIO_get_fd(b, nullptr), data, len, MSG_NOSIGNAL);
  if (n >= 0) {
    *written = static_cast<size_t>(n);
    return 1;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(b);
  return -1;
}

// 0 only at the peer's end; a failed call returns -1, as a failed write does.
int bio_read(BIO* b, char* data, size_t len, size_t* read_bytes) {
  BIO_clear_retry_flags(b);
  const ssize_t n = ::recv(BIO_get_fd(b, nullptr), data, len, 0);
  if (n > 0) {
    *read_bytes = static_cast<size_t>(n);
    return 1;
  }
  if (n == 0) {
    BIO_set_flags(b, BIO_FLAGS_IN_EOF);
    return 0;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(b);
  return -1;
}

BIO_METHOD* nosignal_socket_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "velqor socket");
    const BIO_METHOD* base = BIO_s_socket();
    BIO_meth_set_write_ex(m, bio_write);
    BIO_meth_set_read_ex(m, bio_read);
    BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(base));
    BIO_meth_set_create(m, BIO_meth_get_create(base));
    BIO_meth_set_destroy(m, BIO_meth_get_destroy(base));
    BIO_meth_set_puts(m, BIO_meth_get_puts(base));
    return m;
  }();
  return method;
}

// Made at load, not by the first handshake (on an I/O thread): a fork while a thread is inside a
// function-local static's making leaves the child that static's guard taken for good. Only the
// method's own allocation: it sets up nothing of the TLS library's process-wide state.
[[maybe_unused]] BIO_METHOD* const g_socket_method_at_load = nosignal_socket_method();

// A failed handshake step, in the words asio's own TLS stream would have used, with the
// certificate check's result and the pin check's reason kept apart for the callers.
ConnectorError::Tls handshake_failure(SSL* ssl, int err, int saved_errno) {
  const TlsCall fenced;
  ConnectorError::Tls out;
  out.verify_result = SSL_get_verify_result(ssl);
  out.rejection = PinnedVerifier::take_last_rejection();
  if (err == SSL_ERROR_SYSCALL && saved_errno != 0) {
    out.source = io_error(std::error_code(saved_errno, std::system_category()));
  } else if (err == SSL_ERROR_SSL || ERR_peek_error() != 0) {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    out.source = io_error(std::error_code(static_cast<int>(e), asio::error::get_ssl_category()));
  } else {
    out.source = IoError{asio::ssl::error::stream_truncated, "connection closed by peer"};
  }
  if (out.verify_result != X509_V_OK) {
    out.source.text += ": ";
    out.source.text += X509_verify_cert_error_string(out.verify_result);
  }
  return out;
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

void SslFree::operator()(ssl_st* ssl) const {
  const TlsCall fenced;
  SSL_free(ssl);  // frees the BIO too
}

std::optional<asio::ip::tcp::endpoint> Connector::literal() const {
  std::error_code parse_ec;
  const auto address = asio::ip::make_address(*host_, parse_ec);
  if (parse_ec) return std::nullopt;
  return asio::ip::tcp::endpoint(address, port_);
}

asio::awaitable<std::expected<std::vector<asio::ip::tcp::endpoint>, ConnectorError>>
Connector::resolve() const {
  if (auto ep = literal()) co_return std::vector<asio::ip::tcp::endpoint>{*ep};
  // A thread of its own: a lookup a cancelled connect gave up runs on to the resolver's end
  // without holding up anyone else's.
  auto slot = runtime::lookup_slot();
  if (!slot) {
    co_return std::unexpected(ConnectorError{ConnectorError::Tcp{
        IoError{slot.error(), "cannot start a name lookup thread: " + slot.error().message()},
        true}});
  }
  const auto pool = slot->executor();
  // The lookup owns copies of what it reads (and the slot, until it ends): a cancelled connect
  // does not wait for it. Built apart from the co_await: GCC 12 may destroy a temporary argument
  // of a coroutine call inside a co_await expression twice.
  auto lookup = async::run_blocking(
      pool, [slot = std::move(*slot), resolver = resolver_, host = host_, port = port_] {
        return resolver(*host, port);
      });
  auto resolved = co_await std::move(lookup);
  co_return resolved_or_error(std::move(resolved));
}

asio::awaitable<std::expected<TcpConnection, ConnectorError>> Connector::connect_tcp(
    std::span<const asio::ip::tcp::endpoint> endpoints) {
  auto ex = co_await asio::this_coro::executor;
  std::error_code last;
  for (const auto& ep : endpoints) {
    asio::ip::tcp::socket s(ex);
    auto [ec] = co_await s.async_connect(ep, kTuple);
    throw_if_aborted(ec);
    if (!ec) {
      TcpConnection out{std::move(s), std::nullopt};
      std::error_code refused;
      out.socket.set_option(asio::ip::tcp::no_delay(true), refused);
      if (refused) out.no_delay_refused = io_error(refused);
      co_return std::move(out);
    }
    last = ec;
  }
  if (endpoints.empty()) co_return std::unexpected(no_address());
  co_return std::unexpected(ConnectorError{ConnectorError::Tcp{.source = io_error(last)}});
}

asio::awaitable<std::expected<TlsSession, ConnectorError>> Connector::handshake(
    asio::ip::tcp::socket& socket) const {
  using Err = ConnectorError;
  // A DNS name (sent as SNI) or an address literal (checked, never sent as SNI).
  if (!host::is_ip_address(*host_) && !host::is_dns_name(*host_)) {
    co_return std::unexpected(Err{Err::InvalidServerName{*host_}});
  }
  std::error_code ignored;
  socket.non_blocking(true, ignored);
  SslPtr owned;
  {
    // No co_await while the fence is held: it never waits for the peer (and a thread must give
    // back what it took).
    const TlsCall fenced;
    ERR_clear_error();
    owned.reset(SSL_new(tls_->native()));
    BIO* bio = owned ? BIO_new(nosignal_socket_method()) : nullptr;
    if (!bio) {
      const unsigned long e = ERR_peek_error();
      const std::string text = take_openssl_errors();
      co_return std::unexpected(Err{Err::Tls{
          .source = IoError{std::error_code(static_cast<int>(e), asio::error::get_ssl_category()),
                            text},
          .setup = true}});
    }
    BIO_set_fd(bio, socket.native_handle(), BIO_NOCLOSE);
    SSL_set_bio(owned.get(), bio, bio);
    PinnedVerifier::set_server_name(owned.get(), *host_);
  }
  SSL* ssl = owned.get();
  (void)PinnedVerifier::take_last_rejection();
  while (true) {
    int rc = 0;
    int saved = 0;
    int err = 0;
    {
      const TlsCall fenced;
      ERR_clear_error();
      errno = 0;
      rc = SSL_connect(ssl);
      saved = errno;
      if (rc != 1) err = SSL_get_error(ssl, rc);
    }
    if (rc == 1) break;
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      const auto wait = err == SSL_ERROR_WANT_READ ? asio::ip::tcp::socket::wait_read
                                                   : asio::ip::tcp::socket::wait_write;
      auto [ec] = co_await socket.async_wait(wait, kTuple);
      throw_if_aborted(ec);
      continue;
    }
    if (err == SSL_ERROR_SYSCALL && saved == EINTR) continue;
    co_return std::unexpected(Err{handshake_failure(ssl, err, saved)});
  }
  co_return TlsSession{std::move(socket), std::move(owned)};
}

std::unique_ptr<TlsStream> to_asio_stream(TlsSession session) {
  // The handshake read records one at a time (no read-ahead), so nothing of the peer's waits in
  // the session's buffers when the asio engine takes over its input.
  return std::make_unique<TlsStream>(std::move(session.socket), session.ssl.release());
}

asio::awaitable<std::expected<ChannelIo, ConnectorError>> Connector::connect() const {
  auto endpoints = co_await resolve();
  if (!endpoints) co_return std::unexpected(std::move(endpoints.error()));
  auto tcp = co_await connect_tcp(*endpoints);
  if (!tcp) co_return std::unexpected(std::move(tcp.error()));
  // A channel without no-delay is slower, not wrong: a refusal is not fatal here.
  if (!tls_) co_return ChannelIo{std::move(tcp->socket)};
  auto session = co_await handshake(tcp->socket);
  if (!session) co_return std::unexpected(std::move(session.error()));
  co_return ChannelIo{to_asio_stream(std::move(*session))};
}

}  // namespace velqor::grpc
