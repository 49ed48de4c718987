// The one record-batch builder of every typed tick list, driven by the tick-kind table: the
// columns, their types, null rules and the place of the symbol all come from tick_columns.hpp.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/arrow/batch_error.hpp"
#include "core/arrow/record_batch.hpp"
#include "core/columns/column_set.hpp"
#include "core/dravoq/decode/decoded_ticks.hpp"
#include "core/dravoq/decode/tick_rows.hpp"

namespace velqor::arrow {

// `count` rows of one kind, `stride` bytes apart, laid out as the kind's row type.
struct RowsView {
  const std::byte* data;
  std::size_t count;
  std::size_t stride;
};

// The batch of a typed list: first a non-null "symbol" column when the list carries symbols
// (each row's own when it has per-row symbols, else its one symbol on every row), unless the
// kind holds its symbol as a field; then one column per field whose column name is in
// `columns.columns` (exact bytes), in field order; the row count is the rows'. Each column is
// written from the rows straight into its final buffers, and a column gets a validity bitmap only
// when it holds a null.
//
// Fails with Invalid when the per-row symbols are not one per row ("Invalid argument error: all
// columns in a record batch must have the specified row count") or when a text column would hold
// more than 2,147,483,647 bytes; both before any buffer is allocated. Fails with OutOfMemory when
// memory runs out, with every buffer made so far freed. Touches no Python object.
BatchResult<RecordBatch> tick_record_batch(decode::TickKind kind, RowsView rows,
                                           const columns::ColumnSet& columns) noexcept;

// Every column of the kind and no symbol column: the layout of tick_schema(kind).
BatchResult<RecordBatch> full_tick_record_batch(decode::TickKind kind, RowsView rows) noexcept;

// The schema of tick_record_batch(kind, rows, columns), whatever the rows: the columns are the
// list's, not its rows'. Throws std::bad_alloc.
Schema tick_list_schema(decode::TickKind kind, const columns::ColumnSet& columns);

// The schema of text_record_batch(column, values). Throws std::bad_alloc.
Schema text_list_schema(std::string_view column);

// One non-null Utf8 column named `column` holding `values` in order: the batch of a string list.
// Fails with Invalid when the texts exceed 2,147,483,647 bytes (before anything is allocated)
// and with OutOfMemory when memory runs out.
BatchResult<RecordBatch> text_record_batch(std::string_view column,
                                           std::span<const std::string> values) noexcept;

template <class R>
RowsView rows_view(std::span<const R> rows) noexcept {
  return {reinterpret_cast<const std::byte*>(rows.data()), rows.size(), sizeof(R)};
}

template <class R>
BatchResult<RecordBatch> tick_record_batch(std::span<const R> rows,
                                           const columns::ColumnSet& columns) noexcept {
  return tick_record_batch(decode::RowTraits<R>::kind, rows_view(rows), columns);
}

template <class R>
BatchResult<RecordBatch> tick_record_batch(const decode::DecodedTicks<R>& ticks) noexcept {
  return tick_record_batch(std::span<const R>(ticks.rows.data(), ticks.rows.size()), ticks.columns);
}

template <class R>
BatchResult<RecordBatch> full_tick_record_batch(std::span<const R> rows) noexcept {
  return full_tick_record_batch(decode::RowTraits<R>::kind, rows_view(rows));
}

}  // namespace velqor::arrow
