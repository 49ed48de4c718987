// Hand-built DataTables for the extraction tests.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/dravoq/decode/extract.hpp"
#include "core/dravoq/decode/tick_rows.hpp"
#include "core/dravoq/decode/wire.hpp"

namespace velqor::decode::testing {

// A cell as a test writes it; text cells keep their text until the table owns it.
struct V {
  Cell cell;
  // Set for text cells alone; its presence is what tells make_table to replace the placeholder in
  // cell.
  std::optional<std::string> text;
};

inline V num(std::int64_t v) { return {Cell::of(CellKind::Number, 0, v), {}}; }
// Takes the value first, whereas Cell::of wants the type before the value.
inline V price(std::int32_t value, std::int32_t type) {
  return {Cell::of(CellKind::Price, type, value), {}};
}
inline V ts(std::int64_t epoch_ms) { return {Cell::of(CellKind::Timestamp, 0, epoch_ms), {}}; }
inline V null() { return {Cell::of(CellKind::Null, 0, 0), {}}; }
// A default-constructed cell, kept apart from null(), which sets the Null kind explicitly.
inline V unset() { return {Cell{}, {}}; }
inline V text(std::string s) { return {Cell::of(CellKind::Text, 0, 0), std::move(s)}; }

// Headers go in before rows, and cells are pushed between begin_row and end_row. Row length is not
// compared with the header count here, so a test can build short or long rows.
inline DataTable make_table(const std::vector<std::string>& headers,
                            const std::vector<std::vector<V>>& rows) {
  DataTable t;
  for (const auto& h : headers) t.add_header(t.own(h));
  for (const auto& row : rows) {
    t.begin_row();
    for (const V& v : row) {
      Cell c = v.cell;
      // The text is handed to the table first and the cell is then made from what own returns, not
      // from the caller's V.
      if (v.text) c = Cell::of_text(t.own(*v.text));
      t.push_cell(c);
    }
    t.end_row();
  }
  return t;
}

// n copies of one row.
inline std::vector<std::vector<V>> repeat(std::size_t n, const std::vector<V>& row) {
  return std::vector<std::vector<V>>(n, row);
}

// A field of a row as text: numbers in decimal, absent optionals as "None".
inline std::string field_text(const AnyRows& rows, std::size_t row, std::string_view field) {
  // The visitor is instantiated for each row type in the variant and finds the field by name in
  // that type's RowTraits.
  return std::visit(
      [&](const auto& vec) -> std::string {
        using R = typename std::decay_t<decltype(vec)>::value_type;
        for (const FieldSpec& f : RowTraits<R>::fields) {
          if (f.name != field) continue;
          // Offsets count bytes from the start of the row object, hence the byte pointer. A row
          // index past the end throws from at().
          const auto* p = reinterpret_cast<const std::byte*>(&vec.at(row)) + f.offset;
          switch (f.type) {
            // These four kinds are all read as a 32-bit integer, so a date prints like 20240102
            // and a right prints as its number.
            case FieldType::I32:
            case FieldType::Date:
            case FieldType::Right:
            case FieldType::Status:
              return fmt::format("{}", *reinterpret_cast<const std::int32_t*>(p));
            case FieldType::OptI32: {
              const auto& o = *reinterpret_cast<const OptI32*>(p);
              // A present zero prints "0", which keeps it distinct from an absent value.
              return o.present ? fmt::format("{}", o.value) : "None";
            }
            case FieldType::I64:
              return fmt::format("{}", *reinterpret_cast<const std::int64_t*>(p));
            case FieldType::F64:
              return fmt::format("{}", *reinterpret_cast<const double*>(p));
            case FieldType::Text:
              return *reinterpret_cast<const std::string*>(p);
          }
        }
        // An unknown name yields a marker containing it, so a mistyped field shows up in the
        // failed comparison.
        return "<no field " + std::string(field) + ">";
      },
      rows);
}

inline std::size_t row_count(const AnyRows& rows) {
  return std::visit([](const auto& vec) { return vec.size(); }, rows);
}

// The display text of an extraction's error, or "ok".
template <class T>
std::string error_text(const ExtractResult<T>& r) {
  return r ? "ok" : r.error().display();
}

}  // namespace velqor::decode::testing
