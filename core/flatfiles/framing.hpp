// Frames of the flat-file socket protocol, both directions: a 14-byte big-endian header (payload
// length u32, message code u16, request id u64) and the payload. This header holds the pure
// codec; the socket operations are in frame_io.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error/error.hpp"

namespace velqor::flatfiles {

inline constexpr std::size_t kFrameHeaderSize = 14;
// The largest payload a server frame may declare (64 MiB); one more is refused unread.
inline constexpr std::uint32_t kMaxServerPayload = 0x4000000;
// Every login frame of the client carries this id (-1 when read as signed).
inline constexpr std::uint64_t kLoginRequestId = ~std::uint64_t{0};

// Message codes the client sends or accepts.
namespace code {
inline constexpr std::uint16_t kCredentials = 0;
inline constexpr std::uint16_t kSessionToken = 1;
inline constexpr std::uint16_t kMetadata = 3;
inline constexpr std::uint16_t kConnected = 4;
inline constexpr std::uint16_t kClientInfo = 5;
inline constexpr std::uint16_t kKeepAlive = 100;
inline constexpr std::uint16_t kRejected = 101;
inline constexpr std::uint16_t kDisconnected = 102;
inline constexpr std::uint16_t kFlatFile = 217;
inline constexpr std::uint16_t kFlatFileEnd = 218;
}  // namespace code

struct FlatFileFrame {
  std::uint16_t code = 0;
  std::uint64_t request_id = 0;
  std::vector<std::uint8_t> payload;
};

struct FrameHeader {
  std::uint32_t payload_length = 0;
  std::uint16_t code = 0;
  std::uint64_t request_id = 0;
};

using HeaderBytes = std::array<std::uint8_t, kFrameHeaderSize>;

HeaderBytes encode_header(const FrameHeader& header) noexcept;
FrameHeader decode_header(const HeaderBytes& bytes) noexcept;

// The header of a frame to send: fails (Internal) when the payload does not fit a u32 length.
Result<HeaderBytes> outgoing_header(std::uint16_t code, std::uint64_t request_id,
                                    std::size_t payload_size);
// Refuses (Internal) a server frame longer than kMaxServerPayload before anything is read.
Status check_incoming_length(std::uint32_t payload_length);

// The error of a stream that ended before a whole frame was in: Io, unexpected end of file,
// "early eof".
Error early_eof();

}  // namespace velqor::flatfiles
