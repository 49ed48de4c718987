// CRC-32C (the Castagnoli polynomial, reflected 0x82F63B78, as iSCSI and many storage formats take
// it): the checksum that seals a recording's messages. Table-driven, eight bytes a step, with no
// library of the product's that offers it (zlib's is the other polynomial, and no part of the
// wheel).
#pragma once

#include <cstdint>
#include <span>

namespace velqor {

// The CRC-32C of `bytes`, continuing from `crc`, the CRC of the bytes before them (0 for none):
// crc32c(b, crc32c(a)) is the CRC of a then b.
std::uint32_t crc32c(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0) noexcept;

}  // namespace velqor
