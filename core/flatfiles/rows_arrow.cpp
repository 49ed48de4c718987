/*
 * Turns decoded flat-file rows into one Arrow record batch and exports it as a stream. Rows refer
 * to contracts by index, so the four leading columns are gathered through each row's contract,
 * while the data columns are copied whole. The schema is made first and each column takes its
 * field from it by position, so the columns have to be pushed in the schema's order. Oversized
 * text and failed allocations come back as BatchError values.
 */
#include "core/flatfiles/rows_arrow.hpp"

#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <new>

#include "core/arrow/detail/assemble.hpp"
#include "core/arrow/stream.hpp"

namespace velqor::flatfiles {

namespace {

using arrow::DataType;
using arrow::Field;
using arrow::detail::Buffer;
using arrow::detail::ColumnBuffers;
using arrow::detail::FinishedColumn;

// String offsets are signed 32-bit, and the last one equals the total byte count.
constexpr std::uint64_t kMaxTextBytes = std::numeric_limits<std::int32_t>::max();

// The leading columns of every row: its contract's.
enum ContractColumn : std::size_t { kSymbol, kExpiration, kStrike, kRight, kContractColumns };

FinishedColumn column(const Field& field) {
  return FinishedColumn{field, std::make_unique<ColumnBuffers>(), 0};
}

template <class T>
FinishedColumn plain(const Field& field, std::span<const T> values) {
  FinishedColumn c = column(field);
  c.buffers->values = Buffer(values.size() * sizeof(T));
  // An empty span may hold a null pointer, which memcpy does not accept even for zero bytes.
  if (!values.empty()) std::memcpy(c.buffers->values.data(), values.data(), values.size_bytes());
  return c;
}

// A text column of one text per row, gathered through each row's contract.
template <class Text>
arrow::BatchResult<FinishedColumn> text_column(const Field& field, const FlatFileRows& rows,
                                               Text text_of) {
  const std::size_t n = rows.size();
  // A first pass sums in 64 bits, so the limit is checked before the buffers are allocated and
  // before a 32-bit offset can overflow. Text is repeated for each row: a 4-byte symbol over 600
  // million rows needs 2.4 billion bytes and is refused.
  std::uint64_t bytes = 0;
  for (const std::uint32_t c : rows.contract_indices()) {
    if (auto t = text_of(rows.contracts()[c])) bytes += t->size();
  }
  if (bytes > kMaxTextBytes) {
    return std::unexpected(arrow::BatchError::invalid(fmt::format(
        "column \"{}\" needs {} bytes of text, more than the {} an Arrow string column can hold",
        field.name, bytes, kMaxTextBytes)));
  }
  FinishedColumn col = column(field);
  // One offset more than rows: row i spans offsets[i] to offsets[i + 1], so the texts AAPL, null,
  // F give 0, 4, 4, 5.
  col.buffers->values = Buffer((n + 1) * sizeof(std::int32_t));
  col.buffers->data = Buffer(bytes);
  auto* offsets = col.buffers->values.as<std::int32_t>();
  char* data = col.buffers->data.as<char>();
  std::int32_t pos = 0;
  offsets[0] = 0;
  const auto indices = rows.contract_indices();
  for (std::size_t i = 0; i < n; ++i) {
    const auto t = text_of(rows.contracts()[indices[i]]);
    if (t) {
      std::memcpy(data + pos, t->data(), t->size());
      pos += static_cast<std::int32_t>(t->size());
    } else {
      arrow::detail::mark_null(col, n, i);
    }
    offsets[i + 1] = pos;
  }
  return col;
}

// An optional number per row, null when the contract lacks it.
template <class T, class Get>
FinishedColumn optional_column(const Field& field, const FlatFileRows& rows, Get get) {
  const std::size_t n = rows.size();
  FinishedColumn col = column(field);
  col.buffers->values = Buffer(n * sizeof(T));
  auto* out = col.buffers->values.as<T>();
  const auto indices = rows.contract_indices();
  for (std::size_t i = 0; i < n; ++i) {
    const std::optional<T> v = get(rows.contracts()[indices[i]]);
    // The slot of a null row is written too, so the buffer holds no undefined value.
    out[i] = v.value_or(T{});
    if (!v) arrow::detail::mark_null(col, n, i);
  }
  return col;
}

arrow::BatchResult<arrow::RecordBatch> build(const FlatFileRows& rows) {
  std::vector<FinishedColumn> cols;
  // Every column is made to its field in the schema, so the two cannot differ.
  const arrow::Schema schema = rows_schema(rows);
  // Without rows the schema has no fields, and the indexing below would be out of range.
  if (schema.fields.empty()) return arrow::detail::assemble_batch(cols, 0);
  const auto& f = schema.fields;
  cols.reserve(f.size());
  auto symbol = text_column(f[kSymbol], rows, [](const RowContract& c) {
    return std::optional<std::string_view>(c.symbol);
  });
  if (!symbol) return std::unexpected(std::move(symbol.error()));
  cols.push_back(std::move(*symbol));
  cols.push_back(optional_column<std::int32_t>(f[kExpiration], rows,
                                               [](const RowContract& c) { return c.expiration; }));
  cols.push_back(
      optional_column<double>(f[kStrike], rows, [](const RowContract& c) { return c.strike; }));
  // The view points at the character inside the contract, so the lambda takes a reference; a view
  // into a by-value copy would dangle on return.
  auto right = text_column(f[kRight], rows, [](const RowContract& c) {
    return c.right ? std::optional<std::string_view>(std::string_view(&*c.right, 1))
                   : std::nullopt;
  });
  if (!right) return std::unexpected(std::move(right.error()));
  cols.push_back(std::move(*right));
  for (std::size_t k = 0; k < rows.columns().size(); ++k) {
    // Data columns follow the four contract ones: k = 0 takes field 4.
    const Field& field = f[kContractColumns + k];
    // The same test picks the field's type in columns_schema; the two have to agree.
    if (rows.columns()[k].kind == ValueKind::Float) {
      cols.push_back(plain(field, rows.floats(k)));
    } else {
      cols.push_back(plain(field, rows.integers(k)));
    }
  }
  return arrow::detail::assemble_batch(cols, rows.size());
}

}  // namespace

// No rows means no columns at all here, whereas columns_schema lists them whatever the row count.
arrow::Schema rows_schema(const FlatFileRows& rows) {
  if (rows.empty()) return {};
  return columns_schema(rows);
}

arrow::Schema columns_schema(const FlatFileRows& rows) {
  arrow::Schema schema;
  schema.fields.reserve(kContractColumns + rows.columns().size());
  schema.fields.push_back({"symbol", arrow::DataType::Utf8, false});
  schema.fields.push_back({"expiration", arrow::DataType::Int32, true});
  schema.fields.push_back({"strike", arrow::DataType::Float64, true});
  schema.fields.push_back({"right", arrow::DataType::Utf8, true});
  for (const RowColumn& c : rows.columns()) {
    // Int32 relies on integers() giving 32-bit elements, since plain copies them byte for byte.
    const bool real = c.kind == ValueKind::Float;
    schema.fields.push_back(
        {c.name, real ? arrow::DataType::Float64 : arrow::DataType::Int32, false});
  }
  return schema;
}

// Only a failed allocation becomes an error value; under noexcept an exception of another type
// would terminate the process.
arrow::BatchResult<arrow::RecordBatch> rows_record_batch(const FlatFileRows& rows) noexcept {
  try {
    return build(rows);
  } catch (const std::bad_alloc&) {
    return std::unexpected(arrow::BatchError::out_of_memory());
  }
}

arrow::BatchResult<void> export_rows_stream(const FlatFileRows& rows,
                                            arrow::ArrowArrayStream* out) noexcept {
  auto batch = rows_record_batch(rows);
  // When the batch cannot be built, out is left untouched.
  if (!batch) return std::unexpected(std::move(batch.error()));
  return arrow::export_stream(std::move(*batch), out);
}

}  // namespace velqor::flatfiles
