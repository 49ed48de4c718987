// `to_parquet(path)` and `to_parquet_async(path)` of the row-history builders: the response
// written to a Parquet file (rows/parquet_file.hpp) as its chunks arrive, in the order `list()`
// gives it, in bounded memory. A single stream's chunks are record batches of the file as they
// come. The chunks of a pull cut into bands arrive with the bands interleaved, while `list()`
// gives the bands merged in plan order (rows with contracts in contract order): they go to a
// spill beside the file as they come (core/dravoq/shard/band_spill.hpp), and the file is written
// from it in that order once the stream has ended, a row group at a time, each under the call's
// deadline, its cancellation and, for the blocking form, Ctrl-C.
#pragma once

#include <Python.h>

#include <memory>

#include "binding/fault.hpp"
#include "core/client/dravoq_calls.hpp"
#include "historical/chunk_stream.hpp"

namespace velqor::py {

// With the lock: the consumer that writes the request's response to `path`, its file opened
// (ParquetFile::open's errors: no pyarrow, a path that names no file, a file that cannot be
// made), before anything is sent. `options`: ParquetWriter's keyword arguments (a dict; a
// velqor.Cache's stretch, written as the cache keeps its files), or nullptr.
PyResult<std::shared_ptr<ChunkConsumer>> parquet_consumer(
    PyObject* path, const client::ClientPtr& client, const endpoints::RequestBuilder& request,
    PyObject* options);
// With the lock: the consumer of a builder's `_stream_batches(handler)` (the `velqor` command's
// pulls to pipes and files as the rows come): each chunk's rows handed to `handler` as a
// pyarrow.RecordBatch of the list's columns, in the stream's order; the run's result None, or
// the list's pyarrow.Schema where no row came.
std::shared_ptr<ChunkConsumer> batch_consumer(PyObject* handler,
                                              const endpoints::RequestBuilder& request);
// The same with the writer's own options (a builder's `to_parquet`).
PyResult<std::shared_ptr<ChunkConsumer>> parquet_consumer(
    PyObject* path, const client::ClientPtr& client, const endpoints::RequestBuilder& request);

}  // namespace velqor::py
