// The writer of a feed's recording: every event a client's dispatcher delivers, in order, with
// the time it was received, written by a thread of its own ("velqor-recorder") as Arrow IPC
// stream segments of one schema (recording_rows.hpp). The dispatchers only copy each event into
// a lane of their own (recorder_tap.hpp, recorder_lanes.hpp), which the writer reads as far as it
// is filled. The writer writes a batch at least every `flush`, each batch message whole with one
// write (cut back to the last whole one when a write fails), rolls segments by rows or by
// recorded time, gives a segment its name only once its schema is whole on the disk
// (segment_names.hpp), and ends a segment with the end-of-stream marker. A failed write ends the
// recording, never the session: the error is kept, a RecordingError event reports it, and events
// from then on are counted as not written. segment_reader.hpp reads a recording back.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <utility>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error/error.hpp"
#include "core/strelq/events.hpp"
#include "core/strelq/owned_thread.hpp"

namespace velqor::strelq {

struct RecordingSettings {
  std::filesystem::path directory;
  std::uint64_t segment_rows = 1'000'000;
  std::chrono::nanoseconds segment_span = std::chrono::hours(1);  // of recorded time
  std::chrono::milliseconds flush{1000};
  std::size_t queue_bound = 16384;
};

struct RecordingCounts {
  std::uint64_t segments = 0;     // segments begun
  std::uint64_t rows = 0;         // events written
  std::uint64_t bytes = 0;        // bytes written
  std::uint64_t not_written = 0;  // events that reached the recorder once it had failed
  std::uint64_t waits = 0;        // times the dispatcher waited for the recorder's queue
};

class Recorder {
 public:
  // Makes the directory (with its parents) when missing, refuses one that already holds
  // segments, and starts the writer thread.
  static Result<std::shared_ptr<Recorder>> start(RecordingSettings settings);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  struct Lane;
  // A dispatcher's end of the recorder (recorder_tap.hpp).
  class Tap;

  // Ends the recording: the queued events are written, the open segment is flushed and ended
  // whole, and the writer joined. Idempotent; does nothing in a forked child (the segment is the
  // parent's).
  void stop() { (void)stop(std::chrono::steady_clock::time_point::max()); }
  // The same within `deadline`: false when the writer had not ended by then. It is then given up:
  // it starts no write from then on and cuts back one that ends after it, so the segment ends at
  // its last whole message and the events not yet written are counted in `not_written`; it may
  // still run (the recorder must then outlive it: the exit keeps it for good).
  bool stop(std::chrono::steady_clock::time_point deadline);
  // Tells the writer to end, without waiting: the exit's stop lets every recorder write at once.
  void request_stop();
  bool running() const;
  RecordingCounts counts() const;
  // The error that ended the recording, if one did.
  std::optional<Error> error() const;
  const std::filesystem::path& directory() const { return settings_.directory; }

 private:
  explicit Recorder(RecordingSettings settings);
  struct Block;
  // Part of a block the writer took: its events from `block->taken` to `upto`.
  struct Taken {
    Block* block;
    std::uint32_t upto;
    bool whole;  // handed over whole: back to the free blocks once written
  };
  void run();
  // With the lock: a block for a lane, and a lane's end.
  Block* fresh_block();
  void settle_failed(Lane& lane);
  // With the lock: the events taps have put in lanes so far.
  std::uint64_t tapped() const;
  // With the lock: a RecordingBehind to deliver, or the one waiting brought up to date.
  void report_behind(std::uint64_t unwritten_ms);
  // `consumed`: the events taken into the open segment's batch (written, or counted as not).
  bool write_rows(const std::vector<Taken>& taken, std::size_t& consumed);
  bool flush_batch();
  bool open_segment(std::uint64_t first_ns);
  bool close_segment();
  // Writes a message whole (its metadata, then the parts of its body), or cuts the file back.
  bool write_all(std::span<const std::uint8_t> head,
                 std::span<const std::span<const std::uint8_t>> body = {});
  // fdatasync of the open segment; a failure ends the recording.
  bool sync_segment();
  void fail(int code, std::string what);

  RecordingSettings settings_;
  mutable std::mutex mutex_;
  std::condition_variable wake_, room_;
  // With the lock: the lanes of the live Taps, the blocks handed over whole in order, the events
  // they hold, and the blocks free for a lane.
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::deque<Block*> handed_;
  std::size_t handed_events_ = 0;
  std::vector<std::unique_ptr<Block>> blocks_;
  std::vector<Block*> free_;
  bool stopping_ = false, failed_ = false;
  bool wanted_ = false;  // a tap waits for room: the writer takes what there is
  std::optional<Error> error_;
  std::optional<StreamEvent> report_;
  // Set with the lock, read by the taps without it: the recorder takes no more events.
  std::atomic<bool> closed_{false};
  std::atomic<bool> has_report_{false};
  std::atomic<std::uint64_t> segments_{0}, rows_{0}, bytes_{0}, not_written_{0}, waits_{0};
  std::atomic<bool> running_{true};
  // With the lock: the events of the blocks handed over (a lane's current one is counted apart),
  // whether the writer has ended, and whether the stop gave it up.
  std::uint64_t handed_total_ = 0;
  bool writer_done_ = false;
  std::atomic<bool> given_up_{false};
  std::condition_variable done_;
  // A steady-clock time (ns) by which the oldest event taken and not yet written had arrived,
  // 0 when all are written: the earliest of the marks its lanes bound the take's events by (the
  // take's own time where none does), so an event has waited at least since then. Set by the
  // writer once a take (and a batch), read by the taps after their pass.
  std::atomic<std::int64_t> unwritten_since_{0};
  OwnedThread writer_;
  std::once_flag stopped_;
  pid_t owner_pid_ = 0;

  // Writer thread only.
  struct Open;
  std::unique_ptr<Open> open_;
  std::uint64_t sequence_ = 0;
  // The messages the last segment ended whole held (its schema and its batches), which the next
  // one's schema says, so that a reader tells the loss of its last batches (segment_checksum.hpp).
  std::uint64_t ended_messages_ = 0;
  std::uint64_t last_at_ = 0;  // the latest time recorded
  std::optional<std::pair<int, std::string>> failure_;  // a write's failure, not yet told
  std::int64_t batch_since_ = 0;  // the oldest row of the open batch arrived by then; 0: none
  std::uint64_t batches_ = 0;     // batches written
};

// Ends every recording of this process still running (the exit's stop of the feed), all at once,
// within `deadline`. One whose writer has not ended by then (a disk that cannot keep up) is given
// up and kept for good, and a warning names its directory and the events it did not write.
void stop_all_recordings(std::chrono::steady_clock::time_point deadline);

}  // namespace velqor::strelq
