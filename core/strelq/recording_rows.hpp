// The conversion between a feed's events and the rows of a recording: the one schema every
// segment has (recording_schema(): the streamed batches' columns, then the columns of the
// session events), the rows the writer appends for the events it takes, and the events that a
// batch read back holds. DESIGN.md ("Recording the feed") gives the columns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/arrow/batch_error.hpp"
#include "core/arrow/column_builder.hpp"
#include "core/arrow/ipc_stream.hpp"
#include "core/arrow/record_batch.hpp"
#include "core/arrow/schema.hpp"
#include "core/error/error.hpp"
#include "core/strelq/events.hpp"

namespace velqor::strelq {

// The schema of every segment, and the metadata that marks a recording and its format's version:
// the writer's (each message with its checksum and its place, segment_checksum.hpp), the second
// (each with its checksum alone) and the first, whose messages carry neither; the older ones are
// read as they always were.
std::shared_ptr<const arrow::Schema> recording_schema();
inline constexpr std::string_view kRecordingKey = "velqor.recording";
inline constexpr std::string_view kRecordingVersion = "3";
inline constexpr std::string_view kUnplacedVersion = "2";
inline constexpr std::string_view kUncheckedVersion = "1";

// The rows of a batch the writer writes at most: the room its columns are made with.
inline constexpr std::size_t kRecordingBatchRows = 8192;

struct RecordedEvent {
  StreamEvent event;
  std::uint64_t at;  // received_at_ns
};

// Empty builders of the recording schema's columns, with room for a batch.
std::vector<arrow::ColumnBuilder> recording_columns();
// Appends the row of `event`, received at `at` (a data event's row holds its own receive time).
void append_recorded_row(std::vector<arrow::ColumnBuilder>& columns, const StreamEvent& event,
                         std::uint64_t at);
// The rows of many data events at once (never another event), filled a column at a time.
void append_recorded_data_rows(std::vector<arrow::ColumnBuilder>& columns,
                               std::span<const StreamEvent* const> events);

// A batch of the recording schema holding `events` (a recording read back as one reader).
arrow::BatchResult<arrow::RecordBatch> recording_batch(std::span<const RecordedEvent> events);

// Whether every row of a recorded batch is an event (its type known, its time given, every cell
// its event takes as a code one the feed sends), making nothing: the error says what the first
// other row is.
Result<void> check_recorded_rows(const arrow::ipc::BatchRead& batch);
// The receive time of row `row` of a batch check_recorded_rows took.
std::uint64_t received_at(const arrow::ipc::BatchRead& batch, std::int64_t row);
// The events of rows [from, to) of a batch check_recorded_rows took.
Result<std::vector<RecordedEvent>> events_of_rows(const arrow::ipc::BatchRead& batch,
                                                  std::int64_t from, std::int64_t to);
// The events of one recorded batch's rows: judged first, so a batch that is no recording's costs
// no memory for the rows it claims.
Result<std::vector<RecordedEvent>> events_of_batch(const arrow::ipc::BatchRead& batch);

}  // namespace velqor::strelq
