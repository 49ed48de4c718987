// The shortcut reader of Number and Price cells against the cell reader it stands in front of:
// for every varint length, malformed varints, other layouts and random bytes, both give the same
// verdict and the same cell, far from the end of the buffer and in its last bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/dravoq/decode/quick_cell.hpp"
#include "tests/cpp/wire_reader/encode.hpp"

namespace velqor::decode {
namespace {

using namespace test;  // NOLINT

// Cell bodies (what follows a value's key and length).
std::vector<Bytes> cell_bodies() {
  std::vector<Bytes> out;
  const Bytes ff(8, '\xFF');
  std::vector<Bytes> varints;
  for (unsigned bits = 0; bits <= 64; bits += 7) {  // every length from one to ten bytes
    const std::uint64_t v = bits == 64 ? ~0ULL : (1ULL << bits) - 1;
    varints.push_back(varint(v));
    varints.push_back(varint(v + 1));
  }
  for (const Bytes& bad : {Bytes("\x80\x00", 2), ff + "\xFF\x02", ff + "\xFF\x81\x01", ff + "\x7F",
                           Bytes("\x80"), Bytes("\x05\x05"), ff + ff}) {
    varints.push_back(bad);
  }
  varints.push_back(varint(static_cast<std::uint64_t>(std::int64_t{-150})));
  for (const Bytes& v : varints) {
    out.push_back(key(2, 0) + v);                                       // number
    out.push_back(ld(3, key(1, 0) + v + vint(2, 8)));                   // price, value then type
    out.push_back(ld(3, key(1, 0) + v));                                // price without type
    out.push_back(ld(3, vint(2, 8) + key(1, 0) + v));                   // type first
    out.push_back(ld(3, key(1, 0) + v + key(2, 0) + v));                // a long type
    out.push_back(ld(4, key(1, 0) + v + vint(2, 3)));                   // timestamp
    out.push_back(ld(3, key(1, 0) + v + vint(2, 8)).substr(0, 4 + v.size()));  // cut short
  }
  for (const Bytes& b : {Bytes(), key(2, 0), ld(3, ""), ld(3, vint(2, 8)), vint(5, 0),
                         txt("SPY"), txt("\xc3"), ld(3, key(1, 0) + "\x05" + vint(2, 8) + "x")}) {
    out.push_back(b);
  }
  // Random bytes, half of them led by the number or price tag.
  std::mt19937 rng(16);
  for (int i = 0; i < 20000; ++i) {
    Bytes b(rng() % 16, '\0');
    for (char& ch : b) ch = static_cast<char>(rng() % 4 == 0 ? 0x80 | rng() % 4 : rng());
    if (!b.empty() && i % 2) b[0] = i % 4 == 1 ? '\x10' : '\x1A';
    if (b.size() > 1 && i % 4 == 3) b[1] = static_cast<char>(b.size() - 2);
    out.push_back(b);
  }
  return out;
}

// A varint of a given length: the verdict and value of reading it to a limit that far on, for
// every length from none to eleven bytes, whatever the bytes say.
TEST(QuickCellFast, ExactVarintAgreesWithReadingToALimit) {
  std::vector<Bytes> encodings = {Bytes(10, '\xFF'), Bytes(12, '\x80'), Bytes(2, '\0')};
  for (unsigned bits = 0; bits <= 64; bits += 7) {
    encodings.push_back(varint(bits == 64 ? ~0ULL : (1ULL << bits) - 1));
  }
  for (const Bytes& e : encodings) {
    const Bytes buffer = e + Bytes(16, '\x81');
    const auto* p = reinterpret_cast<const std::uint8_t*>(buffer.data());
    for (std::size_t n = 0; n <= 11; ++n) {
      SCOPED_TRACE(testing::PrintToString(e) + " in " + std::to_string(n) + " bytes");
      std::uint64_t want = 0, got = 0;
      const bool ok = pbwire::varint(p, p + n, p + buffer.size(), want) == p + n;
      ASSERT_EQ(pbwire::exact_varint(p, n, got), ok);
      if (ok) {
        EXPECT_EQ(got, want);
      }
    }
  }
}

TEST(QuickCellFast, SameVerdictAndCellAsQuickCell) {
  for (const Bytes& body : cell_bodies()) {
    for (const std::size_t padding : {std::size_t{0}, std::size_t{5}, std::size_t{32}}) {
      const Bytes buffer = body + Bytes(padding, '\x80');
      const auto* p = reinterpret_cast<const std::uint8_t*>(buffer.data());
      const auto* limit = p + body.size();
      const auto* end = p + buffer.size();
      Cell want, got;
      const bool ok = quick_cell(p, limit, end, want);
      ASSERT_EQ(quick_cell_fast(p, limit, end, got), ok) << testing::PrintToString(body);
      if (ok) {
        EXPECT_EQ(got.kind, want.kind);
        EXPECT_EQ(got.aux, want.aux);
        EXPECT_EQ(got.number, want.number) << testing::PrintToString(body);
      }
    }
  }
}

}  // namespace
}  // namespace velqor::decode
