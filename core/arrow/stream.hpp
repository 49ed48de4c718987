// A C stream over record batches: what pyarrow imports as a RecordBatchReader.
#pragma once

#include <memory>
#include <vector>

#include "core/arrow/batch_error.hpp"
#include "core/arrow/c_abi.hpp"
#include "core/arrow/record_batch.hpp"

namespace velqor::arrow {

// Fills `out` with a stream that reports `schema` and yields `batches` in order, then the end
// (a released array) on every later call. The stream owns the batches until they are taken or
// the stream is released; its release frees whatever it still holds. Every batch must be of
// `schema`. Fails only when memory runs out: `out` is then left released and the batches freed.
BatchResult<void> export_stream(std::shared_ptr<const Schema> schema,
                                std::vector<RecordBatch> batches, ArrowArrayStream* out) noexcept;

// A stream of one batch, reporting the batch's schema.
BatchResult<void> export_stream(RecordBatch batch, ArrowArrayStream* out) noexcept;

}  // namespace velqor::arrow
