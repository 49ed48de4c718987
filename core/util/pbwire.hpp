// Reading the protobuf wire format: varints, keys, lengths, skipped fields, UTF-8 strings and the
// one-byte lengths of the common table layout. Every reader of protobuf bytes in the library
// (responses, the one-pass row reader, status details) reads the wire through these.
//
// A step takes the position to read at and the end of the buffer, and returns the position after
// what it read, or nullptr when the bytes do not hold it (the reason in a Fault where the caller
// reports one). Header-only and free of the rest of the library but text.hpp, so that the fuzz
// target builds it alone.
#pragma once

#include <endian.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/util/name_table.hpp"
#include "core/util/text.hpp"

namespace velqor::pbwire {

using Byte = std::uint8_t;

enum WireType : unsigned {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kThirtyTwoBit = 5,
};

// "Varint", "SixtyFourBit", ...: the names failure texts use, for the wire types 0 to 5
// ("Unknown" for 6 and 7).
constexpr std::string_view wire_type_name(unsigned wire) {
  constexpr std::array<std::string_view, 6> kNames = {
      "Varint", "SixtyFourBit", "LengthDelimited", "StartGroup", "EndGroup", "ThirtyTwoBit"};
  return table_name(kNames, wire, "Unknown");
}

// Why the bytes did not hold what was read.
struct Fault {
  enum Kind : std::uint8_t {
    InvalidVarint,       // empty, longer than ten bytes, or a tenth byte above 1
    InvalidKey,          // a key above 32 bits; `value` is the key
    InvalidWireType,     // wire type 6 or 7; `value` is the wire type
    InvalidTag,          // field number 0
    BufferUnderflow,     // a length or a fixed-size value running past the end
    UnexpectedEndGroup,  // an end-group key that closes no group, or another field's group
    RecursionLimit,      // a field skipped with no nesting budget left
  };
  Kind kind = InvalidVarint;
  std::uint64_t value = 0;
};

struct Key {
  std::uint32_t field = 0;
  unsigned wire = 0;
};

namespace detail {

// A read that returns its value with the position, so that hot callers keep it in registers.
struct Read {
  const Byte* p;
  std::uint64_t v;
};

// The seven payload bits of each of the eight bytes of `x`, packed together (56 bits).
[[gnu::always_inline]] inline std::uint64_t pack_septets(std::uint64_t x) {
  x &= 0x7F7F7F7F7F7F7F7FULL;
  x = (x & 0x007F007F007F007FULL) | ((x & 0x7F007F007F007F00ULL) >> 1);
  x = (x & 0x00003FFF00003FFFULL) | ((x & 0x3FFF00003FFF0000ULL) >> 2);
  return (x & 0x000000000FFFFFFFULL) | ((x & 0x0FFFFFFF00000000ULL) >> 4);
}

// A varint byte by byte, for the last bytes of a buffer.
[[gnu::noinline]] inline Read varint_bytewise(const Byte* p, const Byte* limit) {
  std::uint64_t r = 0;
  for (unsigned i = 0; i < 10 && p < limit; ++i) {
    const Byte b = *p++;
    r |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if (b < 0x80) {
      if (i == 9 && b >= 2) return {nullptr, 0};  // the tenth byte holds only the top bit
      return {p, r};
    }
  }
  return {nullptr, 0};
}

}  // namespace detail

// A varint that must end by `limit`, reading eight bytes at once when the buffer (which ends at
// `end`, at or after `limit`) has them: prices with negative values are ten-byte varints, and a
// byte loop over them dominated table decoding.
[[gnu::always_inline]] inline const Byte* varint(const Byte* p, const Byte* limit, const Byte* end,
                                                 std::uint64_t& v) {
  if (p < limit && *p < 0x80) [[likely]] {  // one byte: most codes, sizes, flags and keys
    v = *p;
    return p + 1;
  }
  if (end - p < 10) [[unlikely]] {
    const detail::Read r = detail::varint_bytewise(p, limit);
    v = r.v;
    return r.p;
  }
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  w = le64toh(w);
  const std::uint64_t stops = ~w & 0x8080808080808080ULL;
  if (stops != 0) [[likely]] {
    const unsigned n = static_cast<unsigned>(std::countr_zero(stops) >> 3) + 1;
    if (n > static_cast<std::size_t>(limit - p)) return nullptr;
    v = detail::pack_septets(n == 8 ? w : w & ((std::uint64_t{1} << (8 * n)) - 1));
    return p + n;
  }
  const std::uint64_t low = detail::pack_septets(w);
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

// A varint that must take exactly the `n` bytes at `p` (1 to 10), with at least 10 bytes of the
// buffer readable from `p`: the same value and the same verdict as varint() reading to a limit
// at p + n, without a branch on the length up to eight bytes. Cells give their length ahead, so
// the hot readers know where each varint ends before they read it.
[[gnu::always_inline]] inline bool exact_varint(const Byte* p, std::size_t n, std::uint64_t& v) {
  if (n - 1 > 9) return false;  // no varint takes no bytes or more than ten
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  w = le64toh(w);
  const std::uint64_t stops = ~w & 0x8080808080808080ULL;
  if (n <= 8) [[likely]] {
    const unsigned bits = static_cast<unsigned>(8 * n);
    const std::uint64_t mask = bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
    // Every byte before the last carries the continuation bit, the last does not.
    if ((stops & mask) != std::uint64_t{0x80} << (bits - 8)) return false;
    v = detail::pack_septets(w & mask);
    return true;
  }
  if (stops != 0) return false;
  const Byte b8 = p[8];
  if (n == 9) {
    if (b8 >= 0x80) return false;
    v = detail::pack_septets(w) | static_cast<std::uint64_t>(b8) << 56;
    return true;
  }
  const Byte b9 = p[9];
  if (b8 < 0x80 || b9 >= 2) return false;  // the tenth byte holds only the top bit
  v = detail::pack_septets(w) | static_cast<std::uint64_t>(b8 & 0x7F) << 56 |
      static_cast<std::uint64_t>(b9) << 63;
  return true;
}

// A varint that must end by the end of the buffer.
[[gnu::always_inline]] inline const Byte* varint(const Byte* p, const Byte* end, std::uint64_t& v) {
  return varint(p, end, end, v);
}

namespace detail {

struct KeyRead {
  const Byte* p;
  Key key;
};

[[gnu::noinline]] inline KeyRead key_slow(const Byte* p, const Byte* end, Fault& fault) {
  std::uint64_t k = 0;
  p = varint(p, end, k);
  if (!p) {
    fault = {Fault::InvalidVarint, 0};
    return {};
  }
  if (k > 0xFFFFFFFFULL) {
    fault = {Fault::InvalidKey, k};
    return {};
  }
  const auto wire = static_cast<unsigned>(k & 7);
  if (wire > kThirtyTwoBit) {
    fault = {Fault::InvalidWireType, wire};
    return {};
  }
  const auto field = static_cast<std::uint32_t>(k >> 3);
  if (field == 0) {
    fault = {Fault::InvalidTag, 0};
    return {};
  }
  return {p, {field, wire}};
}

}  // namespace detail

// A field's key: its number (at least 1) and wire type (0 to 5).
[[gnu::always_inline]] inline const Byte* key(const Byte* p, const Byte* end, Key& k,
                                              Fault& fault) {
  if (p < end && *p < 0x80 && *p >= 8 && (*p & 7) <= kThirtyTwoBit) [[likely]] {
    k = {static_cast<std::uint32_t>(*p >> 3), static_cast<unsigned>(*p & 7)};
    return p + 1;
  }
  const detail::KeyRead r = detail::key_slow(p, end, fault);
  k = r.key;
  return r.p;
}

// A length prefix whose bytes fit in the rest of the buffer.
[[gnu::always_inline]] inline const Byte* length(const Byte* p, const Byte* end, std::size_t& len,
                                                 Fault& fault) {
  std::uint64_t n = 0;
  p = varint(p, end, n);
  if (!p) [[unlikely]] {
    fault = {Fault::InvalidVarint, 0};
    return nullptr;
  }
  if (n > static_cast<std::uint64_t>(end - p)) [[unlikely]] {
    fault = {Fault::BufferUnderflow, 0};
    return nullptr;
  }
  len = static_cast<std::size_t>(n);
  return p;
}

// The value of a field that is not kept, by its wire type. A group is skipped with the fields
// inside it, each nesting level taking one step of `depth`; skipping with no step left fails.
inline const Byte* skip(const Byte* p, const Byte* end, Key k, std::uint32_t depth, Fault& fault) {
  if (depth == 0) {
    fault = {Fault::RecursionLimit, 0};
    return nullptr;
  }
  std::uint64_t len = 0;  // of the bytes after what the switch read
  switch (k.wire) {
    case kVarint:
    case kLengthDelimited: {  // the value itself, or the length of the bytes
      std::uint64_t v = 0;
      p = varint(p, end, v);
      if (!p) {
        fault = {Fault::InvalidVarint, 0};
        return nullptr;
      }
      if (k.wire == kLengthDelimited) len = v;
      break;
    }
    case kSixtyFourBit:
      len = 8;
      break;
    case kThirtyTwoBit:
      len = 4;
      break;
    case kStartGroup:
      for (;;) {
        Key inner;
        p = key(p, end, inner, fault);
        if (!p) return nullptr;
        if (inner.wire == kEndGroup) {
          if (inner.field != k.field) {
            fault = {Fault::UnexpectedEndGroup, 0};
            return nullptr;
          }
          break;
        }
        p = skip(p, end, inner, depth - 1, fault);
        if (!p) return nullptr;
      }
      break;
    default:  // an end group that closes nothing
      fault = {Fault::UnexpectedEndGroup, 0};
      return nullptr;
  }
  if (len > static_cast<std::uint64_t>(end - p)) {
    fault = {Fault::BufferUnderflow, 0};
    return nullptr;
  }
  return p + len;
}

// The bytes of a string field, which must be UTF-8. Headers and texts are nearly always ASCII:
// eight bytes are tested at a time, and the full check starts at the first byte with the high
// bit set.
[[gnu::always_inline]] inline bool valid_string(const Byte* p, std::size_t n) {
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

// Servers write tables whose fields have one-byte keys and whose values are encoded in fewer
// than 128 bytes; the one-pass readers take exactly that and leave everything else to the
// general reader.

// A one-byte length whose body ends exactly at `limit`: the body's start, or nullptr.
[[gnu::always_inline]] inline const Byte* short_body(const Byte* p, const Byte* limit) {
  if (p == limit || *p >= 0x80 || *p != static_cast<std::size_t>(limit - p - 1)) return nullptr;
  return p + 1;
}

}  // namespace velqor::pbwire
