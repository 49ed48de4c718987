// The common shapes of the table's values, read straight from the wire. The table reader tries
// them first for every value and falls back to its general reader, which also produces the failure
// texts; the one-pass row reader of the extraction engine uses them alone. Whatever they accept,
// the general reader accepts with the same result.
#pragma once

#include <cstdint>

#include "core/dravoq/decode/wire.hpp"
#include "core/util/pbwire.hpp"

namespace velqor::decode {

// The shapes nearly every cell has, read straight: one member whose fields come in order and
// fill the value exactly. Anything else (merges, unknown fields, long lengths, malformed
// bytes) returns false and the value is read again from its start the general way, which also
// produces the failure texts.
[[gnu::always_inline]] inline bool quick_cell(const pbwire::Byte* p, const pbwire::Byte* limit,
                                              const pbwire::Byte* end, Cell& c) {
  if (p == limit) {
    c = Cell{};
    return true;
  }
  const pbwire::Byte tag = *p++;
  std::uint64_t v = 0;
  switch (tag) {
    case 0x10:  // number
      if (pbwire::varint(p, limit, end, v) != limit) return false;
      c = Cell::of(CellKind::Number, 0, static_cast<std::int64_t>(v));
      return true;
    case 0x28:  // null
      if (pbwire::varint(p, limit, end, v) != limit) return false;
      c = Cell::of(CellKind::Null, static_cast<std::int32_t>(v), 0);
      return true;
    case 0x0A: {  // text
      p = pbwire::short_body(p, limit);
      if (!p) return false;
      const auto n = static_cast<std::size_t>(limit - p);
      if (!pbwire::valid_string(p, n)) return false;
      c = Cell::of_text({reinterpret_cast<const char*>(p), n});
      return true;
    }
    case 0x1A:    // price {value = 1, type = 2}
    case 0x22: {  // timestamp {epoch_ms = 1, zone = 2}
      p = pbwire::short_body(p, limit);
      if (!p) return false;
      std::int64_t first = 0;
      std::int32_t second = 0;
      if (p < limit && *p == 0x08) {
        p = pbwire::varint(p + 1, limit, end, v);
        if (!p) return false;
        first = tag == 0x1A ? static_cast<std::int32_t>(v) : static_cast<std::int64_t>(v);
      }
      if (p < limit && *p == 0x10) {
        p = pbwire::varint(p + 1, limit, end, v);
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

// quick_cell, faster for the two shapes that make up most tables: Number cells and Price cells
// of the common layout (value, then a one-byte type). Their varints' lengths follow from the
// cell's own length, so they are read without a branch per byte or per varint length. Whatever
// that shortcut does not take for certain goes to quick_cell, so the result is quick_cell's for
// any bytes.
[[gnu::always_inline]] inline bool quick_cell_fast(const pbwire::Byte* p, const pbwire::Byte* limit,
                                                   const pbwire::Byte* end, Cell& c) {
  const auto n = static_cast<std::size_t>(limit - p);
  std::uint64_t v = 0;
  // exact_varint reads ten bytes at most, at most three bytes into the cell.
  if (end - p >= 16) [[likely]] {
    if (n >= 2 && p[0] == 0x10) {  // number
      if (pbwire::exact_varint(p + 1, n - 1, v)) [[likely]] {
        c = Cell::of(CellKind::Number, 0, static_cast<std::int64_t>(v));
        return true;
      }
    } else if (n >= 6 && p[0] == 0x1A && p[1] == n - 2 && p[2] == 0x08 && limit[-2] == 0x10 &&
               limit[-1] < 0x80) {  // price: 1A len 08 value... 10 type
      if (pbwire::exact_varint(p + 3, n - 5, v)) [[likely]] {
        c = Cell::of(CellKind::Price, limit[-1], static_cast<std::int32_t>(v));
        return true;
      }
    }
  }
  return quick_cell(p, limit, end, c);
}

}  // namespace velqor::decode
