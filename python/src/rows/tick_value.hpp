// The value of a tick row object: the fields as the Python attributes show them, one member per
// field of the tick-kind table in constructor order. Numbers keep the row's widths; the contract
// tail carries its own presence (optional expiration and strike, optional right text), and the
// texts (`right`, a calendar day's `status`, a contract's `symbol`) are held as given, so a
// constructor stores any text and only a typed list's constructor checks it.
//
// Conversions to and from the core rows (tick_value.cpp) walk the field descriptors below; no
// code is written per class.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/dravoq/decode/tick_rows.hpp"

namespace velqor::py {

namespace detail {
template <decode::FieldType T, decode::Need N>
struct ValueCpp {
  using type = decode::field_cpp_t<T>;
};
// The contract tail: each field present or absent on its own.
template <>
struct ValueCpp<decode::FieldType::Date, decode::Need::Exact> {
  using type = std::optional<std::int32_t>;
};
template <>
struct ValueCpp<decode::FieldType::F64, decode::Need::Exact> {
  using type = std::optional<double>;
};
template <>
struct ValueCpp<decode::FieldType::Right, decode::Need::Exact> {
  using type = std::optional<std::string>;
};
// A contract's own right and a calendar day's status are texts.
template <decode::Need N>
struct ValueCpp<decode::FieldType::Right, N> {
  using type = std::string;
};
template <decode::Need N>
struct ValueCpp<decode::FieldType::Status, N> {
  using type = std::string;
};
}  // namespace detail

template <decode::FieldType T, decode::Need N>
using value_cpp_t = typename detail::ValueCpp<T, N>::type;

// How one field is held in a row object.
enum class ValueKind : std::uint8_t {
  I32,      // int32_t
  OptI32,   // decode::OptI32
  I64,      // int64_t
  F64,      // double
  OptDate,  // optional<int32_t>: the contract tail's expiration
  OptF64,   // optional<double>: the contract tail's strike
  OptText,  // optional<string>: the contract tail's right
  Text,     // string: a contract's symbol and right, a calendar day's status
};

constexpr ValueKind value_kind(decode::FieldType t, decode::Need n) {
  using decode::FieldType;
  const bool tail = n == decode::Need::Exact;
  switch (t) {
    case FieldType::I32:
    case FieldType::Date:
      return tail ? ValueKind::OptDate : ValueKind::I32;
    case FieldType::OptI32:
      return ValueKind::OptI32;
    case FieldType::I64:
      return ValueKind::I64;
    case FieldType::F64:
      return tail ? ValueKind::OptF64 : ValueKind::F64;
    case FieldType::Right:
      return tail ? ValueKind::OptText : ValueKind::Text;
    case FieldType::Text:
    case FieldType::Status:
      return ValueKind::Text;
  }
  return ValueKind::I32;
}

template <class R>
struct TickValue;
template <class R>
struct TickValueLayout;

#define VELQOR_VALUE_MEMBER(member, type, wire, column, need, fill) \
  value_cpp_t<decode::FieldType::type, decode::Need::need> member;
#define VELQOR_VALUE_OFFSET(member, type, wire, column, need, fill) \
  static_cast<std::uint16_t>(offsetof(Self, member)),
#define VELQOR_VALUE_STRUCT(Kind, RowT, name, FIELDS, engine, row_bytes)      \
  template <>                                                                 \
  struct TickValue<decode::RowT> {                                            \
    FIELDS(VELQOR_VALUE_MEMBER)                                               \
  };                                                                          \
  template <>                                                                 \
  struct TickValueLayout<decode::RowT> {                                      \
    using Self = TickValue<decode::RowT>;                                     \
    static constexpr std::uint16_t offsets[] = {FIELDS(VELQOR_VALUE_OFFSET)}; \
  };
VELQOR_TICK_KINDS(VELQOR_VALUE_STRUCT)
#undef VELQOR_VALUE_STRUCT
#undef VELQOR_VALUE_OFFSET
#undef VELQOR_VALUE_MEMBER

// One field of a kind: its row of the tick-kind table and where a row object holds it.
struct ValueField {
  std::string_view name;  // member, Python keyword and attribute
  std::string_view column;
  decode::FieldType type;
  decode::Need need;
  ValueKind kind;
  std::uint16_t row_offset;    // in the core row
  std::uint16_t value_offset;  // in the row object's value
  bool contract_tail() const { return need == decode::Need::Exact; }
};

template <class R>
struct ValueFields {
  static constexpr std::size_t count = std::size(decode::RowTraits<R>::fields);
  static constexpr std::array<ValueField, count> fields = [] {
    std::array<ValueField, count> out{};
    for (std::size_t i = 0; i < count; ++i) {
      const decode::FieldSpec& f = decode::RowTraits<R>::fields[i];
      out[i] = ValueField{f.name,
                          f.column,
                          f.type,
                          f.need,
                          value_kind(f.type, f.need),
                          f.offset,
                          TickValueLayout<R>::offsets[i]};
    }
    return out;
  }();
};

// Everything the generic code needs to know of one kind, by value.
struct KindValues {
  decode::TickKind kind;
  std::string_view class_name;
  std::span<const ValueField> fields;
};

template <class R>
constexpr KindValues kind_values() {
  return {decode::RowTraits<R>::kind, decode::RowTraits<R>::row_type, ValueFields<R>::fields};
}

// The rows of every kind, in TickKind order: row_at<I> is the row type of kind I.
template <std::size_t I>
using row_at = typename std::variant_alternative_t<I, decode::AnyRows>::value_type;

// A field of a row object, by descriptor.
template <class T>
T& member(void* value, const ValueField& f) {
  return *reinterpret_cast<T*>(static_cast<std::byte*>(value) + f.value_offset);
}
template <class T>
const T& member(const void* value, const ValueField& f) {
  return *reinterpret_cast<const T*>(static_cast<const std::byte*>(value) + f.value_offset);
}

}  // namespace velqor::py
