// The live stream read as Arrow record batches: a dispatcher whose sink appends every data event
// as one row of a fixed 32-column schema (kBatchColumns), cuts the rows into batches by size or
// by age (and at each reconnect), and puts them into a bounded queue from which a reader pulls.
// Control events add no row. Under "block" a full queue stops the dispatcher (the ring then fills and drops, counted as
// the client's dropped events); under "drop_oldest" the oldest queued batch is evicted and
// counted in dropped().
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <variant>

#include "core/arrow/column_builder.hpp"
#include "core/arrow/record_batch.hpp"
#include "core/strelq/backpressure.hpp"
#include "core/strelq/event_table.hpp"
#include "core/strelq/streaming_state.hpp"
#include "core/util/process.hpp"

namespace velqor::strelq {

struct BatchReaderConfig {
  Backpressure backpressure = Backpressure::Block;
  std::size_t capacity = 4;  // the queue's bound
  std::chrono::milliseconds linger{50};
  std::size_t batch_size = 65536;

  // The given settings with their defaults and limits: capacity counts under drop_oldest only
  // (0 becomes 1, at most 4096; "block" is always 4), batch_size 1..1,048,576.
  static BatchReaderConfig make(Backpressure backpressure, std::optional<std::size_t> capacity,
                                std::optional<std::uint64_t> linger_ms,
                                std::optional<std::size_t> batch_size);
};

// The column type of a batch column, and one cell appended from an event's value (a number
// into a text column, or a payload, counts as null).
arrow::DataType arrow_type(ArrowType t);
void append_cell(arrow::ColumnBuilder& c, const AttrValue& v);

// Appends a data event's cells to the first kBatchColumns.size() of `columns`, as a streamed
// batch's row (each cell read straight from the event).
void append_data_row(std::span<arrow::ColumnBuilder> columns, const StreamEvent& event);
// The same rows of many data events at once (never another event), filled a column at a time.
void append_data_rows(std::span<arrow::ColumnBuilder> columns,
                      std::span<const StreamEvent* const> events);

// The schema every streamed batch has, built from kBatchColumns.
std::shared_ptr<const arrow::Schema> batch_schema();
// One batch of that schema holding the data events among `events`, in order, as the live stream
// makes it (a replay's batches).
arrow::BatchResult<arrow::RecordBatch> data_batch(std::span<const StreamEvent* const> events);

// What a pull finds: a batch, the error kept for the reader, the end of the stream, or nothing
// yet (its waker is registered and will be called once there is something to find).
struct PullEnd {};
struct PullPending {};
using PullResult = std::variant<arrow::RecordBatch, Error, PullEnd, PullPending>;

class BatchQueue {
 public:
  BatchQueue(std::size_t bound, Backpressure mode) : bound_(bound), mode_(mode) {}

  // Producer side. Queues a batch, with the number of the session's reconnects before its
  // first row: drop_oldest evicts the oldest when full; block waits (in slices) for room, and
  // drops the batch when the reader closed the queue or the dispatcher is halted.
  void push(arrow::RecordBatch batch, std::uint64_t reconnects = 0);
  // Keeps `error` for the reader unless one is kept already.
  void set_error(Error error);
  void finish();
  void halt();

  // Reader side. A queued batch (its reconnects count into `reconnects` where given), else the
  // kept error (once), else the end once the producer finished or the reader closed, else
  // pending with `waker` registered.
  PullResult poll_pop(std::function<void()> waker, std::uint64_t* reconnects = nullptr);
  // Marks the reader closed and wakes everybody.
  void close();
  bool closed() const;
  std::uint64_t dropped() const;

 private:
  void wake_reader(std::unique_lock<std::mutex>& lock);

  const std::size_t bound_;
  const Backpressure mode_;
  mutable std::mutex mutex_;
  std::condition_variable space_;
  std::deque<arrow::RecordBatch> batches_;
  std::deque<std::uint64_t> reconnects_;  // of each of batches_
  std::optional<Error> error_;
  bool finished_ = false, closed_ = false, halted_ = false;
  std::uint64_t dropped_ = 0;
  std::function<void()> waker_;
};

// The dispatcher's sink: rows into the accumulator, batches into the queue.
class BatchHandler final : public DeliverySink {
 public:
  BatchHandler(std::shared_ptr<BatchQueue> queue, const BatchReaderConfig& config);

  DrainResult run_pass(const std::function<DrainResult()>& pass) override;
  void deliver(const StreamEvent& event) override;
  void on_end(DrainStatus status, const Session& session) override;
  void halt() override { queue_->halt(); }

 private:
  void flush();
  std::vector<arrow::ColumnBuilder> fresh_columns() const;

  std::shared_ptr<BatchQueue> queue_;
  std::shared_ptr<const arrow::Schema> schema_;
  std::size_t batch_size_;
  std::chrono::steady_clock::duration linger_;
  std::vector<arrow::ColumnBuilder> columns_;  // dispatcher thread only
  std::size_t rows_ = 0;
  std::chrono::steady_clock::time_point first_row_{};
  // The session's reconnects so far: a batch ends at each, so that none holds rows of both
  // sides of one and a reader can tell a reconnect's gap by the count (DESIGN.md "History to
  // the live edge").
  std::uint64_t reconnects_ = 0;
};

// A reader's hold on its session: the queue, and the stop it owes the client once closed.
class BatchReader {
 public:
  // Starts a session on `state` whose dispatcher fills a new queue; refused while one is live.
  // Interrupting `abort` cuts the start's connect or login short (StartHooks::abort).
  static Result<std::shared_ptr<BatchReader>> open(
      const std::shared_ptr<StreamingState>& state,
      std::shared_ptr<const auth::Credentials> credentials, const config::Config& config,
      const BatchReaderConfig& settings, SocketSlot* abort = nullptr);
  // A reader dropped without close() stops its session on a thread of its own.
  ~BatchReader();
  BatchReader(const BatchReader&) = delete;
  BatchReader& operator=(const BatchReader&) = delete;

  BatchQueue& queue() { return *queue_; }
  const std::shared_ptr<const arrow::Schema>& schema() const { return schema_; }
  // Closes the queue (a waiting pull ends) and, once, stops the session when it is still the
  // client's live one. Joins the dispatcher: call without the interpreter lock. Does nothing in a
  // forked child.
  void close();
  // A reader of the parent of this forked process: nothing will ever reach its queue here.
  bool inherited() const { return forked_since(owner_pid_); }

 private:
  BatchReader() = default;
  std::shared_ptr<BatchQueue> queue_;
  std::shared_ptr<const arrow::Schema> schema_;
  std::weak_ptr<StreamingState> state_;
  std::weak_ptr<Session> session_;
  std::uint64_t generation_ = 0;
  std::once_flag stopped_;
  bool stop_owed_ = true;
  pid_t owner_pid_ = this_process();
};

}  // namespace velqor::strelq
