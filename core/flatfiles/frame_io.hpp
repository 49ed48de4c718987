// Reading and writing whole frames on a flat-file connection (TLS over TCP). Includes asio: only
// for .cpp files. A connection carries one read and one write at a time; an abandoned operation
// leaves the stream off a frame boundary, and such a connection is closed, never reused.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>

#include <span>
#include <system_error>

#include "core/error/error.hpp"
#include "core/flatfiles/framing.hpp"

namespace velqor::flatfiles {

using TlsSocket = asio::ssl::stream<asio::ip::tcp::socket>;

// One whole frame; "early eof" when the stream ends before it is in, Internal for a declared
// length above 64 MiB (nothing of the payload read).
asio::awaitable<Result<FlatFileFrame>> read_frame(TlsSocket& stream);
// The header, then the payload, both written out before it completes.
asio::awaitable<Status> write_frame(TlsSocket& stream, std::uint16_t code,
                                    std::uint64_t request_id, std::span<const std::uint8_t> payload);

// An asio failure as the core's Io error: the errno of a system error, "early eof" for the end
// of the stream (with or without the TLS close alert), the library's text otherwise.
Error io_error_of(const std::error_code& ec);

}  // namespace velqor::flatfiles
