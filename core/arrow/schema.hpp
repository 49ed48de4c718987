// The schema of a record batch: named, typed fields without metadata, and its export as a C
// schema of a struct type whose children are the fields.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/arrow/batch_error.hpp"
#include "core/arrow/c_abi.hpp"

namespace velqor::arrow {

// The column types of tick data (dates and times of day stay Int32), and UInt64 for the
// streamed rows' receive times.
enum class DataType : std::uint8_t { Int32, Int64, Float64, Utf8, UInt64 };

// The C format string of a type: "i", "l", "g", "u" or "L".
std::string_view format_of(DataType type) noexcept;

// The name pyarrow gives the type of a C format string ("int32" for "i", "string" for "u"; also
// the large string's and the string view's), or empty for a format of none of those.
std::string_view format_type_name(std::string_view format) noexcept;

struct Field {
  std::string name;
  DataType type;
  bool nullable;
  friend bool operator==(const Field&, const Field&) = default;
};

struct Schema {
  std::vector<Field> fields;
  friend bool operator==(const Schema&, const Schema&) = default;
};

// A new C schema (format "+s", no name, no metadata) with one child per field; `out` owns
// copies of every text, so it outlives `schema`. Fails only when memory runs out, leaving `out`
// released.
BatchResult<void> export_schema(const Schema& schema, ArrowSchema* out) noexcept;

}  // namespace velqor::arrow
