// The lookup of a value's row in a table of rows in value order (the names of an enum's values,
// say): a value no row is for (one a damaged file gives, one cast from any number) gets the
// table's row for what it does not know, so that no lookup reads past its table, whoever calls it.
#pragma once

#include <cstdint>
#include <iterator>
#include <string_view>
#include <type_traits>
#include <utility>

namespace velqor {

// The row of `value` in `rows`, whose first row is for the value `first` and each next row for
// the next value; `other` for a value outside them.
template <class Rows, class Value, class Row>
constexpr const Row& table_row(const Rows& rows, Value value, const Row& other,
                               std::int64_t first = 0) {
  auto raw = [&] {
    if constexpr (std::is_enum_v<Value>) {
      return std::to_underlying(value);
    } else {
      return value;
    }
  }();
  if (!std::in_range<std::int64_t>(raw)) return other;
  const auto v = static_cast<std::int64_t>(raw);
  if (v < first) return other;
  // The distance from the first, which an int64 need not hold (INT64_MAX from -1), a uint64 does.
  const std::uint64_t at = static_cast<std::uint64_t>(v) - static_cast<std::uint64_t>(first);
  if (at >= std::size(rows)) return other;
  return rows[static_cast<std::size_t>(at)];
}

// The name of `value` in a table of names: `other` for a value it has no name for.
template <class Names, class Value>
constexpr std::string_view table_name(const Names& names, Value value, std::string_view other,
                                      std::int64_t first = 0) {
  return table_row(names, value, other, first);
}

}  // namespace velqor
