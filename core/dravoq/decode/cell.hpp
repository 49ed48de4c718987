// Readers that turn one cell of a DataTable row into a typed value, accepting a fixed set of
// cell kinds and refusing the rest with an ExtractError. The per-cell conversions are inline:
// the extraction engine runs them for every cell of every table.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/dravoq/decode/errors.hpp"
#include "core/dravoq/decode/wire.hpp"
#include "core/kovra/types/eastern_clock.hpp"
#include "core/util/civil_date.hpp"

namespace velqor::decode {

template <class T>
using ExtractResult = std::expected<T, ExtractError>;

using Row = std::span<const Cell>;

// Character codes of the option rights as rows carry them; 0 means no right.
inline constexpr std::int32_t kRightCall = 67;  // 'C'
inline constexpr std::int32_t kRightPut = 80;   // 'P'

inline constexpr std::string_view kExpectRight = "Number|Text";
inline constexpr std::string_view kExpectDate = "Number|Timestamp|Text";

// Decimal text of a number: "-" for negatives, no leading zeros or plus sign.
std::string i64_to_text(std::int64_t v);

// A YYYYMMDD number that names a real day of the years 1900..2100.
[[gnu::always_inline]] constexpr bool valid_date_number(std::int64_t n) {
  return civil::is_valid_yyyymmdd(n);
}

// "YYYYMMDD" or "YYYY-M-D" (one- or two-digit month and day) to a YYYYMMDD number.
ExtractResult<std::int32_t> parse_date_text(std::string_view text);

namespace detail {
// Error builders, kept out of line: they only run on the way out of a failing table.
[[gnu::cold]] ExtractError missing_cell(std::size_t column);
[[gnu::cold]] ExtractError type_mismatch(std::size_t column, std::string_view expected,
                                         CellKind observed);
[[gnu::cold]] ExtractError invalid_date_number(std::int64_t n);
[[gnu::cold]] ExtractError numeric_overflow(std::int64_t n);
[[gnu::cold]] ExtractError unknown_right(std::string_view raw);
[[gnu::cold]] ExtractError unknown_right_number(std::int64_t n);
}  // namespace detail

// Date of a Number cell; InvalidDate with its decimal text when it is no valid YYYYMMDD.
inline ExtractResult<std::int32_t> date_from_number(std::int64_t n) {
  if (valid_date_number(n)) return static_cast<std::int32_t>(n);
  return std::unexpected(detail::invalid_date_number(n));
}

// A right cell: 67 or 80, or 0 for Null. Kinds other than Number, Text and Null are a
// TypeMismatch naming `column`.
inline ExtractResult<std::int32_t> right_from_cell(const Cell& c, std::size_t column) {
  switch (c.kind) {
    case CellKind::Text:
      if (c.text() == "C" || c.text() == "CALL") return kRightCall;
      if (c.text() == "P" || c.text() == "PUT") return kRightPut;
      return std::unexpected(detail::unknown_right(c.text()));
    case CellKind::Number:
      if (c.number == kRightCall || c.number == kRightPut) {
        return static_cast<std::int32_t>(c.number);
      }
      return std::unexpected(detail::unknown_right_number(c.number));
    case CellKind::Null:
      return 0;
    default:
      return std::unexpected(detail::type_mismatch(column, kExpectRight, c.kind));
  }
}

// A date cell: Number YYYYMMDD, Text by parse_date_text, Timestamp as its Eastern date, 0 for
// Null.
inline ExtractResult<std::int32_t> date_from_cell(const Cell& c, std::size_t column) {
  switch (c.kind) {
    case CellKind::Number:
      return date_from_number(c.number);
    case CellKind::Text:
      return parse_date_text(c.text());
    case CellKind::Timestamp: {
      auto t = types::eastern_date_and_ms(c.epoch_ms());
      if (!t) return std::unexpected(ExtractError{t.error()});
      return t->date;
    }
    case CellKind::Null:
      return 0;
    default:
      return std::unexpected(detail::type_mismatch(column, kExpectDate, c.kind));
  }
}

// The option right of a row's cell: 67 ("C"), 80 ("P"), or 0 when the cell is Null.
inline ExtractResult<std::int32_t> read_right_cell(Row row, std::size_t column) {
  if (column >= row.size()) return std::unexpected(detail::missing_cell(column));
  return right_from_cell(row[column], column);
}

// The Eastern date of a row's cell as YYYYMMDD, or 0 when the cell is Null.
inline ExtractResult<std::int32_t> read_date_cell(Row row, std::size_t column) {
  if (column >= row.size()) return std::unexpected(detail::missing_cell(column));
  return date_from_cell(row[column], column);
}

// One text of a text column; cells that hold no usable text give nothing. Numbers and prices
// are rendered as decimal text. `requested` names the column in the log events.
std::optional<std::string> read_text_cell(Row row, std::size_t column, std::string_view requested);

}  // namespace velqor::decode
