#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/util/crc32c.hpp"

namespace velqor {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<std::uint8_t> counting(int from, int step) {
  std::vector<std::uint8_t> out;
  for (int i = 0; i < 32; ++i) out.push_back(static_cast<std::uint8_t>(from + step * i));
  return out;
}

// The polynomial's published check value and the test vectors of the iSCSI standard.
TEST(Crc32c, GivesThePublishedValues) {
  const std::pair<std::vector<std::uint8_t>, std::uint32_t> cases[] = {
      {{}, 0x00000000u},
      {bytes_of("a"), 0xC1D04330u},
      {bytes_of("123456789"), 0xE3069283u},
      {std::vector<std::uint8_t>(32, 0x00), 0x8A9136AAu},
      {std::vector<std::uint8_t>(32, 0xFF), 0x62A8AB43u},
      {counting(0, 1), 0x46DD794Eu},
      {counting(31, -1), 0x113FDB5Cu},
  };
  for (const auto& [data, want] : cases) EXPECT_EQ(crc32c(data), want) << data.size();
}

// A CRC taken in pieces, cut anywhere (within the eight bytes a step takes, or across them), is
// the CRC of the whole.
TEST(Crc32c, TakenInPiecesIsTheWholesCrc) {
  std::vector<std::uint8_t> data;
  for (int i = 0; i < 67; ++i) data.push_back(static_cast<std::uint8_t>(i * 37 + 11));
  const std::uint32_t whole = crc32c(data);
  for (std::size_t cut = 0; cut <= data.size(); ++cut) {
    const std::span<const std::uint8_t> all(data);
    EXPECT_EQ(crc32c(all.subspan(cut), crc32c(all.first(cut))), whole) << cut;
  }
  // Every bit of every byte counts.
  for (std::size_t i = 0; i < data.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      std::vector<std::uint8_t> flipped = data;
      flipped[i] ^= static_cast<std::uint8_t>(1u << bit);
      EXPECT_NE(crc32c(flipped), whole) << i << " bit " << bit;
    }
  }
}

}  // namespace
}  // namespace velqor
