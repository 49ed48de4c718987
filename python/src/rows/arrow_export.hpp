// The one road of record batches into pyarrow, and the pandas and polars frames made from the
// resulting tables. pyarrow, pandas and polars are imported only here, when a conversion asks.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <memory>
#include <vector>

#include "binding/args.hpp"
#include "binding/fault.hpp"
#include "binding/ref.hpp"
#include "binding/types.hpp"
#include "core/arrow/batch_error.hpp"
#include "core/arrow/record_batch.hpp"
#include "core/arrow/schema.hpp"
#include "core/arrow/tick_import.hpp"

namespace velqor::py {

// RuntimeError with the builder's text, or MemoryError.
Raised raise_batch_error(const arrow::BatchError& e);

// A pyarrow.Table holding the batch, its buffers handed over without a copy through the C stream
// interface (the "arrow_array_stream" capsule, else the stream's address). The stream is
// released exactly once on every path; pyarrow's exceptions pass unchanged.
PyResult<Ref> export_record_batch_to_pyarrow(arrow::RecordBatch batch);
// The same road for batches of one schema (none: a table without rows).
PyResult<Ref> export_batches_to_pyarrow(std::shared_ptr<const arrow::Schema> schema,
                                        std::vector<arrow::RecordBatch> batches);
// The same road to a pyarrow.RecordBatch.
PyResult<Ref> record_batch_to_pyarrow(arrow::RecordBatch batch);
// The pyarrow.Schema of a stream of `schema` that holds no batch.
PyResult<Ref> schema_to_pyarrow(std::shared_ptr<const arrow::Schema> schema);

// The data of a typed list of `kind` read from `data`'s Arrow C stream (its
// `__arrow_c_stream__()`: a pyarrow Table or RecordBatchReader, a polars frame, a typed list),
// checked and held as the list's batch lays it out (core/arrow/tick_import.hpp), read with the
// interpreter lock released. `where` leads the texts of the errors: TypeError for an object
// without the interface, InvalidParameterError for data the kind's rows cannot hold, MemoryError;
// a Ctrl-C met in the Python code the stream runs is KeyboardInterrupt. `expected_rows`: how many
// rows the data holds, where the caller knows it (a hint).
PyResult<std::shared_ptr<const arrow::TickData>> tick_data_from_arrow(
    decode::TickKind kind, PyObject* data, std::string_view where, std::size_t expected_rows = 0);

// table.to_pandas(); an ImportError from it becomes the install hint for pandas where pandas is
// missing (a ModuleNotFoundError naming it), else an ImportError chained from it.
PyResult<Ref> pandas_from_arrow_table(Ref table);
// polars.from_arrow(table); a failed `import polars` (an Exception, not an interrupt or an exit)
// becomes the install hint for polars where polars is missing, else an ImportError chained from
// that failure.
PyResult<Ref> polars_from_arrow_table(Ref table);

// The Arrow PyCapsule interface of a list class (`__arrow_c_schema__`, `__arrow_c_stream__`),
// through which pyarrow, polars, duckdb and other consumers read a list without `to_arrow()`:
// how an instance's schema and its batches are made from its value. Both read the value alone,
// no Python object: a stream makes its batches on the thread that first reads it, which may hold
// no interpreter lock, while the stream's reference keeps the instance alive.
struct ListArrow {
  arrow::Schema (*schema)(PyObject* list);
  // The list's one batch; or, where `batches` is set, that instead (a list that may hold Arrow
  // data of its own, in batches).
  arrow::BatchResult<arrow::RecordBatch> (*batch)(PyObject* list) noexcept;
  arrow::BatchResult<std::vector<arrow::RecordBatch>> (*batches)(PyObject* list) noexcept =
      nullptr;
};

// An "arrow_schema" capsule of the list's schema (the schema of its `to_arrow()`).
PyResult<Ref> arrow_schema_capsule(PyObject* list, const ListArrow& how);
// A fresh "arrow_array_stream" capsule of the list: the schema, then the list's batches, made at
// the first read. `requested_schema` is None or an "arrow_schema" capsule
// (TypeError otherwise); the stream has the list's schema whatever the capsule asks, for the
// consumer to cast.
PyResult<Ref> arrow_stream_capsule(PyObject* list, PyObject* requested_schema,
                                   const ListArrow& how);

namespace detail {
inline constexpr Param kStreamParams[] = {{"requested_schema", false, "None"}};

template <const ListArrow& How>
PyObject* arrow_c_schema(PyObject* self) {
  return hand_over(arrow_schema_capsule(self, How));
}

template <const ListArrow& How>
PyObject* arrow_c_stream(PyObject* self, FastArgs args) {
  Bound<1> given{};
  const std::string qualname = type_qualname(self) + ".__arrow_c_stream__";
  if (!bind_args(Signature{qualname, kStreamParams}, args, given)) return nullptr;
  return hand_over(arrow_stream_capsule(self, given[0], How));
}
}  // namespace detail

// The two methods, for a class's method list.
template <const ListArrow& How>
std::array<MethodSpec, 2> arrow_capsule_methods() {
  return {
      noargs_method<&detail::arrow_c_schema<How>>(
          "__arrow_c_schema__",
          "The schema of `to_arrow()` as an \"arrow_schema\" PyCapsule (the Arrow PyCapsule "
          "interface), for `pyarrow.schema(x)` and other consumers."),
      method<&detail::arrow_c_stream<How>>(
          "__arrow_c_stream__", Signature{"__arrow_c_stream__", detail::kStreamParams},
          "A new \"arrow_array_stream\" PyCapsule of the rows (the Arrow PyCapsule interface), "
          "with the schema of `to_arrow()`: what `pyarrow.table(x)`, "
          "`pyarrow.RecordBatchReader.from_stream(x)`, `polars.DataFrame(x)` and DuckDB read. The "
          "rows are converted when the consumer reads the stream, which keeps the list alive. "
          "`requested_schema` must be None or an \"arrow_schema\" PyCapsule; the stream has this "
          "schema whatever it asks, and the consumer casts (as `pyarrow.table(x, schema=...)` "
          "does)."),
  };
}

}  // namespace velqor::py
