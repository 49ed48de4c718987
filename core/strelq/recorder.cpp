#include "core/strelq/recorder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <pthread.h>
#include <system_error>

#include <fmt/format.h>

#include "core/arrow/column_builder.hpp"
#include "core/observability/log.hpp"
#include "core/strelq/recorder_lanes.hpp"
#include "core/strelq/recording_rows.hpp"
#include "core/strelq/segment_checksum.hpp"
#include "core/strelq/segment_names.hpp"
#include "core/util/fault_points.hpp"
#include "core/util/process.hpp"
#include "core/util/sync_path.hpp"
#include "core/util/unnamed_file.hpp"

namespace velqor::strelq {
namespace {

using detail::kBlockEvents;
using detail::steady_ns;

// At most the blocks a recorder makes before its first event (some 20 MB); a larger bound's
// others are made as the lanes first need them.
constexpr std::size_t kMadeBlocks = 96;
constexpr std::string_view kLogTarget = "velqor::strelq";

// The recorders of this process, for the exit's stop. Never destroyed; a forked child starts
// with an empty list (the parent's mutex may have been held at the fork: a program's thread
// starting a recording), as the feed's list of live sessions does.
struct Live {
  std::mutex mutex;
  std::vector<std::weak_ptr<Recorder>> recorders;
  // Those the exit gave up: their writers may still run until the process is gone.
  std::vector<std::shared_ptr<Recorder>> given_up;
};
std::atomic<Live*> g_live{nullptr};
Live& live() { return *g_live.load(); }
// Made at load, with its child handler (which takes no lock), after the process's own handler.
[[maybe_unused]] const int g_live_at_load = [] {
  velqor::detail::register_process_fork_handler();
  g_live.store(new Live);
  return pthread_atfork(nullptr, nullptr, [] { g_live.store(new Live); });
}();

// Syncs the directory `dir`, whose entries just changed, so that they last through a power loss:
// 0, or the errno. A file system that cannot sync a directory (EINVAL) is let be.
int sync_directory(const std::filesystem::path& dir) {
  const int err = sync_path(dir, O_RDONLY | O_DIRECTORY);
  return err == EINVAL ? 0 : err;
}

}  // namespace

struct Recorder::Open {
  int fd = -1;
  std::filesystem::path path;
  bool named = false;  // the file has its segment name (it has none, or a hidden one, before)
  std::uint64_t first_ns = 0;
  std::uint64_t rows = 0;  // in this segment, written or pending
  off_t good = 0;          // the length of the whole messages written
  // The whole messages written, the schema first: the next one's ordinal, which its checksum
  // binds it to with the segment's number (segment_checksum.hpp).
  std::uint64_t messages = 0;
  std::vector<arrow::ColumnBuilder> columns;
  std::size_t pending = 0;  // rows of the batch, the gathered ones among them
  // The batch's latest data events, not yet in the columns: they go in together, a column at a
  // time (append_recorded_data_rows), before a session event's row, a flush, and the end of a
  // take, as they point into the blocks the writer gives back then.
  std::vector<const StreamEvent*> gathered;

  void take_gathered() {
    if (gathered.empty()) return;
    append_recorded_data_rows(columns, gathered);
    gathered.clear();
  }
};

Result<std::shared_ptr<Recorder>> Recorder::start(RecordingSettings settings) {
  std::error_code ec;
  const auto cannot_make = [&](int err) {
    return std::unexpected(Error::Io{err, fmt::format("cannot make the recording directory {}: {}",
                                                      settings.directory.string(),
                                                      std::system_category().message(err))});
  };
  // The directories about to be made, each one's entry then synced into its parent: a segment
  // synced whole is no use in a directory that a power loss takes away.
  std::vector<std::filesystem::path> made;
  for (std::filesystem::path p = settings.directory; !p.empty() && p != p.parent_path();
       p = p.parent_path()) {
    if (std::filesystem::exists(std::filesystem::symlink_status(p, ec))) break;
    made.push_back(p);
  }
  std::filesystem::create_directories(settings.directory, ec);
  if (ec) return cannot_make(ec.value());
  for (const std::filesystem::path& p : made) {
    // A parent the program may write but not read (a drop box) cannot be opened to be synced:
    // its entry then reaches the disk when the system writes it back.
    const int err = sync_directory(p.parent_path());
    if (err != 0 && err != EACCES) return cannot_make(err);
  }
  std::vector<std::filesystem::path> stale;
  for (const auto& entry : std::filesystem::directory_iterator(settings.directory, ec)) {
    const std::string name = entry.path().filename().string();
    if (segment_sequence(name)) {
      return std::unexpected(Error::invalid_value(
          "directory", fmt::format("{} already holds a recording; record into a new directory",
                                   settings.directory.string())));
    }
    std::error_code kind;
    if (is_staged_segment_name(name) &&
        entry.symlink_status(kind).type() == std::filesystem::file_type::regular) {
      stale.push_back(entry.path());
    }
  }
  if (ec) {
    return std::unexpected(
        Error::Io{ec.value(), fmt::format("cannot read the recording directory {}: {}",
                                          settings.directory.string(), ec.message())});
  }
  // A segment a crash left half made under its hidden name, in a directory that holds no
  // segment: it never held an event (a segment is named before its first batch), and it would
  // stay for good.
  for (const std::filesystem::path& p : stale) ::unlink(p.c_str());
  settings.segment_rows = std::max<std::uint64_t>(settings.segment_rows, 1);
  settings.queue_bound = std::max<std::size_t>(settings.queue_bound, 1);
  std::shared_ptr<Recorder> r(new Recorder(std::move(settings)));
  r->owner_pid_ = this_process();
  {
    // The blocks the lanes fill up to the bound, and the writer's take beside them, are made
    // (their pages touched) here, not by the dispatcher while it delivers.
    std::lock_guard lock(r->mutex_);
    const std::size_t made = std::min<std::size_t>(
        r->settings_.queue_bound / kBlockEvents + 2 * (kRecordingBatchRows / kBlockEvents),
        kMadeBlocks);
    for (std::size_t i = 0; i < made; ++i) {
      r->blocks_.push_back(std::make_unique<Block>());
      r->free_.push_back(r->blocks_.back().get());
    }
  }
  auto thread = OwnedThread::spawn("velqor-recorder", [r = r.get()] { r->run(); });
  if (!thread) return std::unexpected(std::move(thread.error()));
  r->writer_ = std::move(*thread);
  std::lock_guard lock(live().mutex);
  std::erase_if(live().recorders, [](const auto& w) { return w.expired(); });
  live().recorders.push_back(r);
  return r;
}

Recorder::Recorder(RecordingSettings settings) : settings_(std::move(settings)) {}

Recorder::~Recorder() { stop(); }

bool Recorder::running() const { return running_.load(); }

RecordingCounts Recorder::counts() const {
  return {segments_.load(), rows_.load(), bytes_.load(), not_written_.load(), waits_.load()};
}

std::optional<Error> Recorder::error() const {
  // A forked child's recorder is the parent's, whose writer may have held the lock at the fork.
  if (forked_since(owner_pid_)) return std::nullopt;
  std::lock_guard lock(mutex_);
  return error_;
}

std::uint64_t Recorder::tapped() const {
  std::uint64_t n = handed_total_;
  for (const auto& lane : lanes_) n += lane->block->count.load(std::memory_order_acquire);
  return n;
}

void Recorder::request_stop() {
  if (forked_since(owner_pid_)) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
}

bool Recorder::stop(std::chrono::steady_clock::time_point deadline) {
  if (forked_since(owner_pid_)) return true;
  std::call_once(stopped_, [&] {
    request_stop();
    if (writer_.joinable() && !writer_.is_current()) {
      bool ended = true;
      if (deadline != std::chrono::steady_clock::time_point::max()) {
        std::unique_lock lock(mutex_);
        if (!done_.wait_until(lock, deadline, [&] { return writer_done_; })) {
          // What it has not written by now is not written: the writer commits no more.
          given_up_.store(true, std::memory_order_release);
          const std::uint64_t counted = rows_.load() + not_written_.load();
          not_written_.fetch_add(std::max(tapped(), counted) - counted,
                                 std::memory_order_relaxed);
          ended = false;
        }
      }
      // A join knows the exit's edge, where a thread may be parked for good.
      if (ended) (void)writer_.join();
    }
    running_.store(false);
  });
  return !given_up_.load(std::memory_order_acquire);
}

// --- the writer ----------------------------------------------------------------------------------

void Recorder::fail(int code, std::string what) {
  const std::uint64_t written = rows_.load();
  std::string text = fmt::format("recording to {} failed: {}: {} ({} events written)",
                                 settings_.directory.string(), what,
                                 std::generic_category().message(code), written);
  // Told once the writer is done with what it took (run's end).
  if (!failure_) failure_.emplace(code, std::move(text));
}

bool Recorder::write_all(std::span<const std::uint8_t> head,
                         std::span<const std::span<const std::uint8_t>> body) {
  // Given up by the stop, the writer starts no write: the segment ends where it is.
  if (given_up_.load(std::memory_order_acquire)) return false;
  std::vector<iovec> parts;
  parts.reserve(body.size() + 1);
  std::size_t total = 0;
  parts.push_back({const_cast<std::uint8_t*>(head.data()), head.size()});
  for (std::span<const std::uint8_t> p : body) {
    parts.push_back({const_cast<std::uint8_t*>(p.data()), p.size()});
  }
  for (const iovec& v : parts) total += v.iov_len;
  // One gathered write a message (in slices of IOV_MAX parts), resumed where a short one ended.
  std::size_t next = 0;
  while (next < parts.size()) {
    if (parts[next].iov_len == 0) {
      ++next;
      continue;
    }
    const int count = static_cast<int>(std::min<std::size_t>(parts.size() - next, IOV_MAX));
    ssize_t n = ::writev(open_->fd, parts.data() + next, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int code = n < 0 ? errno : ENOSPC;
      // Never a segment that claims more than it holds: back to the last whole message.
      (void)::ftruncate(open_->fd, open_->good);
      fail(code, "writing " + open_->path.string());
      return false;
    }
    for (auto done = static_cast<std::size_t>(n); done != 0;) {
      iovec& v = parts[next];
      const std::size_t step = std::min(done, v.iov_len);
      v.iov_base = static_cast<std::uint8_t*>(v.iov_base) + step;
      v.iov_len -= step;
      done -= step;
      if (v.iov_len == 0) ++next;
    }
  }
  // A segment whose file was removed (with its directory, say) takes writes that no one will
  // read: the recording ends as a failed write does, rather than counting them as written.
  struct stat st {};
  if (open_->named && ::fstat(open_->fd, &st) == 0 && st.st_nlink == 0) {
    fail(ENOENT, "writing " + open_->path.string());
    return false;
  }
  open_->good += static_cast<off_t>(total);
  bytes_.fetch_add(total, std::memory_order_relaxed);
  return true;
}

bool Recorder::sync_segment() {
  // A file system that cannot sync the file (EINVAL) is let be, as with its directory.
  const int err = sync_descriptor(open_->fd, Synced::Data);
  if (err == 0 || err == EINVAL) return true;
  fail(err, "syncing " + open_->path.string());
  return false;
}

bool Recorder::open_segment(std::uint64_t first_ns) {
  auto open = std::make_unique<Open>();
  open->first_ns = first_ns;
  open->path = settings_.directory / segment_name(++sequence_, first_ns);
  // A segment takes its name once its schema is whole on the disk, so that no reader meets one it
  // cannot read (after a crash, or a full disk, right where it was made): made without a name,
  // or under a hidden one where the file system has no unnamed files (or no /proc to name one).
  std::filesystem::path staged;
  int fd = open_unnamed_file(settings_.directory, O_WRONLY, 0644);
  if (fd >= 0 && !reachable_by_entry(fd)) {
    ::close(fd);
    fd = -1;
    errno = 0;
  }
  if (fd < 0 && errno == 0) {
    staged = settings_.directory / staged_segment_name(open->path.filename().string());
    fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  }
  if (fd < 0) {
    fail(errno, "creating " + open->path.string());
    return false;
  }
  open->fd = fd;
  open->columns = recording_columns();
  open->gathered.reserve(kRecordingBatchRows);
  open_ = std::move(open);
  fault_points::hold(fault_points::Point::RecorderSegment);
  std::vector<std::uint8_t> schema = arrow::ipc::schema_message(
      *recording_schema(), {{std::string(kRecordingKey), std::string(kRecordingVersion)}},
      placed_metadata({sequence_, 0}, ended_messages_, first_ns));
  set_checksum(schema);
  bool ok = write_all(schema);
  ok = ok && sync_segment();
  if (ok) {
    open_->messages = 1;
    int err = 0;
    if (staged.empty()) {
      err = link_unnamed_file(fd, open_->path);
    } else if (::rename(staged.c_str(), open_->path.c_str()) != 0) {
      err = errno;
    }
    if (err != 0) {
      fail(err, "creating " + open_->path.string());
      ok = false;
    }
  }
  if (!ok) {
    // Nothing of it is left: its bytes were never a segment's.
    if (!staged.empty()) ::unlink(staged.c_str());
    bytes_.fetch_sub(static_cast<std::uint64_t>(open_->good), std::memory_order_relaxed);
    return false;
  }
  open_->named = true;
  segments_.fetch_add(1, std::memory_order_relaxed);
  // The name lasts through a power loss, as the synced schema does, only once the directory is
  // synced too.
  if (int err = sync_directory(settings_.directory); err != 0) {
    fail(err, "syncing " + settings_.directory.string());
    return false;
  }
  return true;
}

bool Recorder::flush_batch() {
  if (!open_ || open_->pending == 0) return true;
  open_->take_gathered();
  const std::size_t rows = open_->pending;
  open_->pending = 0;
  // The message points into the columns, which are cleared for the next batch once it is
  // written: no buffer is copied, made or freed per batch.
  std::vector<arrow::ColumnBuilder>& cols = open_->columns;
  struct Cleared {
    std::vector<arrow::ColumnBuilder>& cols;
    ~Cleared() {
      for (arrow::ColumnBuilder& c : cols) c.clear();
    }
  } cleared{cols};
  std::optional<arrow::ipc::MessageParts> message;
  try {
    std::vector<arrow::ArrowArray> children(cols.size());
    std::vector<arrow::ArrowArray*> child_ptrs(cols.size());
    std::vector<std::array<const void*, 3>> buffers(cols.size());
    for (std::size_t k = 0; k < cols.size(); ++k) {
      const arrow::ColumnBuilder& c = cols[k];
      if (c.length() != rows || c.text_bytes() > std::numeric_limits<std::int32_t>::max()) {
        throw std::bad_alloc();  // a column the batch cannot hold
      }
      buffers[k] = {c.validity_data(), c.values_data(), c.text_data()};
      children[k] = arrow::ArrowArray{static_cast<std::int64_t>(rows), c.null_count(), 0, 3, 0,
                               buffers[k].data(), nullptr, nullptr, nullptr, nullptr};
      child_ptrs[k] = &children[k];
    }
    const arrow::ArrowArray batch{static_cast<std::int64_t>(rows),
                           0,
                           0,
                           1,
                           static_cast<std::int64_t>(cols.size()),
                           nullptr,
                           child_ptrs.data(),
                           nullptr,
                           nullptr,
                           nullptr};
    message = arrow::ipc::batch_message_parts(*recording_schema(), batch,
                                              placed_metadata({sequence_, open_->messages}));
    set_checksum(message->head, message->body);
  } catch (const std::bad_alloc&) {
    fail(ENOMEM, "making a batch");
    not_written_.fetch_add(rows, std::memory_order_relaxed);
    return false;
  }
  const off_t before = open_->good;
  if (!write_all(message->head, message->body)) {
    if (!given_up_.load(std::memory_order_acquire)) {
      not_written_.fetch_add(rows, std::memory_order_relaxed);
    }
    return false;
  }
  {
    // With the stop's give-up, which counts what is written by then: a batch is written, and
    // counted, either before it or not at all.
    std::lock_guard lock(mutex_);
    if (!given_up_.load(std::memory_order_relaxed)) {
      rows_.fetch_add(rows, std::memory_order_relaxed);
      batch_since_ = 0;
      ++batches_;
      ++open_->messages;
      return true;
    }
  }
  (void)::ftruncate(open_->fd, before);
  bytes_.fetch_sub(static_cast<std::uint64_t>(open_->good - before), std::memory_order_relaxed);
  open_->good = before;
  return false;
}

bool Recorder::close_segment() {
  if (!open_) return true;
  bool ok = flush_batch() && write_all(arrow::ipc::end_of_stream());
  ok = ok && sync_segment();
  ended_messages_ = ok ? open_->messages : 0;
  ::close(open_->fd);
  open_.reset();
  return ok;
}

bool Recorder::write_rows(const std::vector<Taken>& taken, std::size_t& consumed) {
  for (const Taken& t : taken) {
    for (std::uint32_t i = t.block->taken; i < t.upto; ++i) {
      const Block::Slot& s = t.block->slots[i];
      // A session event is stamped as it is delivered, never before the event recorded ahead of
      // it.
      std::uint64_t at = s.at;
      if (!is_data_event(s.event)) at = std::max(at, last_at_);
      last_at_ = std::max(last_at_, at);
      if (open_ && (open_->rows >= settings_.segment_rows ||
                    (at > open_->first_ns &&
                     std::chrono::nanoseconds(at - open_->first_ns) >= settings_.segment_span))) {
        if (!close_segment()) return false;
      }
      if (!open_ && !open_segment(at)) return false;
      if (is_data_event(s.event)) {
        open_->gathered.push_back(&s.event);
      } else {
        open_->take_gathered();
        append_recorded_row(open_->columns, s.event, at);
      }
      ++consumed;
      ++open_->rows;
      if (++open_->pending >= kRecordingBatchRows && !flush_batch()) return false;
    }
  }
  // The gathered events are the taken blocks', which go back to the taps once this returns.
  if (open_) open_->take_gathered();
  return true;
}

void Recorder::run() {
  // However it ends, the stop's wait for it ends with it.
  struct Done {
    Recorder& r;
    ~Done() {
      {
        std::lock_guard lock(r.mutex_);
        r.writer_done_ = true;
      }
      r.done_.notify_all();
    }
  } done{*this};
  auto next_flush = std::chrono::steady_clock::now() + settings_.flush;
  std::vector<Taken> taken;
  std::vector<Block*> written;
  std::vector<std::uint64_t> firsts;  // each live lane's events taken before a take
  bool ok = true;
  while (ok) {
    bool last = false;
    std::size_t events = 0;
    std::int64_t take_at = 0;
    // The oldest event of the take arrived by `take_oldest`: the earliest of its lanes' marks
    // that bound their first events taken, or the take's own time (after which nothing it holds
    // arrived) where none does (a lane without one, a tap that has ended).
    std::int64_t take_oldest = 0;
    {
      fault_points::hold(fault_points::Point::RecorderTake);
      std::unique_lock lock(mutex_);
      wake_.wait_until(lock, next_flush, [&] {
        return stopping_ || wanted_ || handed_events_ >= kRecordingBatchRows;
      });
      wanted_ = false;
      firsts.clear();
      for (const auto& lane : lanes_) firsts.push_back(lane->taken.load(std::memory_order_relaxed));
      // Every lane's events so far: its blocks handed over, in order, then what its tap has
      // filled of the block it holds.
      auto take = [&](Block* b, bool whole) {
        const std::uint32_t upto = b->count.load(std::memory_order_acquire);
        if (b->lane) {
          b->lane->taken.store(b->lane->taken.load(std::memory_order_relaxed) + (upto - b->taken),
                               std::memory_order_release);
        }
        events += upto - b->taken;
        if (whole || upto > b->taken) taken.push_back({b, upto, whole});
      };
      for (Block* b : handed_) take(b, true);
      handed_.clear();
      handed_events_ = 0;
      for (const auto& lane : lanes_) take(lane->block, false);
      for (std::size_t i = 0; i < lanes_.size(); ++i) {
        const Lane& lane = *lanes_[i];
        if (lane.taken.load(std::memory_order_relaxed) == firsts[i]) continue;  // none of it
        if (const std::int64_t bound = lane.arrival_bound(firsts[i], 0); bound != 0) {
          take_oldest = take_oldest == 0 ? bound : std::min(take_oldest, bound);
        }
      }
      last = stopping_;
      // Nothing tapped from now on would be written.
      if (last) closed_.store(true, std::memory_order_relaxed);
    }
    if (events != 0) {
      take_at = steady_ns();
      // The least of upper bounds of the arrivals of its lanes' first events bounds the oldest
      // one's; the take's own time bounds those of parts without a mark.
      if (take_oldest == 0) take_oldest = take_at;
      unwritten_since_.store(batch_since_ != 0 ? std::min(batch_since_, take_oldest) : take_oldest,
                             std::memory_order_relaxed);
    }
    room_.notify_all();
    if (events != 0) fault_points::hold(fault_points::Point::RecorderWrite);
    std::size_t consumed = 0;
    const std::uint64_t batches_before = batches_;
    ok = write_rows(taken, consumed);
    // A failed write counted what it had taken; the rest of the events were never written.
    if (!ok && !given_up_.load(std::memory_order_acquire)) {
      not_written_.fetch_add(events - consumed, std::memory_order_relaxed);
    }
    for (const Taken& t : taken) {
      t.block->taken = t.upto;
      if (t.whole) {
        t.block->contracts.clear();
        written.push_back(t.block);
      }
    }
    taken.clear();
    if (!written.empty()) {
      std::lock_guard lock(mutex_);
      for (Block* b : written) {
        b->lane = nullptr;
        free_.push_back(b);
      }
      written.clear();
    }
    if (ok && (last || std::chrono::steady_clock::now() >= next_flush)) {
      ok = flush_batch();
      next_flush = std::chrono::steady_clock::now() + settings_.flush;
    }
    // The rows left in the open batch came with this take, unless older ones were there: all of
    // it, its oldest among them, unless a batch was written meanwhile (then the later of them,
    // which arrived by the take).
    if (open_ && open_->pending != 0 && batch_since_ == 0) {
      batch_since_ = batches_ == batches_before ? take_oldest : take_at;
    }
    unwritten_since_.store(batch_since_, std::memory_order_relaxed);
    if (last) break;
  }
  if (ok) (void)close_segment();
  if (open_) {
    ::close(open_->fd);
    open_.reset();
  }
  // Given up by the stop, the recording's end was counted there.
  if (!failure_ || given_up_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(mutex_);
  failed_ = true;
  closed_.store(true, std::memory_order_relaxed);
  // The events of blocks whose tap has ended are counted here, a live tap's by its lane.
  for (Block* b : handed_) {
    if (!b->lane) {
      not_written_.fetch_add(b->count.load(std::memory_order_relaxed) - b->taken,
                             std::memory_order_relaxed);
    }
  }
  error_ = Error::Io{failure_->first, failure_->second};
  report_ = events::RecordingError{std::move(failure_->second)};
  has_report_.store(true, std::memory_order_release);
  running_.store(false);
  room_.notify_all();
}

void stop_all_recordings(std::chrono::steady_clock::time_point deadline) {
  std::vector<std::shared_ptr<Recorder>> all;
  {
    std::lock_guard lock(live().mutex);
    for (const auto& w : live().recorders) {
      if (auto r = w.lock()) all.push_back(std::move(r));
    }
  }
  // Every writer at once, each until the one deadline.
  for (const auto& r : all) r->request_stop();
  for (const auto& r : all) {
    if (r->stop(deadline)) continue;
    {
      std::lock_guard lock(live().mutex);
      live().given_up.push_back(r);
    }
    VELQOR_LOG(obs::Level::Warn, kLogTarget,
               "the program ended before the recording had written its last events (its disk "
               "did not keep up): its segments hold every event up to its last whole batch",
               {"directory", r->directory().string()}, {"not_written", r->counts().not_written});
  }
}
}  // namespace velqor::strelq
