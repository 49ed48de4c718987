// The one road of record batches into pyarrow, and the pandas and polars frames made from the
// resulting tables. pyarrow, pandas and polars are imported only here, when a conversion asks.
#pragma once

#include <Python.h>

#include <memory>

#include "binding/fault.hpp"
#include "binding/ref.hpp"
#include "core/arrow/batch_error.hpp"
#include "core/arrow/record_batch.hpp"

namespace velqor::py {

// RuntimeError with the builder's text, or MemoryError.
Raised raise_batch_error(const arrow::BatchError& e);

// A pyarrow.Table holding the batch, its buffers handed over without a copy through the C stream
// interface (the "arrow_array_stream" capsule, else the stream's address). The stream is
// released exactly once on every path; pyarrow's exceptions pass unchanged.
PyResult<Ref> export_record_batch_to_pyarrow(arrow::RecordBatch batch);
// The same road to a pyarrow.RecordBatch.
PyResult<Ref> record_batch_to_pyarrow(arrow::RecordBatch batch);
// The pyarrow.Schema of a stream of `schema` that holds no batch.
PyResult<Ref> schema_to_pyarrow(std::shared_ptr<const arrow::Schema> schema);

// table.to_pandas(); an ImportError from it becomes the install hint for pandas.
PyResult<Ref> pandas_from_arrow_table(Ref table);
// polars.from_arrow(table); a failed `import polars` (an Exception, not an interrupt or an exit)
// becomes the install hint for polars.
PyResult<Ref> polars_from_arrow_table(Ref table);

}  // namespace velqor::py
