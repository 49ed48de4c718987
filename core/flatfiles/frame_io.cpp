/*
 * Moves single frames over a TLS stream, each a fixed-size header followed by an optional payload.
 * Reading and writing both finish a whole frame or fail, and a failure may leave the stream in the
 * middle of one. Connection errors come back as values, while cancellation is thrown.
 */
#include "core/flatfiles/frame_io.hpp"

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/ssl/error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>

namespace velqor::flatfiles {
namespace {

// Delivers the error code as a value, so that cancellation can be told apart before anything is
// thrown.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// A cancelled operation unwinds the coroutine; it is not an error of the connection.
void throw_if_aborted(const std::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw std::system_error(ec);
}

}  // namespace

Error io_error_of(const std::error_code& ec) {
  // A peer that drops the connection without the TLS closing message counts as the same early end
  // as a plain end of file.
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return early_eof();
  // asio reports the operating system's errors in a category of its own.
  if (ec.category() == std::system_category() ||
      ec.category() == asio::error::get_system_category()) {
    return Error::io(ec.value());
  }
  // Codes of other categories, such as TLS errors, are not errno values, so only their text is
  // kept.
  return Error::Io{kIoOther, ec.message()};
}

asio::awaitable<Result<FlatFileFrame>> read_frame(TlsSocket& stream) {
  HeaderBytes raw{};
  {
    auto [ec, n] = co_await asio::async_read(stream, asio::buffer(raw), kTuple);
    // Must precede the general check, which would return the cancellation as an ordinary Io error.
    throw_if_aborted(ec);
    if (ec) co_return std::unexpected(io_error_of(ec));
  }
  const FrameHeader h = decode_header(raw);
  // Checked before the resize, so a refused length allocates nothing; its payload stays unread in
  // the stream.
  if (Status s = check_incoming_length(h.payload_length); !s) {
    co_return std::unexpected(std::move(s.error()));
  }
  FlatFileFrame frame{h.code, h.request_id, {}};
  if (h.payload_length > 0) {
    frame.payload.resize(h.payload_length);
    auto [ec, n] = co_await asio::async_read(stream, asio::buffer(frame.payload), kTuple);
    throw_if_aborted(ec);
    if (ec) co_return std::unexpected(io_error_of(ec));
  }
  co_return frame;
}

asio::awaitable<Status> write_frame(TlsSocket& stream, std::uint16_t code,
                                    std::uint64_t request_id,
                                    std::span<const std::uint8_t> payload) {
  // Built before the first write, so a refused header sends no bytes.
  auto header = outgoing_header(code, request_id, payload.size());
  if (!header) co_return std::unexpected(std::move(header.error()));
  {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(*header), kTuple);
    throw_if_aborted(ec);
    if (ec) co_return std::unexpected(io_error_of(ec));
  }
  if (!payload.empty()) {
    // The payload is not copied: the caller keeps its bytes alive until this coroutine completes.
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(payload.data(), payload.size()),
                                              kTuple);
    throw_if_aborted(ec);
    if (ec) co_return std::unexpected(io_error_of(ec));
  }
  co_return Status{};
}

}  // namespace velqor::flatfiles
