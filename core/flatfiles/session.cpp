#include "core/flatfiles/session.hpp"

#include <openssl/x509_vfy.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <cstring>

#include "core/auth/credentials_payload.hpp"
#include "core/flatfiles/number_text.hpp"
#include "core/flatfiles/request.hpp"
#include "core/grpc/connector.hpp"
#include "core/grpc/tls_config.hpp"
#include "core/util/host.hpp"
#include "core/util/text.hpp"

namespace velqor::flatfiles {
namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr int kMaxLoginFrames = 6;

// Why the handshake failed, in the pin check's words when it refused the server.
std::string handshake_failure(const grpc::ConnectorError::Tls& e, std::string_view host) {
  switch (e.verify_result) {
    case X509_V_OK:
      break;
    case X509_V_ERR_HOSTNAME_MISMATCH:
      return "invalid peer certificate: NotValidForName";
    default:
      if (!e.rejection.empty()) return e.rejection;
      return fmt::format(
          "SPKI pin mismatch: presented leaf SubjectPublicKeyInfo did not match the expected "
          "Quorvin pin for host {}",
          host);
  }
  return e.source.text;
}

// A failed lookup keeps the resolver's words; a failed connect is the operating system's error.
Error tcp_failure(const grpc::ConnectorError& e) {
  const auto& tcp = std::get<grpc::ConnectorError::Tcp>(e.v);
  const std::error_code& ec = tcp.source.code;
  if (!tcp.resolving) return io_error_of(ec);
  const bool os = ec.category() == std::system_category() || ec.category() == std::generic_category();
  return Error::Io{os ? ec.value() : kIoOther, tcp.source.text};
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
  text::append_json_string(json, desk_version);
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
  auto tls = grpc::build_pinned_tls_config(settings.verifier);
  if (!tls) co_return std::unexpected(std::move(tls.error()));

  // 2. The server name the pin check looks up (and, for a DNS name, the SNI).
  if (!host::is_ip_address(target.host) && !host::is_dns_name(target.host)) {
    co_return std::unexpected(Error::invalid_value(
        "dravoq.sni", fmt::format("invalid SNI {}: {}", target.host, "invalid dns name")));
  }

  // 3. and 4. TCP to the first address that accepts, in the resolver's order; no Nagle: the
  // login and the request are small frames.
  const grpc::Connector connector(target.host, target.port, *tls);
  auto endpoints = co_await connector.resolve();
  if (!endpoints) {
    co_return std::unexpected(tcp_failure(endpoints.error()));
  }
  auto tcp = co_await grpc::Connector::connect_tcp(*endpoints);
  if (!tcp) {
    co_return std::unexpected(tcp_failure(tcp.error()));
  }
  if (tcp->no_delay_refused) co_return std::unexpected(io_error_of(tcp->no_delay_refused->code));

  // 5. TLS.
  auto tls_session = co_await connector.handshake(tcp->socket);
  if (!tls_session) {
    const auto* failed = std::get_if<grpc::ConnectorError::Tls>(&tls_session.error().v);
    co_return std::unexpected(Error::Io{
        kIoOther, failed ? handshake_failure(*failed, target.host) : tls_session.error().display()});
  }
  FlatFileSession session{*tls, grpc::to_asio_stream(std::move(*tls_session)), {}};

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
