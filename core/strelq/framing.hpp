// Frames of the feed, both directions: one byte of payload length, one byte of message code,
// then the payload. There is no marker to resynchronise on, so a reader must consume exactly
// the announced length; a frame still incomplete a progress timeout after its first byte fails.
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error/error.hpp"

namespace velqor::strelq {

inline constexpr std::size_t kMaxPayload = 255;

// Io error code of a peer that closed without the TLS close_notify (an "unexpected end of file").
inline constexpr int kUnexpectedEofCode = kIoUnexpectedEof;

// A blocking source of bytes with a read timeout. A read returns at least one byte, 0 at the end
// of the stream, or an Io error: EAGAIN or ETIMEDOUT when nothing arrived within the timeout,
// EINTR when interrupted, kUnexpectedEofCode when the peer vanished without closing cleanly.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual Result<std::size_t> read(std::span<std::uint8_t> into) = 0;
  // When the bytes the last read returned came in: now, unless the source serves them from a
  // buffer it filled earlier, whose filling time it keeps (a frame's bound then spares a clock
  // reading per frame).
  virtual std::chrono::steady_clock::time_point arrival() const {
    return std::chrono::steady_clock::now();
  }
  // The bytes the source holds already, which the next reads return without waiting (none for a
  // source without a buffer), and their taking as a read would take them.
  virtual std::span<const std::uint8_t> buffered() const { return {}; }
  virtual void consume(std::size_t) {}
};

// A destination that takes whole writes; bytes may wait in a buffer until flush().
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Status write_all(std::span<const std::uint8_t> bytes) = 0;
  virtual Status flush() = 0;
};

struct FrameRead {
  enum class Kind : std::uint8_t { Frame, Eof, Skipped };
  Kind kind = Kind::Eof;
  std::uint8_t code = 0;   // Frame only
  std::size_t length = 0;  // Frame only; the payload is the caller's buffer
  // Frame only: when the frame's first byte came in (its source's arrival()).
  std::chrono::steady_clock::time_point first_byte{};
};

Status write_frame(ByteSink& sink, std::uint8_t code, std::span<const std::uint8_t> payload);
// The same frame, left in the sink's buffer until the next flush.
Status write_frame_unflushed(ByteSink& sink, std::uint8_t code,
                             std::span<const std::uint8_t> payload);

// What bounds a frame once its first byte is in.
struct FrameBounds {
  // The whole frame completes within this, counted from its first byte: a peer that trickles
  // bytes cannot stretch it.
  std::chrono::nanoseconds progress_timeout;
  // The caller's own end (the login's deadline): a frame still incomplete then fails with a
  // Stream error of kind Timeout.
  std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max();
  // Checked at every read inside a frame: once set, the frame is abandoned with a Stream error of
  // kind Disconnected.
  const std::atomic<bool>* shutdown = nullptr;
};

// Reads one frame into `payload` (cleared and sized to the frame; its capacity is reused).
// A timeout before the first byte of a frame is returned at once as the Io error; once a frame
// has begun, `bounds` say how long it may take.
Result<FrameRead> read_frame(ByteSource& source, std::vector<std::uint8_t>& payload,
                             const FrameBounds& bounds);
inline Result<FrameRead> read_frame(ByteSource& source, std::vector<std::uint8_t>& payload,
                                    std::chrono::nanoseconds progress_timeout) {
  return read_frame(source, payload, FrameBounds{progress_timeout});
}

// An Io error that means "nothing arrived within the read timeout".
bool is_read_timeout(const Error& e);

// Whether the source holds the next frame whole, which read_frame then takes without a read.
inline bool holds_whole_frame(const ByteSource& source) {
  const std::span<const std::uint8_t> held = source.buffered();
  return held.size() >= 2 && held.size() >= 2 + std::size_t{held[0]};
}

}  // namespace velqor::strelq
