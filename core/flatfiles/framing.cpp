/*
 * Converts frame headers to and from wire bytes by shifting, so the host's byte order does not
 * matter, and keeps the length limits in functions of their own, since the codec pair accepts any
 * value.
 */
#include "core/flatfiles/framing.hpp"

#include <fmt/format.h>

#include <limits>

namespace velqor::flatfiles {

HeaderBytes encode_header(const FrameHeader& h) noexcept {
  HeaderBytes b{};
  // Highest byte first: a length of 258 becomes 0, 0, 1, 2.
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(h.payload_length >> (24 - 8 * i));
  b[4] = static_cast<std::uint8_t>(h.code >> 8);
  b[5] = static_cast<std::uint8_t>(h.code);
  for (int i = 0; i < 8; ++i) b[6 + i] = static_cast<std::uint8_t>(h.request_id >> (56 - 8 * i));
  return b;
}

FrameHeader decode_header(const HeaderBytes& b) noexcept {
  FrameHeader h;
  // Builds on the field's zero default, each byte pushing the earlier ones up by eight bits.
  for (int i = 0; i < 4; ++i) h.payload_length = (h.payload_length << 8) | b[i];
  h.code = static_cast<std::uint16_t>((b[4] << 8) | b[5]);
  for (int i = 0; i < 8; ++i) h.request_id = (h.request_id << 8) | b[6 + i];
  return h;
}

Result<HeaderBytes> outgoing_header(std::uint16_t code, std::uint64_t request_id,
                                    std::size_t payload_size) {
  // Comes before the narrowing cast, which would turn a size of 4294967296 into a declared length
  // of 0.
  if (payload_size > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(
        Error::internal(fmt::format("flatfiles: payload {} bytes exceeds u32", payload_size)));
  }
  return encode_header({static_cast<std::uint32_t>(payload_size), code, request_id});
}

Status check_incoming_length(std::uint32_t payload_length) {
  if (payload_length > kMaxServerPayload) {
    return std::unexpected(Error::internal(fmt::format(
        "flatfiles: server frame size {} exceeds {}", payload_length, kMaxServerPayload)));
  }
  return {};
}

Error early_eof() { return Error::Io{kIoUnexpectedEof, "early eof"}; }

}  // namespace velqor::flatfiles
