// How the fields of the tick-kind table become Arrow columns. Everything follows from a field's
// type, need and column name in the table:
//   I32, Date -> Int32; I64 -> Int64; F64 -> Float64; Right, Status, Text -> Utf8
//   OptI32                     nullable, null where the presence flag is clear
//   contract tail (Need Exact) nullable: expiration null where 0, strike null where the row's
//                              expiration is 0 (whatever it holds), right null where NUL
//   Right outside the tail     the one-character text, never null, "" where NUL (contract lists)
//   Status                     the day type's name; Text: the row's own text
// A kind whose fields hold a "symbol" column keeps its symbol there; every other kind gets a
// leading non-null "symbol" column from the list's symbols, when it has any.
#pragma once

#include <optional>
#include <string_view>

#include "core/arrow/schema.hpp"
#include "core/dravoq/decode/tick_rows.hpp"

namespace velqor::arrow {

inline constexpr std::string_view kSymbolColumn = "symbol";

enum class ValueRule : std::uint8_t {
  Plain,            // as stored
  Presence,         // null where the OptI32 flag is clear
  NonZero,          // null where 0
  ExpirationGated,  // null where the row's contract expiration is 0
  Right,            // one-character text, null where NUL
  RightOrEmpty,     // one-character text, "" where NUL
  StatusName,       // the calendar day type's name
  Text,             // the row's std::string
};

struct TickColumn {
  std::string_view name;
  DataType type;
  bool nullable;
  ValueRule rule;
};

constexpr TickColumn tick_column(const decode::FieldSpec& f) noexcept {
  using decode::FieldType;
  const bool tail = f.need == decode::Need::Exact;
  switch (f.type) {
    case FieldType::I32:
      return {f.column, DataType::Int32, false, ValueRule::Plain};
    case FieldType::OptI32:
      return {f.column, DataType::Int32, true, ValueRule::Presence};
    case FieldType::I64:
      return {f.column, DataType::Int64, false, ValueRule::Plain};
    case FieldType::F64:
      return tail ? TickColumn{f.column, DataType::Float64, true, ValueRule::ExpirationGated}
                  : TickColumn{f.column, DataType::Float64, false, ValueRule::Plain};
    case FieldType::Date:
      return tail ? TickColumn{f.column, DataType::Int32, true, ValueRule::NonZero}
                  : TickColumn{f.column, DataType::Int32, false, ValueRule::Plain};
    case FieldType::Right:
      return tail ? TickColumn{f.column, DataType::Utf8, true, ValueRule::Right}
                  : TickColumn{f.column, DataType::Utf8, false, ValueRule::RightOrEmpty};
    case FieldType::Text:
      return {f.column, DataType::Utf8, false, ValueRule::Text};
    case FieldType::Status:
      return {f.column, DataType::Utf8, false, ValueRule::StatusName};
  }
  return {f.column, DataType::Int32, false, ValueRule::Plain};
}

// Where the row keeps its contract tail's expiration, which gates the strike; nothing when the
// kind has no tail.
constexpr std::optional<std::size_t> contract_expiration_offset(
    const decode::KindSpec& k) noexcept {
  for (const decode::FieldSpec& f : k.fields) {
    if (f.need == decode::Need::Exact && f.type == decode::FieldType::Date) return f.offset;
  }
  return std::nullopt;
}

constexpr bool symbol_is_field(const decode::KindSpec& k) noexcept {
  for (const decode::FieldSpec& f : k.fields) {
    if (f.column == kSymbolColumn) return true;
  }
  return false;
}

// Every column of the kind, in field order, without a symbol column of the list's.
Schema tick_schema(decode::TickKind kind);

// The schema of a tick class named exactly ("TradeTick", ..., "OptionContract"); nothing for
// any other text. Each call builds a new schema.
std::optional<Schema> tick_arrow_schema(std::string_view class_name);

}  // namespace velqor::arrow
