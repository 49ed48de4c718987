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

constexpr std::uint64_t kMaxTextBytes = std::numeric_limits<std::int32_t>::max();

FinishedColumn column(std::string name, DataType type, bool nullable) {
  return FinishedColumn{Field{std::move(name), type, nullable}, std::make_unique<ColumnBuffers>(),
                        0};
}

template <class T>
FinishedColumn plain(const std::string& name, DataType type, std::span<const T> values) {
  FinishedColumn c = column(name, type, false);
  c.buffers->values = Buffer(values.size() * sizeof(T));
  if (!values.empty()) std::memcpy(c.buffers->values.data(), values.data(), values.size_bytes());
  return c;
}

// A text column of one text per row, gathered through each row's contract.
template <class Text>
arrow::BatchResult<FinishedColumn> text_column(const char* name, bool nullable,
                                               const FlatFileRows& rows, Text text_of) {
  const std::size_t n = rows.size();
  std::uint64_t bytes = 0;
  for (const std::uint32_t c : rows.contract_indices()) {
    if (auto t = text_of(rows.contracts()[c])) bytes += t->size();
  }
  if (bytes > kMaxTextBytes) {
    return std::unexpected(arrow::BatchError::invalid(fmt::format(
        "column \"{}\" needs {} bytes of text, more than the {} an Arrow string column can hold",
        name, bytes, kMaxTextBytes)));
  }
  FinishedColumn col = column(name, DataType::Utf8, nullable);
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
FinishedColumn optional_column(const char* name, DataType type, const FlatFileRows& rows, Get get) {
  const std::size_t n = rows.size();
  FinishedColumn col = column(name, type, true);
  col.buffers->values = Buffer(n * sizeof(T));
  auto* out = col.buffers->values.as<T>();
  const auto indices = rows.contract_indices();
  for (std::size_t i = 0; i < n; ++i) {
    const std::optional<T> v = get(rows.contracts()[indices[i]]);
    out[i] = v.value_or(T{});
    if (!v) arrow::detail::mark_null(col, n, i);
  }
  return col;
}

arrow::BatchResult<arrow::RecordBatch> build(const FlatFileRows& rows) {
  std::vector<FinishedColumn> cols;
  if (rows.empty()) return arrow::detail::assemble_batch(cols, 0);
  cols.reserve(4 + rows.columns().size());
  auto symbol = text_column("symbol", false, rows, [](const RowContract& c) {
    return std::optional<std::string_view>(c.symbol);
  });
  if (!symbol) return std::unexpected(std::move(symbol.error()));
  cols.push_back(std::move(*symbol));
  cols.push_back(optional_column<std::int32_t>(
      "expiration", DataType::Int32, rows, [](const RowContract& c) { return c.expiration; }));
  cols.push_back(optional_column<double>("strike", DataType::Float64, rows,
                                         [](const RowContract& c) { return c.strike; }));
  auto right = text_column("right", true, rows, [](const RowContract& c) {
    return c.right ? std::optional<std::string_view>(std::string_view(&*c.right, 1))
                   : std::nullopt;
  });
  if (!right) return std::unexpected(std::move(right.error()));
  cols.push_back(std::move(*right));
  for (std::size_t k = 0; k < rows.columns().size(); ++k) {
    const RowColumn& c = rows.columns()[k];
    if (c.kind == ValueKind::Float) {
      cols.push_back(plain(c.name, DataType::Float64, rows.floats(k)));
    } else {
      cols.push_back(plain(c.name, DataType::Int32, rows.integers(k)));
    }
  }
  return arrow::detail::assemble_batch(cols, rows.size());
}

}  // namespace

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
  if (!batch) return std::unexpected(std::move(batch.error()));
  return arrow::export_stream(std::move(*batch), out);
}

}  // namespace velqor::flatfiles
