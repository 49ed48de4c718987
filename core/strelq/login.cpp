#include "core/strelq/login.hpp"

#include <fmt/format.h>

#include "core/auth/credentials_payload.hpp"
#include "core/observability/log.hpp"
#include "core/strelq/message_code.hpp"
#include "core/util/text.hpp"

namespace velqor::strelq {
namespace {

constexpr std::string_view kTarget = "velqor::strelq";
constexpr std::string_view kLoginTarget = "velqor::strelq::io_loop::login";

std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::string lossy(const std::vector<std::uint8_t>& p) {
  return text::utf8_lossy(std::string_view(reinterpret_cast<const char*>(p.data()), p.size()));
}

bool bad_credentials(DisconnectReason r) { return r == 0 || r == 1 || r == 18; }

}  // namespace

std::string describe_silence(std::size_t frames, std::optional<std::uint8_t> last_code) {
  if (frames == 0) return "sent no login response";
  const std::string_view noun = frames == 1 ? "frame" : "frames";
  if (!last_code)
    return fmt::format("answered with {} unrecognised {} but no METADATA", frames, noun);
  return fmt::format("answered with {} {} but no METADATA (last: {})", frames, noun,
                     code_name(*last_code));
}

Result<LoginOutcome> await_metadata(ByteSource& source, KeptEvents& kept,
                                    std::chrono::nanoseconds deadline,
                                    const std::atomic<bool>* shutdown) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  std::size_t frames = 0;
  std::optional<std::uint8_t> last;
  std::vector<std::uint8_t> payload;
  payload.reserve(kMaxPayload);
  auto aborted = [] { return std::unexpected(login_aborted()); };
  auto timed_out = [&] {
    return std::unexpected(Error::Stream{
        StreamErrorKind::Timeout,
        fmt::format("login handshake timed out after {} ms without METADATA: the server {}",
                    whole_ms(deadline), describe_silence(frames, last))});
  };
  // The login's remaining time bounds every read: a frame still incomplete at the deadline ends
  // the login there, however the server paces its bytes.
  const FrameBounds bounds{deadline, end, shutdown};
  while (true) {
    if (shutdown && shutdown->load()) return aborted();
    if (std::chrono::steady_clock::now() >= end) return timed_out();
    auto read = read_frame(source, payload, bounds);
    if (!read) {
      const Error& e = read.error();
      if (is_read_timeout(e)) {
        // Nothing between frames in this read: wait on while the login has time left.
        if (shutdown && shutdown->load()) return aborted();
        if (std::chrono::steady_clock::now() < end) continue;
        const auto& io = *e.get<Error::Io>();
        return std::unexpected(Error::Io{
            io.code, fmt::format("the server accepted the connection and {} within {}ms: {}",
                                 describe_silence(frames, last), whole_ms(deadline), io.text)});
      }
      if (const auto* stream = e.get<Error::Stream>()) {
        if (stream->kind == StreamErrorKind::Timeout) return timed_out();
        if (shutdown && shutdown->load()) return aborted();
      }
      return std::unexpected(std::move(read.error()));
    }
    if (read->kind == FrameRead::Kind::Eof) {
      return std::unexpected(
          Error::Stream{StreamErrorKind::Disconnected, "connection closed during login handshake"});
    }
    ++frames;
    if (read->kind == FrameRead::Kind::Skipped) continue;
    last = read->code;
    switch (static_cast<MessageCode>(read->code)) {
      case MessageCode::Metadata:
        return LoggedIn{lossy(payload)};
      case MessageCode::Connected:
        VELQOR_LOG(obs::Level::Debug, kLoginTarget,
                   "STRELQ CONNECTED frame received during handshake");
        kept.keep(events::Connected{});
        break;
      case MessageCode::Ping:
        kept.keep(events::Ping{payload});
        break;
      case MessageCode::Error: {
        std::string message = lossy(payload);
        VELQOR_LOG(obs::Level::Warn, kLoginTarget, "server error during login",
                   {"message", message});
        return std::unexpected(Error::Stream{StreamErrorKind::ConnectionRefused,
                                             "server error during login: " + message});
      }
      case MessageCode::Disconnected:
        return Rejected{reason_from_payload(payload)};
      case MessageCode::Reconnected:
        VELQOR_LOG(obs::Level::Debug, kLoginTarget,
                   "STRELQ RECONNECTED frame received during handshake");
        kept.keep(events::ReconnectedServer{});
        break;
      case MessageCode::Restart:
        VELQOR_LOG(obs::Level::Debug, kLoginTarget,
                   "STRELQ RESTART frame received during handshake");
        kept.keep(events::Restart{});
        break;
      default:
        VELQOR_LOG(obs::Level::Trace, kLoginTarget, "ignoring frame during login handshake",
                   {"code", read->code});
        break;
    }
  }
}

Error login_aborted() {
  return Error::Stream{StreamErrorKind::Disconnected, "login aborted: client shutting down"};
}

Status send_stop(ByteSink& sink) {
  constexpr std::uint8_t kPayload[1] = {0};
  return write_frame(sink, code_byte(MessageCode::Stop), kPayload);
}

Status send_credentials(ByteSink& sink, const auth::Credentials& credentials) {
  auto payload = auth::credentials_payload(credentials);
  if (!payload) return std::unexpected(std::move(payload.error()));
  // The SecretString wipes the payload when it goes, on every path.
  return write_frame(sink, code_byte(MessageCode::Credentials), payload->bytes());
}

void hint_credentials(DisconnectReason reason) {
  if (!bad_credentials(reason)) return;
  VELQOR_LOG(obs::Level::Warn, kTarget,
             "STRELQ login failed. If your password contains special characters, try "
             "URL-encoding them.");
}

Error login_rejection_error(DisconnectReason reason) {
  hint_credentials(reason);
  if (bad_credentials(reason)) {
    return Error::auth(AuthErrorKind::InvalidCredentials,
                       fmt::format("STRELQ server rejected login: {}", reason_name(reason)));
  }
  return Error::Stream{
      reason == kTooManyRequests ? StreamErrorKind::TooManyRequests : StreamErrorKind::Disconnected,
      fmt::format("server rejected login: {}", reason_name(reason))};
}

}  // namespace velqor::strelq
