#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/util/text.hpp"

namespace velqor::text {
namespace {

TEST(LowerHex, WritesEachByteAsTwoLowerCaseDigitsInOrder) {
  const std::pair<std::vector<std::uint8_t>, std::string> cases[] = {
      {{}, ""},
      {{0x00}, "00"},  // a leading zero digit is kept
      {{0x0f}, "0f"},
      {{0xf0}, "f0"},  // the high nibble comes first
      {{0xff}, "ff"},
      {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}, "0123456789abcdef"},  // every digit
      {{0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10}, "fedcba9876543210"},
      {{0x00, 0x00, 0x0a}, "00000a"},  // zero bytes are not dropped
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(lower_hex(bytes), want) << want;
}

}  // namespace
}  // namespace velqor::text
