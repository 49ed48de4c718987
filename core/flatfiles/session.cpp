#include "core/flatfiles/session.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ssl/context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <cstring>

#include "core/async/executor.hpp"
#include "core/async/run_blocking.hpp"
#include "core/auth/credentials_payload.hpp"
#include "core/flatfiles/number_text.hpp"
#include "core/flatfiles/request.hpp"
#include "core/grpc/connector.hpp"
#include "core/grpc/pinned_verifier.hpp"
#include "core/util/host.hpp"
#include "core/util/text.hpp"

namespace velqor::flatfiles {
namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr int kMaxLoginFrames = 6;

void throw_if_aborted(const std::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw std::system_error(ec);
}

std::string ssl_error_text() {
  std::string text;
  while (const unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text;
}

// TLS 1.2 and 1.3, the pin check as the only certificate check, no ALPN.
Result<std::shared_ptr<SSL_CTX>> tls_context(const grpc::PinnedVerifier& verifier) {
  ERR_clear_error();
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1) {
    return std::unexpected(Error::Tls{ssl_error_text()});
  }
  verifier.install(ctx.get());
  return ctx;
}

// Why the handshake failed, in the pin check's words when it refused the server.
std::string handshake_failure(const std::error_code& ec, SSL* ssl, std::string_view host) {
  const std::string rejection = grpc::PinnedVerifier::take_last_rejection();
  switch (SSL_get_verify_result(ssl)) {
    case X509_V_OK:
      break;
    case X509_V_ERR_HOSTNAME_MISMATCH:
      return "invalid peer certificate: NotValidForName";
    default:
      if (!rejection.empty()) return rejection;
      return fmt::format(
          "SPKI pin mismatch: presented leaf SubjectPublicKeyInfo did not match the expected "
          "Quorvin pin for host {}",
          host);
  }
  return ec.message();
}

std::string lossy(const std::vector<std::uint8_t>& p) {
  return text::utf8_lossy(std::string_view(reinterpret_cast<const char*>(p.data()), p.size()));
}

// A refused login sends the close alert before it closes; the peer need not answer it.
asio::awaitable<void> close_after_refusal(TlsSocket& stream) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
  auto shutdown = stream.async_shutdown(kTuple);
  co_await (std::move(shutdown) || timer.async_wait(kTuple));
  std::error_code ignored;
  stream.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace

std::vector<std::uint8_t> client_info_payload(std::string_view desk_version) {
  std::string json = "{\"desk.version\":";
  append_json_string(json, desk_version);
  json += ",\"client\":\"velqor\"}";
  std::vector<std::uint8_t> out(4 + json.size());
  const auto n = static_cast<std::uint32_t>(json.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  std::memcpy(out.data() + 4, json.data(), json.size());
  return out;
}

asio::awaitable<Result<FlatFileSession>> legacy_login(ServerTarget target,
                                                      std::shared_ptr<const auth::Credentials> creds,
                                                      LoginSettings settings) {
  // 1. The TLS configuration of this call.
  auto ctx = tls_context(*settings.verifier);
  if (!ctx) co_return std::unexpected(std::move(ctx.error()));

  // 2. The server name the pin check looks up (and, for a DNS name, the SNI).
  const bool ip = host::is_ip_address(target.host);
  if (!ip && !host::is_dns_name(target.host)) {
    co_return std::unexpected(Error::invalid_value(
        "dravoq.sni", fmt::format("invalid SNI {}: {}", target.host, "invalid dns name")));
  }

  // 3. Addresses in the resolver's order; an address literal is its own.
  std::vector<asio::ip::tcp::endpoint> endpoints;
  if (ip) {
    endpoints.emplace_back(asio::ip::make_address(target.host), target.port);
  } else {
    auto lookup = async::run_blocking(runtime::connect_pool(), [host = target.host, port = target.port] {
      return grpc::system_resolve(host, port);
    });
    auto resolved = co_await std::move(lookup);
    if (!resolved) {
      const std::error_code& ec = resolved.error().code;
      co_return std::unexpected(
          Error::Io{ec.category() == std::system_category() ? ec.value() : kIoOther,
                    resolved.error().text});
    }
    endpoints = std::move(*resolved);
    if (endpoints.empty()) {
      co_return std::unexpected(Error::Io{EINVAL, "could not resolve to any address"});
    }
  }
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
  if (!connected) co_return std::unexpected(io_error_of(last));

  // 4. No Nagle: the login and the request are small frames.
  {
    std::error_code ec;
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    if (ec) co_return std::unexpected(io_error_of(ec));
  }

  // 5. TLS.
  SSL_CTX_up_ref(ctx->get());
  asio::ssl::context context(ctx->get());  // one more reference; the stream's SSL keeps its own
  FlatFileSession session{settings.verifier, std::make_unique<TlsSocket>(std::move(socket), context), {}};
  SSL* ssl = session.stream->native_handle();
  grpc::PinnedVerifier::set_server_name(ssl, target.host);
  {
    ERR_clear_error();
    auto [ec] = co_await session.stream->async_handshake(asio::ssl::stream_base::client, kTuple);
    throw_if_aborted(ec);
    if (ec) {
      co_return std::unexpected(
          Error::Io{kIoOther, handshake_failure(ec, ssl, target.host)});
    }
  }

  // 6. to 8. The two login frames; the payload is wiped when it goes, on every path.
  {
    auto payload = auth::credentials_payload(*creds);
    if (!payload) co_return std::unexpected(std::move(payload.error()));
    auto sent =
        co_await write_frame(*session.stream, code::kCredentials, kLoginRequestId, payload->bytes());
    if (!sent) co_return std::unexpected(std::move(sent.error()));
  }
  {
    const auto info = client_info_payload(settings.desk_version);
    auto sent = co_await write_frame(*session.stream, code::kClientInfo, kLoginRequestId, info);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
  }

  // 9. and 10. At most six frames until both the token and the bundle are in.
  bool token = false;
  std::optional<std::string> bundle;
  for (int i = 0; i < kMaxLoginFrames; ++i) {
    auto frame = co_await read_frame(*session.stream);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    switch (frame->code) {
      case code::kSessionToken:
      case code::kConnected:
        token = true;
        break;
      case code::kMetadata:
        bundle = lossy(frame->payload);
        break;
      case code::kKeepAlive:
        break;
      case code::kDisconnected: {
        const std::uint16_t reason = disconnect_reason_code(frame->payload);
        co_await close_after_refusal(*session.stream);
        co_return std::unexpected(Error::FlatFilesUnavailable{
            FlatFilesFailure{FlatFilesFailure::AuthRejected{reason}}});
      }
      default:
        co_return std::unexpected(Error::auth(
            AuthErrorKind::ServerError,
            fmt::format("unexpected historical frame during login: msg={} size={}", frame->code,
                        frame->payload.size())));
    }
    if (token && bundle) {
      session.bundle = std::move(*bundle);
      co_return session;
    }
  }
  co_return std::unexpected(Error::auth(AuthErrorKind::ServerError,
                                        bundle ? "market-data auth did not return SESSION_TOKEN"
                                               : "market-data auth did not return METADATA bundle"));
}

}  // namespace velqor::flatfiles
