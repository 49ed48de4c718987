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

// Whether a C schema that a consumer made (a request) describes `schema`: a struct ("+s") with
// one child per field, in order, each of the field's name, format and nullability, without
// children or a dictionary of its own. Metadata and the other flags are no part of it. A released
// schema, a missing text, a negative count or a missing child is no match; nothing past what a
// valid C schema holds is read.
bool c_schema_matches(const ArrowSchema& c, const Schema& schema) noexcept;

// The fields as a message shows them: "ms_of_day: int32 not null, price: double", or "no
// columns".
std::string describe_schema(const Schema& schema);
// A consumer's C schema the same way; a type this library does not write is shown by its name
// where it is a common one, else by its format ("format \"+w:4\""), and a root that is no struct
// as "a single <type> array".
std::string describe_schema(const ArrowSchema& c);

}  // namespace velqor::arrow
