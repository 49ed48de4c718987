// The recording of a feed and its replay (core/strelq/recorder.hpp; DESIGN.md, "Recording").
// `record(directory, ...)` of a Client's stream view and of a StreamingClient attaches a recorder
// to the client's feed and returns its `Recording` handle. The module functions read a recording
// back: `replay` hands its events to a callback on the calling thread, as a live session hands
// them; `replay_batches` yields them as the record batches `batches()` gives; `recording` opens
// every row as one pyarrow.RecordBatchReader, and `recording_to_parquet` writes it to one file.
#pragma once

#include <Python.h>

#include <memory>

#include "binding/args.hpp"
#include "binding/types.hpp"
#include "core/strelq/streaming_state.hpp"

namespace velqor::py {

inline constexpr Param kRecordParams[] = {{"directory"},
                                          {"segment_rows", true, "None"},
                                          {"segment_seconds", true, "None"},
                                          {"flush_ms", true, "1000"}};

// The body of both surfaces' `record`.
PyObject* feed_record(const Signature& sig, const std::shared_ptr<strelq::StreamingState>& state,
                      FastArgs a);

// The doc of both surfaces' `record`.
inline constexpr std::string_view kRecordDoc =
    "Records every event this feed delivers from now on (the data events and the session's "
    "own, across reconnects) into `directory` as Arrow IPC stream segments, rolled at "
    "`segment_rows` rows (default 1,000,000) or `segment_seconds` of recorded time (default "
    "3600), each flushed to the file at least every `flush_ms` milliseconds. Returns the "
    "`Recording` handle (a context manager that stops it). The recording ends with the feed's "
    "stop, its open segment ended whole first.";

// The Recording and ReplayBatches classes; the functions replay, replay_batches, recording and
// recording_to_parquet.
PyStatus register_recording_classes(PyObject* module);
PyStatus publish_recording_functions(PyObject* module);

}  // namespace velqor::py
