// The Arrow form of a pull's rows, for the Python row list's to_arrow, to_pandas and to_polars:
// symbol (Utf8), expiration (Int32, null when absent), strike (Float64, null when absent), right
// (Utf8 of one character, null when absent), then one column per pair, Int32 or Float64, in
// order. No rows: a batch without columns. Touches no Python object.
#pragma once

#include "core/arrow/batch_error.hpp"
#include "core/arrow/c_abi.hpp"
#include "core/arrow/record_batch.hpp"
#include "core/flatfiles/decoded_row.hpp"

namespace velqor::flatfiles {

// The schema of rows_record_batch(rows): it depends on the rows' columns alone (none for no
// rows). Throws std::bad_alloc.
arrow::Schema rows_schema(const FlatFileRows& rows);
// The schema the rows' columns give, rows or none: rows_schema's where there are rows; for a file
// without rows (a day without trading) the columns its header names, which an empty output of
// the day (the command's Parquet or Arrow file) is written with. Throws std::bad_alloc.
arrow::Schema columns_schema(const FlatFileRows& rows);

arrow::BatchResult<arrow::RecordBatch> rows_record_batch(const FlatFileRows& rows) noexcept;
// The batch as a C stream of one batch (what pyarrow imports as a RecordBatchReader).
arrow::BatchResult<void> export_rows_stream(const FlatFileRows& rows,
                                            arrow::ArrowArrayStream* out) noexcept;

}  // namespace velqor::flatfiles
