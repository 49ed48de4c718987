// The Python face of flat files: `FlatFilesNamespace` (handed out by `flat_files` of Client and
// MarketDataClient; its twelve methods come from the core's method table), `FlatFileRowList`
// (the rows of one pull, as dicts, pyarrow, pandas or polars), and `flatfile_to_path` /
// `flatfile_to_path_async` of Client. Both classes have no constructor.
#pragma once

#include <Python.h>

#include <memory>
#include <vector>

#include "binding/types.hpp"
#include "core/arrow/batch_error.hpp"
#include "core/client/core_client.hpp"

namespace velqor::py {

TypeCell& flat_files_namespace_type();
TypeCell& flat_file_row_list_type();

// A new namespace owning a reference to `core`.
PyResult<Ref> create_flat_files_namespace_object(std::shared_ptr<client::CoreClient> core);

// `flat_files` of Client (closed-client check, then a new namespace).
PropertySpec flat_files_property();
// `flatfile_to_path` and `flatfile_to_path_async` of Client.
std::vector<MethodSpec> flatfile_to_path_methods();

// A row list whose rows make no Arrow batch: SchemaMismatchError "rows_to_arrow: <text>", or
// MemoryError when memory ran out.
Raised raise_rows_batch_error(const arrow::BatchError& e);

PyStatus register_flat_files_namespace(PyObject* module);
PyStatus register_flat_file_row_list(PyObject* module);

}  // namespace velqor::py
