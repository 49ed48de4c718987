// Row types and their field descriptions, generated from the tick-kind table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/dravoq/decode/row_buffer.hpp"
#include "core/dravoq/decode/tick_kind.hpp"
#include "core/dravoq/decode/tick_table.hpp"

namespace velqor::decode {

// A signed 32-bit value and a presence flag; the exchange and condition codes are optional.
struct OptI32 {
  std::int32_t value;
  bool present;

  static constexpr OptI32 of(std::int32_t v) { return {v, true}; }
  static constexpr OptI32 absent() { return {0, false}; }
  friend constexpr bool operator==(const OptI32&, const OptI32&) = default;
};

// The kind of a market day, with the texts that name it on the wire and in Python.
enum class CalendarStatus : std::int32_t { Open = 0, EarlyClose = 1, FullClose = 2, Weekend = 3 };
inline constexpr std::array<std::string_view, 4> kCalendarStatusTexts = {"open", "early_close",
                                                                         "full_close", "weekend"};

enum class FieldType : std::uint8_t { I32, OptI32, I64, F64, Date, Right, Text, Status };
enum class Need : std::uint8_t { Required, Optional, Exact };
enum class Fill : std::uint8_t {
  F64,
  I32,
  OptI32,
  I64,
  Date,
  DateNumberText,
  Right,
  LooseI32,
  LooseOptI32,
  LooseI64,
  LooseDate,
  Custom,
};
enum class Engine : std::uint8_t { Generic, OptionContract, Calendar };

namespace detail {
template <FieldType T>
struct FieldCpp;
template <>
struct FieldCpp<FieldType::I32> {
  using type = std::int32_t;
};
template <>
struct FieldCpp<FieldType::OptI32> {
  using type = OptI32;
};
template <>
struct FieldCpp<FieldType::I64> {
  using type = std::int64_t;
};
template <>
struct FieldCpp<FieldType::F64> {
  using type = double;
};
template <>
struct FieldCpp<FieldType::Date> {
  using type = std::int32_t;
};
template <>
struct FieldCpp<FieldType::Right> {
  using type = std::int32_t;
};
template <>
struct FieldCpp<FieldType::Text> {
  using type = std::string;
};
template <>
struct FieldCpp<FieldType::Status> {
  using type = CalendarStatus;
};
}  // namespace detail

template <FieldType T>
using field_cpp_t = typename detail::FieldCpp<T>::type;

// One field of a row, as the tick-kind table describes it. The Arrow type of a field follows
// from its FieldType.
struct FieldSpec {
  std::string_view name;    // member and Python keyword
  std::string_view wire;    // header looked up in a table
  std::string_view column;  // name in a ColumnSet
  FieldType type;
  Need need;
  Fill fill;
  std::uint16_t offset;  // byte offset in the row
};

// Rows are plain records, one or more whole cache lines each.
#define VELQOR_ROW_MEMBER(member, type, wire, column, need, fill) \
  field_cpp_t<FieldType::type> member;
#define VELQOR_ROW_STRUCT(Kind, RowT, name, FIELDS, engine, row_bytes) \
  struct alignas(64) RowT {                                            \
    FIELDS(VELQOR_ROW_MEMBER)                                          \
    friend bool operator==(const RowT&, const RowT&) = default;        \
  };
VELQOR_TICK_KINDS(VELQOR_ROW_STRUCT)
#undef VELQOR_ROW_STRUCT
#undef VELQOR_ROW_MEMBER

// The rows of one table: one contiguous allocation, every row on a 64-byte boundary. Plain rows
// live in a RowBuffer; rows that own text (contract lists) in a vector.
template <class R>
using TickVec =
    std::conditional_t<std::is_trivially_copyable_v<R>, RowBuffer<R>, std::vector<R>>;

template <class R>
struct RowTraits;

#define VELQOR_FIELD_SPEC(member, type, wire, column, need, fill) \
  FieldSpec{#member,                                              \
            wire,                                                 \
            column,                                               \
            FieldType::type,                                      \
            Need::need,                                           \
            Fill::fill,                                           \
            static_cast<std::uint16_t>(offsetof(Self, member))},
#define VELQOR_ROW_TRAITS(Kind, RowT, name_, FIELDS, engine_, row_bytes_) \
  template <>                                                             \
  struct RowTraits<RowT> {                                                \
    using Self = RowT;                                                    \
    static constexpr TickKind kind = TickKind::Kind;                      \
    static constexpr std::string_view name = name_;                       \
    static constexpr std::string_view row_type = #RowT;                   \
    static constexpr Engine engine = Engine::engine_;                     \
    static constexpr std::uint16_t estimated_row_bytes = row_bytes_;      \
    static constexpr FieldSpec fields[] = {FIELDS(VELQOR_FIELD_SPEC)};    \
  };
VELQOR_TICK_KINDS(VELQOR_ROW_TRAITS)
#undef VELQOR_ROW_TRAITS
#undef VELQOR_FIELD_SPEC

// The table's row for one field of a row type, by member name; a name that is not a member
// fails the constant evaluation.
template <class R>
consteval const FieldSpec& field_spec(std::string_view member) {
  for (const FieldSpec& f : RowTraits<R>::fields) {
    if (f.name == member) return f;
  }
  throw "no such field";
}

struct KindSpec {
  TickKind kind;
  std::string_view name;      // "trade", "greeks_eod", ...
  std::string_view row_type;  // "TradeTick", ...
  Engine engine;
  std::span<const FieldSpec> fields;
  std::size_t row_size;
  // What a row counts for in the large-response estimate, fixed per kind.
  std::uint16_t estimated_row_bytes;
  // The last three fields are the exact-name contract columns; only these kinds list
  // expiration, strike and right among their columns.
  bool contract_tail;
};

namespace detail {
constexpr bool has_exact(std::span<const FieldSpec> fields) {
  for (const FieldSpec& f : fields) {
    if (f.need == Need::Exact) return true;
  }
  return false;
}
}  // namespace detail

#define VELQOR_KIND_SPEC(Kind, RowT, name_, FIELDS, engine_, row_bytes_) \
  KindSpec{TickKind::Kind,                                               \
           RowTraits<RowT>::name,                                        \
           RowTraits<RowT>::row_type,                                    \
           RowTraits<RowT>::engine,                                      \
           RowTraits<RowT>::fields,                                      \
           sizeof(RowT),                                                 \
           RowTraits<RowT>::estimated_row_bytes,                         \
           detail::has_exact(RowTraits<RowT>::fields)},
inline constexpr std::array<KindSpec, kTickKindCount> kKindSpecs = {
    {VELQOR_TICK_KINDS(VELQOR_KIND_SPEC)}};
#undef VELQOR_KIND_SPEC

constexpr const KindSpec& kind_spec(TickKind k) { return kKindSpecs[static_cast<std::size_t>(k)]; }

namespace detail {
constexpr bool kinds_in_enum_order() {
  for (std::size_t i = 0; i < kKindSpecs.size(); ++i) {
    const KindSpec& k = kKindSpecs[i];
    if (static_cast<std::size_t>(k.kind) != i || k.row_type != tick_class_name(k.kind))
      return false;
  }
  return true;
}
static_assert(kinds_in_enum_order(), "tick-kind table out of TickKind order");
}  // namespace detail

namespace detail {
struct RowsBegin;
template <class... R>
struct RowsVariantOf;
template <class... R>
struct RowsVariantOf<RowsBegin, R...> {
  using type = std::variant<TickVec<R>...>;
};
}  // namespace detail

// The rows of any kind; the alternative's index is the TickKind.
#define VELQOR_ROW_TYPE(Kind, RowT, name, FIELDS, engine, row_bytes) , RowT
using AnyRows = detail::RowsVariantOf<detail::RowsBegin VELQOR_TICK_KINDS(VELQOR_ROW_TYPE)>::type;
#undef VELQOR_ROW_TYPE

// The row type of a kind: row_t<TickKind::Trade> is TradeTick.
template <TickKind K>
using row_t = typename std::variant_alternative_t<static_cast<std::size_t>(K), AnyRows>::value_type;

}  // namespace velqor::decode
