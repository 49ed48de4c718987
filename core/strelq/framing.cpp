#include "core/strelq/framing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

#include "core/observability/log.hpp"
#include "core/strelq/message_code.hpp"
#include "core/util/secret.hpp"

namespace velqor::strelq {
namespace {

constexpr std::string_view kTarget = "velqor::strelq::framing";

Error protocol(std::string message) {
  return Error::Stream{StreamErrorKind::ProtocolError, std::move(message)};
}

int io_code(const Error& e) {
  const auto* io = e.get<Error::Io>();
  return io ? io->code : 0;
}

bool is_stall_code(int code) { return code == EAGAIN || code == EWOULDBLOCK || code == ETIMEDOUT; }

std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::max(d, d.zero())).count());
}

std::string last_error_text(const Error& e) {
  const auto* io = e.get<Error::Io>();
  return io ? io->text : e.display();
}

Status write_impl(ByteSink& sink, std::uint8_t code, std::span<const std::uint8_t> payload,
                  bool flush) {
  if (payload.size() > kMaxPayload) {
    return std::unexpected(protocol(
        fmt::format("frame payload too large: {} bytes (max {})", payload.size(), kMaxPayload)));
  }
  // The frame goes to the sink in one piece: a flush the sink makes by itself (its buffer full)
  // never splits one, so a write left begun there holds whole frames, and what follows it
  // (a STOP) is read as the frame it is.
  std::array<std::uint8_t, 2 + kMaxPayload> bytes;
  bytes[0] = static_cast<std::uint8_t>(payload.size());
  bytes[1] = code;
  std::copy(payload.begin(), payload.end(), bytes.begin() + 2);
  const std::span<std::uint8_t> frame(bytes.data(), 2 + payload.size());
  const Status written = sink.write_all(frame);
  wipe(frame);  // the payload may be the credentials
  if (!written) return written;
  if (flush) return sink.flush();
  return {};
}

// The end of one frame: set by its first byte and never moved by later ones, so a peer that
// trickles bytes cannot stretch it. The phases' own texts say which bound ran out.
class FrameClock {
 public:
  explicit FrameClock(const FrameBounds& b) : bounds_(b) {}
  void begin(const ByteSource& source) {
    if (begun_) return;
    begun_ = true;
    const auto now = source.arrival();
    begun_at_ = now;
    ends_ = bounds_.progress_timeout >= std::chrono::steady_clock::time_point::max() - now
                ? std::chrono::steady_clock::time_point::max()
                : now + bounds_.progress_timeout;
  }
  std::chrono::steady_clock::time_point begun_at() const { return begun_at_; }
  // The failure of a begun frame that may not go on, or none; asked after every read inside the
  // frame, one that brought bytes too, so that a byte per read slice cannot outlast the bound.
  // `stalled` is the error of a read that brought nothing: the phase's text `phase(error)`
  // carries it, or a timed-out error when the frame ran out while bytes were still coming.
  template <class Phase>
  std::optional<Error> over(const Error* stalled, Phase&& phase) const {
    if (bounds_.shutdown && bounds_.shutdown->load()) {
      return Error::Stream{StreamErrorKind::Disconnected, "frame read aborted: shutting down"};
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= bounds_.until) {
      return Error::Stream{StreamErrorKind::Timeout, "frame read past the caller's deadline"};
    }
    if (now < ends_) return std::nullopt;
    return protocol(phase(last_error_text(stalled ? *stalled : Error::io(ETIMEDOUT))));
  }

 private:
  const FrameBounds& bounds_;
  bool begun_ = false;
  std::chrono::steady_clock::time_point begun_at_{};
  std::chrono::steady_clock::time_point ends_{};
};

FrameRead skipped(std::uint8_t code, std::size_t length) {
  VELQOR_LOG(obs::Level::Debug, kTarget, "skipping unknown STRELQ message code", {"code", code},
             {"payload_len", length});
  return FrameRead{FrameRead::Kind::Skipped};
}

}  // namespace

bool is_read_timeout(const Error& e) { return is_stall_code(io_code(e)); }

Status write_frame(ByteSink& sink, std::uint8_t code, std::span<const std::uint8_t> payload) {
  return write_impl(sink, code, payload, true);
}

Status write_frame_unflushed(ByteSink& sink, std::uint8_t code,
                             std::span<const std::uint8_t> payload) {
  return write_impl(sink, code, payload, false);
}

Result<FrameRead> read_frame(ByteSource& source, std::vector<std::uint8_t>& payload,
                             const FrameBounds& bounds) {
  // A frame the source holds whole is taken in one step, most frames of a busy feed: its first
  // byte came with the read that filled the source's buffer, as the reads below would say.
  if (holds_whole_frame(source)) {
    const std::span<const std::uint8_t> held = source.buffered();
    const std::size_t length = held[0];
    const std::uint8_t code = held[1];
    payload.assign(held.begin() + 2, held.begin() + 2 + static_cast<std::ptrdiff_t>(length));
    const auto first_byte = source.arrival();
    source.consume(2 + length);
    if (!is_known_code(code)) return skipped(code, length);
    return FrameRead{FrameRead::Kind::Frame, code, length, first_byte};
  }
  std::uint8_t header[2];
  std::size_t pos = 0;
  FrameClock clock(bounds);
  auto mid_header = [&](const std::string& error) {
    return fmt::format(
        "mid-header read timeout after {} of 2 byte(s) without progress for {} ms: {}", pos,
        whole_ms(bounds.progress_timeout), error);
  };
  while (pos < 2) {
    auto r = source.read(std::span<std::uint8_t>(header + pos, 2 - pos));
    std::size_t n = 0;
    if (r) {
      n = *r;
    } else {
      const int code = io_code(r.error());
      if (code == EINTR) continue;
      if (code != kUnexpectedEofCode) {
        if (pos == 0 || !is_stall_code(code)) return std::unexpected(std::move(r.error()));
        if (auto e = clock.over(&r.error(), mid_header)) return std::unexpected(std::move(*e));
        continue;
      }
      // An unexpected end of file counts as the end of the stream here.
    }
    if (n == 0) {
      if (pos == 0) return FrameRead{FrameRead::Kind::Eof};
      return std::unexpected(
          protocol(fmt::format("truncated STRELQ header: got {} byte(s), expected 2", pos)));
    }
    clock.begin(source);
    pos += n;
    if (pos < 2) {
      if (auto e = clock.over(nullptr, mid_header)) return std::unexpected(std::move(*e));
    }
  }

  const std::size_t length = header[0];
  const std::uint8_t code = header[1];
  payload.clear();
  payload.resize(length);
  std::size_t offset = 0;
  auto mid_payload = [&](const std::string& error) {
    return fmt::format(
        "mid-payload read timeout after {} of {} byte(s) without progress for {} ms: {}", offset,
        length, whole_ms(bounds.progress_timeout), error);
  };
  while (offset < length) {
    auto r = source.read(std::span<std::uint8_t>(payload.data() + offset, length - offset));
    if (!r) {
      const int c = io_code(r.error());
      if (c == EINTR) continue;
      if (!is_stall_code(c)) return std::unexpected(std::move(r.error()));
      if (auto e = clock.over(&r.error(), mid_payload)) return std::unexpected(std::move(*e));
      continue;
    }
    if (*r == 0) {
      return std::unexpected(
          protocol(fmt::format("EOF mid-payload: got {} of {} bytes", offset, length)));
    }
    offset += *r;
    if (offset < length) {
      if (auto e = clock.over(nullptr, mid_payload)) return std::unexpected(std::move(*e));
    }
  }

  if (!is_known_code(code)) return skipped(code, length);
  return FrameRead{FrameRead::Kind::Frame, code, length, clock.begun_at()};
}

}  // namespace velqor::strelq
