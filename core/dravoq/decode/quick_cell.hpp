// The common shapes of the table's values, read straight from the wire. The table reader tries
// them first for every value and falls back to its general reader, which also produces the failure
// texts; the row decoder of the extraction engine uses them alone. Whatever they accept, the
// general reader accepts with the same result.
#pragma once

#include <endian.h>

#include <bit>
#include <cstdint>
#include <cstring>

#include "core/dravoq/decode/wire.hpp"
#include "core/util/text.hpp"

namespace velqor::decode::wire_quick {

using Byte = std::uint8_t;

// Headers and text cells are nearly always ASCII: test eight bytes at a time and fall back to
// the full check at the first byte with the high bit set.
[[gnu::always_inline]] inline bool valid_utf8(const Byte* p, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ULL) break;
  }
  for (; i < n; ++i) {
    if (p[i] & 0x80) {
      return text::is_valid_utf8({reinterpret_cast<const char*>(p + i), n - i});
    }
  }
  return true;
}

// The seven payload bits of each of the eight bytes of `x`, packed together (56 bits).
[[gnu::always_inline]] inline std::uint64_t pack_septets(std::uint64_t x) {
  x &= 0x7F7F7F7F7F7F7F7FULL;
  x = (x & 0x007F007F007F007FULL) | ((x & 0x7F007F007F007F00ULL) >> 1);
  x = (x & 0x00003FFF00003FFFULL) | ((x & 0x3FFF00003FFF0000ULL) >> 2);
  return (x & 0x000000000FFFFFFFULL) | ((x & 0x0FFFFFFF00000000ULL) >> 4);
}

// A varint that must end before `limit`; nullptr when it does not or is malformed.
[[gnu::always_inline]] inline const Byte* quick_varint_bytewise(const Byte* p, const Byte* limit,
                                                                std::uint64_t& v) {
  std::uint64_t r = 0;
  for (unsigned i = 0; i < 10 && p < limit; ++i) {
    const Byte b = *p++;
    r |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if (b < 0x80) {
      if (i == 9 && b >= 2) return nullptr;
      v = r;
      return p;
    }
  }
  return nullptr;
}

// The same, reading eight bytes at once when the buffer (which ends at `end`, at or after
// `limit`) has them: prices with negative values are ten-byte varints, and a byte loop over
// them dominated table decoding.
[[gnu::always_inline]] inline const Byte* quick_varint(const Byte* p, const Byte* limit,
                                                       const Byte* end, std::uint64_t& v) {
  if (p < limit && *p < 0x80) {  // one byte: most codes, sizes and flags
    v = *p;
    return p + 1;
  }
  if (end - p < 10) [[unlikely]]
    return quick_varint_bytewise(p, limit, v);
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  w = le64toh(w);
  const std::uint64_t stops = ~w & 0x8080808080808080ULL;
  if (stops != 0) [[likely]] {
    const unsigned n = static_cast<unsigned>(std::countr_zero(stops) >> 3) + 1;
    if (n > static_cast<std::size_t>(limit - p)) return nullptr;
    v = pack_septets(n == 8 ? w : w & ((std::uint64_t{1} << (8 * n)) - 1));
    return p + n;
  }
  const std::uint64_t low = pack_septets(w);
  const Byte b8 = p[8];
  if (b8 < 0x80) {
    if (limit - p < 9) return nullptr;
    v = low | static_cast<std::uint64_t>(b8) << 56;
    return p + 9;
  }
  const Byte b9 = p[9];
  if (b9 >= 2 || limit - p < 10) return nullptr;  // the tenth byte holds only the top bit
  v = low | static_cast<std::uint64_t>(b8 & 0x7F) << 56 | static_cast<std::uint64_t>(b9) << 63;
  return p + 10;
}

// The shapes nearly every cell has, read straight: one member whose fields come in order and
// fill the value exactly. Anything else (merges, unknown fields, long lengths, malformed
// bytes) returns false and the value is read again from its start the general way, which also
// produces the failure texts.
[[gnu::always_inline]] inline bool quick_cell(const Byte* p, const Byte* limit, const Byte* end,
                                              Cell& c) {
  if (p == limit) {
    c = Cell{};
    return true;
  }
  const Byte tag = *p++;
  std::uint64_t v = 0;
  switch (tag) {
    case 0x10:  // number
      if (quick_varint(p, limit, end, v) != limit) return false;
      c = Cell::of(CellKind::Number, 0, static_cast<std::int64_t>(v));
      return true;
    case 0x28:  // null
      if (quick_varint(p, limit, end, v) != limit) return false;
      c = Cell::of(CellKind::Null, static_cast<std::int32_t>(v), 0);
      return true;
    case 0x0A: {  // text
      if (p == limit) return false;
      const std::size_t n = *p++;
      if (n >= 0x80 || n != static_cast<std::size_t>(limit - p) || !valid_utf8(p, n)) {
        return false;
      }
      c = Cell::of_text({reinterpret_cast<const char*>(p), n});
      return true;
    }
    case 0x1A:    // price {value = 1, type = 2}
    case 0x22: {  // timestamp {epoch_ms = 1, zone = 2}
      if (p == limit) return false;
      const std::size_t n = *p++;
      if (n >= 0x80 || n != static_cast<std::size_t>(limit - p)) return false;
      std::int64_t first = 0;
      std::int32_t second = 0;
      if (p < limit && *p == 0x08) {
        p = quick_varint(p + 1, limit, end, v);
        if (!p) return false;
        first = tag == 0x1A ? static_cast<std::int32_t>(v) : static_cast<std::int64_t>(v);
      }
      if (p < limit && *p == 0x10) {
        p = quick_varint(p + 1, limit, end, v);
        if (!p) return false;
        second = static_cast<std::int32_t>(v);
      }
      if (p != limit) return false;
      c = Cell::of(tag == 0x1A ? CellKind::Price : CellKind::Timestamp, second, first);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace velqor::decode::wire_quick
