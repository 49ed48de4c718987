// A C stream over record batches: what pyarrow imports as a RecordBatchReader. Every stream is
// of one kind, whichever call made it: it yields its batches in order, then the end (a released
// array) on every later call; a read that fails (ENOMEM, or EINVAL) fails every later read too,
// and get_last_error gives the text of the last failure, of a read or of get_schema (a failed
// get_schema fails that call alone). A batch whose schema is not the stream's fails its read
// (EINVAL), never reaching the consumer, which would read its buffers by the schema it was told.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/arrow/batch_error.hpp"
#include "core/arrow/c_abi.hpp"
#include "core/arrow/record_batch.hpp"

namespace velqor::arrow {

// Fills `out` with a stream that reports `schema` and yields `batches`. The stream owns the
// batches until they are taken or the stream is released; its release frees whatever it still
// holds. Fails only when memory runs out: `out` is then left released and the batches freed.
BatchResult<void> export_stream(std::shared_ptr<const Schema> schema,
                                std::vector<RecordBatch> batches, ArrowArrayStream* out) noexcept;

// A stream of one batch, reporting the batch's schema.
BatchResult<void> export_stream(RecordBatch batch, ArrowArrayStream* out) noexcept;

// The batches of a stream that makes them only when a consumer reads it, from a value the source
// keeps alive. The stream owns the source; its release destroys it, on whichever thread releases
// the stream.
class BatchSource {
 public:
  virtual ~BatchSource() = default;
  // Called at most once, on the thread that reads the stream, holding whatever that thread
  // holds: it must touch nothing that needs a lock of the caller's.
  virtual BatchResult<std::vector<RecordBatch>> make() noexcept = 0;
};

// Fills `out` with a stream that reports `schema` and yields the source's batches, made at the
// first get_next. A failed make fails that read: ENOMEM, or EINVAL with the batch error's text.
// Fails only when memory runs out: `out` is then left released and the source destroyed.
BatchResult<void> export_source_stream(std::shared_ptr<const Schema> schema,
                                       std::unique_ptr<BatchSource> source,
                                       ArrowArrayStream* out) noexcept;

}  // namespace velqor::arrow
