// RecordBatchStream: the live stream as pyarrow.RecordBatch objects, pulled with `for` (the wait
// releases the interpreter lock and answers Ctrl-C) or `async for` (no thread is held while it
// waits); made by StreamView.batches().
#pragma once

#include <memory>

#include "binding/module.hpp"
#include "binding/types.hpp"
#include "core/client/batch_stream.hpp"
#include "values/client_value.hpp"

namespace velqor::py {

TypeCell& record_batch_stream_type();
PyResult<Ref> create_record_batch_stream(std::shared_ptr<client::BatchStream> stream,
                                         std::shared_ptr<CallbackSlot> slot = nullptr);
PyStatus register_record_batch_stream(PyObject* module);

}  // namespace velqor::py
