#include "feed/recording.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <deque>
#include <filesystem>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "binding/gil.hpp"
#include "binding/html.hpp"
#include "binding/module.hpp"
#include "core/observability/log.hpp"
#include "core/strelq/batch_reader.hpp"
#include "core/strelq/recorder.hpp"
#include "core/strelq/recording_rows.hpp"
#include "core/strelq/segment_reader.hpp"
#include "feed/event_callback.hpp"
#include "feed/stream_control.hpp"
#include "feed/stream_events.hpp"
#include "rows/arrow_export.hpp"
#include "rows/parquet_file.hpp"
#include "runtime/blocking.hpp"
#include "runtime/awaitable.hpp"
#include "services/errors.hpp"

namespace velqor::py {
namespace {

using strelq::RecordedEvent;
using strelq::Recorder;
using Clock = std::chrono::steady_clock;

PyResult<std::filesystem::path> path_arg(PyObject* o, std::string_view param) {
  auto bytes = path_bytes(o, param);
  if (!bytes) return std::unexpected(bytes.error());
  return std::filesystem::path(std::move(*bytes));
}

PyResult<std::optional<double>> optional_positive(PyObject* o, std::string_view param) {
  if (o == nullptr || o == Py_None) return std::optional<double>();
  auto v = arg::f64(o, param);
  if (!v) return std::unexpected(v.error());
  if (!(*v > 0) || !std::isfinite(*v)) {
    return std::unexpected(
        raise_error(PyExc_ValueError, fmt::format("{} must be a positive number", param)));
  }
  return std::optional<double>(*v);
}

// --- Recording ----------------------------------------------------------------------------------

struct RecordingValue {
  std::shared_ptr<Recorder> recorder;
  std::weak_ptr<strelq::StreamingState> state;
};

RecordingValue& recording_of(PyObject* self) { return value_of<RecordingValue>(self); }

void stop_recording(PyObject* self) {
  RecordingValue v = recording_of(self);
  gil::Release unlocked;
  if (auto state = v.state.lock()) {
    state->detach_recorder(v.recorder);
  } else {
    v.recorder->stop();
  }
}

PyObject* stop(PyObject* self) {
  stop_recording(self);
  Py_RETURN_NONE;
}

PyObject* enter(PyObject* self) { return Ref::borrow(self).release(); }

constexpr Signature kExitSig{"Recording.__exit__", kExitParams};

PyObject* exit(PyObject* self, FastArgs a) {
  Bound<3> b{};
  if (!bind_args(kExitSig, a, b)) return nullptr;
  stop_recording(self);
  Py_RETURN_FALSE;
}

template <std::uint64_t strelq::RecordingCounts::*Field>
PyObject* count(PyObject* self) {
  return PyLong_FromUnsignedLongLong(recording_of(self).recorder->counts().*Field);
}

PyObject* running(PyObject* self) { return to_py(recording_of(self).recorder->running()); }

PyObject* directory(PyObject* self) {
  return to_str(recording_of(self).recorder->directory().string()).release();
}

PyObject* error(PyObject* self) {
  auto e = recording_of(self).recorder->error();
  if (!e) Py_RETURN_NONE;
  return hand_over(to_exception(error_to_pyerr(std::move(*e))));
}

PyObject* repr(PyObject* self) {
  const Recorder& r = *recording_of(self).recorder;
  const auto c = r.counts();
  return to_str(fmt::format("Recording(directory={:?}, running={}, segments={}, rows={}, "
                            "bytes={}, not_written={})",
                            r.directory().string(), r.running() ? "True" : "False", c.segments,
                            c.rows, c.bytes, c.not_written))
      .release();
}

// The recording in a notebook: where it goes, whether it runs and its counts, from the same
// reading as its repr.
PyObject* repr_html(PyObject* self) {
  const Recorder& r = *recording_of(self).recorder;
  const auto c = r.counts();
  HtmlTable t{"Recording", {"", ""}, {}, {}};
  t.rows = {{"directory", r.directory().string()},
            {"running", r.running() ? "True" : "False"},
            {"segments", std::to_string(c.segments)},
            {"rows", std::to_string(c.rows)},
            {"bytes", std::to_string(c.bytes)},
            {"not_written", std::to_string(c.not_written)}};
  if (auto e = r.error()) t.rows.push_back({"error", e->display()});
  return to_str(html_table(t)).release();
}

ClassSpec recording_spec() {
  ClassSpec spec;
  spec.name = "Recording";
  spec.doc =
      "The handle of a feed's recording, which `record()` returns: how far it is, and its "
      "`stop()`. A context manager that stops the recording on exit; the session stays live.";
  spec.basicsize = sizeof(Instance<RecordingValue>);
  spec.dealloc = &dealloc<RecordingValue>;
  spec.slots = {slot(Py_tp_repr, &tramp::unary<repr>)};
  spec.methods = {
      noargs_method<&stop>("stop",
                           "Ends the recording (its queued events written, its open segment "
                           "ended whole) and returns once it has; the session goes on. A second "
                           "call does nothing."),
      noargs_method<&enter>("__enter__", "Returns the recording."),
      noargs_method<&repr_html>("_repr_html_",
                                "The recording as a notebook shows it: a table of its directory, "
                                "state and counts."),
      method<&exit>("__exit__", kExitSig, "Stops the recording and returns False."),
  };
  spec.properties = {
      {"directory", &tramp::get<directory>, nullptr, "The directory the segments go to."},
      {"running", &tramp::get<running>, nullptr,
       "False once the recording has ended: stopped (by stop(), the feed's stop or the exit), or "
       "ended by a failed write."},
      {"segments", &tramp::get<count<&strelq::RecordingCounts::segments>>, nullptr,
       "Segments begun so far."},
      {"rows", &tramp::get<count<&strelq::RecordingCounts::rows>>, nullptr,
       "Events written to the segments so far."},
      {"bytes", &tramp::get<count<&strelq::RecordingCounts::bytes>>, nullptr,
       "Bytes written to the segments so far."},
      {"not_written", &tramp::get<count<&strelq::RecordingCounts::not_written>>, nullptr,
       "Events delivered once a write had failed, which the recording could not hold."},
      {"waits", &tramp::get<count<&strelq::RecordingCounts::waits>>, nullptr,
       "Times delivery waited for the recorder's full queue (each reported by a "
       "RecordingBehind event)."},
      {"error", &tramp::get<error>, nullptr,
       "The exception that ended the recording (a failed write), or None."},
  };
  return spec;
}

TypeCell& recording_type() {
  static TypeCell cell(&recording_spec);
  return cell;
}

}  // namespace

PyObject* feed_record(const Signature& sig, const std::shared_ptr<strelq::StreamingState>& state,
                      FastArgs a) {
  Bound<4> b{};
  if (!bind_args(sig, a, b)) return nullptr;
  auto dir = path_arg(b[0], "directory");
  if (!dir) return nullptr;
  strelq::RecordingSettings settings;
  settings.directory = std::move(*dir);
  if (b[1] != nullptr && b[1] != Py_None) {
    auto rows = arg::u64(b[1], "segment_rows");
    if (!rows) return nullptr;
    if (*rows == 0) return raise_error(PyExc_ValueError, "segment_rows must be at least 1"), nullptr;
    settings.segment_rows = *rows;
  }
  auto seconds = optional_positive(b[2], "segment_seconds");
  if (!seconds) return nullptr;
  if (*seconds) {
    settings.segment_span = std::chrono::nanoseconds(
        static_cast<std::int64_t>(std::min(**seconds, 1e9) * 1e9));
  }
  if (b[3] != nullptr && b[3] != Py_None) {
    auto flush = arg::u64(b[3], "flush_ms");
    if (!flush) return nullptr;
    if (*flush == 0) return raise_error(PyExc_ValueError, "flush_ms must be at least 1"), nullptr;
    settings.flush = std::chrono::milliseconds(std::min<std::uint64_t>(*flush, 86'400'000));
  }
  if (!refuse_inherited(*state)) return nullptr;
  Result<std::shared_ptr<Recorder>> started;
  {
    gil::Release unlocked;
    started = Recorder::start(std::move(settings));
    if (started) {
      if (auto attached = state->attach_recorder(*started); !attached) {
        (*started)->stop();
        started = std::unexpected(std::move(attached.error()));
      }
    }
  }
  if (!started) return raise(std::move(started.error())), nullptr;
  return hand_over(create_object(recording_type(), RecordingValue{std::move(*started), state}));
}

namespace {

// --- reading back ---------------------------------------------------------------------------

// A segment cut short: read up to its last whole batch (`tail` says what it left), or skipped,
// cut before its schema was whole (`size` bytes), or its schema damaged (`damage` says how).
struct CutSegment {
  std::filesystem::path path;
  std::optional<strelq::SegmentReader::Tail> tail;
  std::uint64_t size;
  std::optional<std::string> damage;
  std::optional<std::string> lost;  // what it lost at its end, its marker kept
};

// The events of a recording in order, batch by batch, between `start` (from) and `end` (before).
struct Cursor {
  std::vector<std::filesystem::path> segments;
  bool alone = false;  // one file given, rather than a recording's directory
  std::size_t next_segment = 0;
  std::optional<strelq::SegmentReader> reader;
  std::vector<CutSegment> cut;
  std::uint64_t start = 0, end = UINT64_MAX;
  bool sound = false;  // a segment with a sound schema was read
  std::optional<Error> first_damaged;
  // The segment read last, when it ended whole (its marker, no bytes left): what the next one's
  // schema says it ended with must be what it held.
  struct Ended {
    std::filesystem::path path;
    std::uint64_t sequence;
    std::uint64_t messages;
  };
  std::optional<Ended> ended;
  // The last segment whose schema gave a place: its index among `segments` and its number. The
  // segments of a directory are numbered without a gap, so each one after it must have the
  // number as many after its.
  std::optional<std::pair<std::size_t, std::uint64_t>> placed;
  // The open segment's schema gives another number than its place in the sequence does.
  std::optional<std::uint64_t> misnumbered;

  // The next batch's events; empty at the end. Reads files: call without the lock.
  Result<std::vector<RecordedEvent>> next() {
    while (true) {
      if (!reader) {
        if (next_segment == segments.size()) {
          // Damage costs only its own segment, but a recording none of whose segments has a
          // sound schema is none to read.
          if (!sound && first_damaged) {
            const auto* decode = first_damaged->get<Error::Decode>();
            return std::unexpected(Error::codec(fmt::format(
                "{} holds no segment whose schema is sound: {}",
                segments.front().parent_path().string(),
                decode ? decode->message : first_damaged->display())));
          }
          return std::vector<RecordedEvent>{};
        }
        // Only the newest segment may end in a tail that a crash tore.
        const bool newest = next_segment + 1 == segments.size();
        auto r = strelq::SegmentReader::open(segments[next_segment++], newest);
        if (!r) return std::unexpected(std::move(r.error()));
        if (r->schema_cut() || r->schema_damage()) {
          // In a recording, a segment a crash or a full disk cut as it was made holds nothing
          // yet, and one whose schema is damaged nothing to read; the others are read. A file
          // given alone is no recording to tell it by.
          if (alone) return std::unexpected(r->refusal());
          if (r->schema_damage() && !first_damaged) first_damaged = r->refusal();
          cut.push_back({r->path(), std::nullopt, r->size(), r->schema_damage(), std::nullopt});
          ended.reset();
          continue;
        }
        sound = true;
        // Only of the segment its schema follows: a copy of another segment's in its place says
        // nothing of the one before (and is damage of its own).
        if (const auto said = r->previous_messages();
            said && ended && ended->sequence != 0 && r->sequence() == ended->sequence + 1 &&
            *said != ended->messages) {
          cut.push_back({ended->path, std::nullopt, 0, std::nullopt,
                         strelq::lost_end_text(ended->path, ended->messages, *said)});
        }
        ended.reset();
        misnumbered.reset();
        if (const std::uint64_t seq = r->sequence(); seq != 0) {
          const std::size_t at = next_segment - 1;
          if (placed && seq != placed->second + (at - placed->first)) {
            misnumbered = placed->second + (at - placed->first);
          } else {
            placed.emplace(at, seq);
          }
        }
        reader = std::move(*r);
      }
      auto events = reader->next();
      if (!events) return events;
      if (events->empty()) {
        if (misnumbered && reader->messages_read() == 1) {
          // A segment that holds no batch has only its schema to say whose it is: another
          // segment's schema in its place (copied, or left) loses what it held, untold by
          // anything else. One that holds batches is judged by them (their places, its first
          // event's receive time and its name).
          cut.push_back({reader->path(), std::nullopt, reader->size(),
                         fmt::format("its schema is segment {}'s, where segment {} belongs, and "
                                     "it holds no batch of its own",
                                     reader->sequence(), *misnumbered),
                         std::nullopt});
        } else if (reader->tail()) {
          cut.push_back({reader->path(), reader->tail(), reader->size(), std::nullopt,
                         std::nullopt});
        } else {
          ended = Ended{reader->path(), reader->sequence(), reader->messages_read()};
        }
        reader.reset();
        continue;
      }
      std::erase_if(*events, [&](const RecordedEvent& e) { return e.at < start || e.at >= end; });
      if (!events->empty()) return events;
    }
  }
};

// A read's failure, or the Ctrl-C that came meanwhile: a signal that cut a file's step short (or
// arrived while it ran) is the program's, and wins over what it made of the file.
Raised raise_read_error(Error error) {
  if (PyErr_CheckSignals() < 0) return Raised{};
  return raise(std::move(error));
}

PyResult<std::uint64_t> time_arg(PyObject* o, std::string_view param, std::uint64_t fallback) {
  if (o == nullptr || o == Py_None) return fallback;
  if (PyLong_Check(o)) return arg::u64(o, param);
  Ref ts = Ref::steal(PyObject_CallMethod(o, "timestamp", nullptr));
  if (!ts) {
    PyErr_Clear();
    return std::unexpected(raise_error(
        PyExc_TypeError,
        fmt::format("{} must be a datetime or an int of nanoseconds since the epoch", param)));
  }
  const double secs = PyFloat_AsDouble(ts.get());
  if (secs == -1.0 && PyErr_Occurred()) return raised();
  return static_cast<std::uint64_t>(std::max(0.0, secs * 1e9));
}

PyResult<Cursor> open_cursor(PyObject* path, PyObject* start, PyObject* end) {
  auto p = path_arg(path, "path");
  if (!p) return std::unexpected(p.error());
  Cursor c;
  auto from = time_arg(start, "start", 0);
  if (!from) return std::unexpected(from.error());
  auto to = time_arg(end, "end", UINT64_MAX);
  if (!to) return std::unexpected(to.error());
  c.start = *from;
  c.end = *to;
  Result<std::vector<std::filesystem::path>> segments;
  {
    gil::Release unlocked;
    segments = strelq::recording_segments(*p);
  }
  if (!segments) return std::unexpected(raise_read_error(std::move(segments.error())));
  c.segments = std::move(*segments);
  c.alone = c.segments.size() == 1 && c.segments.front() == *p;
  return c;
}

PyResult<std::vector<RecordedEvent>> read_next(Cursor& c) {
  Result<std::vector<RecordedEvent>> events;
  {
    gil::Release unlocked;
    // Each read is a turn of the replay: a cancellation of the program's that came while the
    // callbacks ran ends the thread here.
    gil::act_on_cancellation();
    events = c.next();
  }
  if (!events) return std::unexpected(raise_read_error(std::move(events.error())));
  return std::move(*events);
}

// For each segment that was cut short or damaged, once: which file, and what of it was left (from
// which offset, how many bytes, what follows), as a RuntimeWarning and a warning of the library's
// log (logger velqor.strelq), as the recorder's own are.
PyStatus warn_cuts(Cursor& c) {
  std::vector<CutSegment> cut = std::exchange(c.cut, {});
  for (const CutSegment& s : cut) {
    const std::string text =
        s.lost     ? *s.lost
        : s.tail   ? strelq::left_text(s.path, *s.tail)
        : s.damage ? fmt::format("recording segment {} is damaged in its schema ({}): none of its "
                                 "{} bytes were read; it was skipped",
                                 s.path.string(), *s.damage, s.size)
                   : fmt::format("recording segment {} was cut short before its schema was whole "
                                 "({} bytes: a crash, a full disk, or it is still being made): it "
                                 "holds no events and was skipped",
                                 s.path.string(), s.size);
    VELQOR_LOG(obs::Level::Warn, "velqor::strelq", text);
    if (!warn_runtime(text)) return raised();
  }
  return {};
}

// The pace of a replay: an event recorded `d` after the first is due `d / speed` after the
// first was handed over.
struct Pace {
  std::optional<double> speed;
  std::optional<std::uint64_t> first_at;
  Clock::time_point first_wall{};

  Clock::time_point due(std::uint64_t at) {
    if (!first_at) {
      first_at = at;
      first_wall = Clock::now();
    }
    const double gap = at > *first_at ? static_cast<double>(at - *first_at) / *speed : 0.0;
    return first_wall + std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(gap, 1e18)));
  }
  // Seconds until the event is due (0 when it is), without waiting.
  double delay(std::uint64_t at) {
    if (!speed) return 0;
    // `due` before `now`, in two statements: at the first event `due` starts the clock, and a
    // `now` read ahead of it would make that event due a moment later rather than at once.
    const Clock::time_point until = due(at);
    const auto left = until - Clock::now();
    return left.count() > 0 ? std::chrono::duration<double>(left).count() : 0.0;
  }
  // Waits until the event is due, with the lock released, checking for Ctrl-C every 20 ms.
  PyStatus wait(std::uint64_t at) {
    if (!speed) return {};
    const Clock::time_point until = due(at);
    if (Clock::now() >= until) return {};
    Ref interrupted;
    {
      gil::Release unlocked;
      while (!interrupted) {
        const auto now = Clock::now();
        if (now >= until) break;
        {
          // A turn of a blocking call: a cancellation of the program's ends the thread here.
          const gil::CancelTurn turn;
          std::this_thread::sleep_for(
              std::min<Clock::duration>(until - now, std::chrono::milliseconds(20)));
        }
        interrupted = detail::check_signals();
      }
    }
    if (!interrupted) return {};
    restore_exception(std::move(interrupted));
    return raised();
  }
};

PyResult<std::optional<double>> speed_arg(PyObject* o) { return optional_positive(o, "speed"); }

// --- replay ---------------------------------------------------------------------------------

constexpr Param kReplayParams[] = {{"path"},
                                   {"callback"},
                                   {"speed", true, "None"},
                                   {"start", true, "None"},
                                   {"end", true, "None"}};
constexpr Signature kReplaySig{"replay", kReplayParams};

PyObject* replay(PyObject*, FastArgs a) {
  Bound<5> b{};
  if (!bind_args(kReplaySig, a, b)) return nullptr;
  PyObject* callback = b[1];
  if (!PyCallable_Check(callback)) {
    return raise_error(PyExc_TypeError, "replay callback must be callable"), nullptr;
  }
  auto speed = speed_arg(b[2]);
  if (!speed) return nullptr;
  auto cursor = open_cursor(b[0], b[3], b[4]);
  if (!cursor) return nullptr;
  Pace pace;
  pace.speed = *speed;
  std::uint64_t handed = 0;
  EventCallback call(Ref::borrow(callback));
  while (true) {
    auto events = read_next(*cursor);
    if (!events) return nullptr;
    if (events->empty()) break;
    for (const RecordedEvent& e : *events) {
      if (!pace.wait(e.at)) return nullptr;
      auto called = call(e.event);
      if (!called) return nullptr;
      Ref result = Ref::steal(*called);
      ++handed;
      if (!result) {
        // As a live session reports a callback that raised, and goes on; an interrupt or an
        // exit is the program's, and ends the replay.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
        PyErr_WriteUnraisable(nullptr);
      }
      if ((handed & 255) == 0 && PyErr_CheckSignals() < 0) return nullptr;
    }
    if (PyErr_CheckSignals() < 0) return nullptr;
  }
  if (!warn_cuts(*cursor)) return nullptr;
  return PyLong_FromUnsignedLongLong(handed);
}

// --- ReplayBatches --------------------------------------------------------------------------

enum class BatchForm : unsigned char { Stream, Recording };

struct ReplayValue {
  Cursor cursor;
  Pace pace;
  BatchForm form = BatchForm::Stream;
  std::size_t batch_size = 65536;
  std::deque<RecordedEvent> carry;
  bool done = false;
};
// Held through a pointer: a deque may allocate as it moves.
struct ReplayHolder {
  std::unique_ptr<ReplayValue> value;
};
ReplayValue& replay_of(PyObject* self) { return *value_of<ReplayHolder>(self).value; }

// The next batch's events: `batch_size` rows of the form (data events only for the stream's),
// fewer at the end; empty once there are none.
PyResult<std::vector<RecordedEvent>> take_batch(ReplayValue& v) {
  std::vector<RecordedEvent> out;
  std::size_t rows = 0;
  while (rows < v.batch_size) {
    if (v.carry.empty()) {
      if (v.done) break;
      auto more = read_next(v.cursor);
      if (!more) return std::unexpected(more.error());
      if (more->empty()) {
        v.done = true;
        break;
      }
      for (auto& e : *more) v.carry.push_back(std::move(e));
    }
    RecordedEvent e = std::move(v.carry.front());
    v.carry.pop_front();
    if (v.form == BatchForm::Stream && !strelq::is_data_event(e.event)) continue;
    out.push_back(std::move(e));
    ++rows;
  }
  return out;
}

PyResult<Ref> batch_of(ReplayValue& v, const std::vector<RecordedEvent>& events) {
  arrow::BatchResult<arrow::RecordBatch> batch = [&] {
    if (v.form == BatchForm::Recording) return strelq::recording_batch(events);
    std::vector<const strelq::StreamEvent*> ptrs;
    ptrs.reserve(events.size());
    for (const auto& e : events) ptrs.push_back(&e.event);
    return strelq::data_batch(ptrs);
  }();
  if (!batch) return std::unexpected(raise_batch_error(batch.error()));
  return record_batch_to_pyarrow(std::move(*batch));
}

PyObject* iter_self(PyObject* self) { return Ref::borrow(self).release(); }

PyObject* next(PyObject* self) {
  ReplayValue& v = replay_of(self);
  // The rows of recording(), which only pyarrow's reader asks for: its frames around the call
  // (its take of the interpreter's lock among them) may not be unwound, so its reads make no
  // turn, as a call made by code the library runs makes none (gil::CancelTurn). A cancellation
  // that came meanwhile is the program's to meet once the reader has returned.
  std::optional<gil::Entry> inside_a_reader;
  if (v.form == BatchForm::Recording) inside_a_reader.emplace();
  auto events = take_batch(v);
  if (!events) return nullptr;
  if (events->empty()) {
    if (!warn_cuts(v.cursor)) return nullptr;
    return nullptr;  // StopIteration
  }
  if (!v.pace.wait(events->back().at)) return nullptr;
  return hand_over(batch_of(v, *events));
}

PyObject* anext(PyObject* self) {
  ReplayValue& v = replay_of(self);
  auto events = take_batch(v);
  if (!events) return nullptr;
  if (events->empty()) {
    if (!warn_cuts(v.cursor)) return nullptr;
    PyErr_SetNone(PyExc_StopAsyncIteration);
    return nullptr;
  }
  const double delay = v.pace.delay(events->back().at);
  auto batch = batch_of(v, *events);
  if (!batch) return nullptr;
  if (delay <= 0) return hand_over(ready_awaitable(std::move(*batch)));
  // Paced on the loop: the batch is the result of asyncio.sleep, which a cancel ends at once.
  Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return nullptr;
  Ref d = Ref::steal(PyFloat_FromDouble(delay));
  if (!d) return nullptr;
  return PyObject_CallMethod(asyncio.get(), "sleep", "OO", d.get(), batch->get());
}

PyObject* schema(PyObject* self) {
  return hand_over(schema_to_pyarrow(replay_of(self).form == BatchForm::Recording
                                         ? strelq::recording_schema()
                                         : strelq::batch_schema()));
}

ClassSpec replay_batches_spec() {
  ClassSpec spec;
  spec.name = "ReplayBatches";
  spec.doc =
      "The record batches of a recording, in order, which `replay_batches()` returns: an "
      "`Iterable` and an `AsyncIterable` of `pyarrow.RecordBatch` values of the schema "
      "`batches()` gives.";
  spec.basicsize = sizeof(Instance<ReplayHolder>);
  spec.dealloc = &dealloc<ReplayHolder>;
  spec.slots = {
      slot(Py_tp_iter, &tramp::unary<iter_self>), slot(Py_tp_iternext, &tramp::unary<next>),
      slot(Py_am_aiter, &tramp::unary<iter_self>), slot(Py_am_anext, &tramp::unary<anext>)};
  spec.properties = {
      {"schema", &tramp::get<schema>, nullptr, "The pyarrow.Schema every batch has."},
  };
  return spec;
}

TypeCell& replay_batches_type() {
  static TypeCell cell(&replay_batches_spec);
  return cell;
}

PyResult<Ref> open_batches(PyObject* path, PyObject* batch_size, PyObject* speed, BatchForm form) {
  auto held = std::make_unique<ReplayValue>();
  ReplayValue& v = *held;
  v.form = form;
  if (batch_size != nullptr && batch_size != Py_None) {
    auto n = arg::u64(batch_size, "batch_size");
    if (!n) return std::unexpected(n.error());
    if (*n == 0 || *n > 1'048'576) {
      return std::unexpected(
          raise_error(PyExc_ValueError, "batch_size must be between 1 and 1,048,576"));
    }
    v.batch_size = static_cast<std::size_t>(*n);
  }
  auto s = speed_arg(speed);
  if (!s) return std::unexpected(s.error());
  v.pace.speed = *s;
  auto cursor = open_cursor(path, nullptr, nullptr);
  if (!cursor) return std::unexpected(cursor.error());
  v.cursor = std::move(*cursor);
  return create_object(replay_batches_type(), ReplayHolder{std::move(held)});
}

constexpr Param kReplayBatchesParams[] = {
    {"path"}, {"batch_size", true, "None"}, {"speed", true, "None"}};
constexpr Signature kReplayBatchesSig{"replay_batches", kReplayBatchesParams};

PyObject* replay_batches(PyObject*, FastArgs a) {
  Bound<3> b{};
  if (!bind_args(kReplayBatchesSig, a, b)) return nullptr;
  return hand_over(open_batches(b[0], b[1], b[2], BatchForm::Stream));
}

// --- recording(), recording_to_parquet() ----------------------------------------------------

PyResult<Ref> open_recording(PyObject* path) {
  auto rows = open_batches(path, nullptr, nullptr, BatchForm::Recording);
  if (!rows) return rows;
  Ref pyarrow = Ref::steal(PyImport_ImportModule("pyarrow"));
  if (!pyarrow) return raised();
  auto schema = schema_to_pyarrow(strelq::recording_schema());
  if (!schema) return schema;
  Ref reader_class = Ref::steal(PyObject_GetAttrString(pyarrow.get(), "RecordBatchReader"));
  if (!reader_class) return raised();
  Ref reader = Ref::steal(PyObject_CallMethod(reader_class.get(), "from_batches", "OO",
                                              schema->get(), rows->get()));
  if (!reader) return raised();
  return reader;
}

constexpr Param kRecordingParams[] = {{"path"}};
constexpr Signature kRecordingSig{"recording", kRecordingParams};

PyObject* recording(PyObject*, FastArgs a) {
  Bound<1> b{};
  if (!bind_args(kRecordingSig, a, b)) return nullptr;
  return hand_over(open_recording(b[0]));
}

constexpr Param kToParquetParams[] = {{"path"}, {"target"}};
constexpr Signature kToParquetSig{"recording_to_parquet", kToParquetParams};

PyObject* recording_to_parquet(PyObject*, FastArgs a) {
  Bound<2> b{};
  if (!bind_args(kToParquetSig, a, b)) return nullptr;
  auto rows = open_batches(b[0], nullptr, nullptr, BatchForm::Recording);
  if (!rows) return nullptr;
  // Written beside the target without its name and published whole, as every Parquet write of
  // the library is: a recording refused on the way (or a Ctrl-C) leaves a file already there as
  // it was, and nothing else.
  auto file = ParquetFile::open(b[1]);
  if (!file) return nullptr;
  const auto fail = [&]() -> PyObject* {
    (*file)->abandon();
    return nullptr;
  };
  auto schema = schema_to_pyarrow(strelq::recording_schema());
  if (!schema || !(*file)->begin(schema->get())) return fail();
  ReplayValue& v = replay_of(rows->get());
  std::uint64_t written = 0;
  // One batch at a time: what is held is the batch being written.
  while (true) {
    auto events = take_batch(v);
    if (!events) return fail();
    if (events->empty()) break;
    auto batch = batch_of(v, *events);
    if (!batch) return fail();
    written += events->size();
    if (!(*file)->write(std::move(*batch)) || PyErr_CheckSignals() < 0) return fail();
  }
  if (!warn_cuts(v.cursor)) return fail();
  if (!(*file)->commit()) return fail();
  return PyLong_FromUnsignedLongLong(written);
}

}  // namespace

PyStatus register_recording_classes(PyObject* module) {
  if (auto s = publish_class(module, recording_type()); !s) return s;
  return publish_class(module, replay_batches_type());
}

PyStatus publish_recording_functions(PyObject* module) {
  static const MethodSpec replay_spec = function<&replay>(
      "replay", kReplaySig,
      "Hands the events of a recording (a directory of segments, or one segment) to "
      "`callback` in order, on this thread, one at a time, as a live session hands them: the "
      "same event classes with the same fields. `speed=None` goes as fast as the callback "
      "takes them; `speed=1.0` keeps the recorded gaps between `received_at_ns`, `speed=10` "
      "ten times faster. `start` / `end` (datetimes, or nanoseconds since the epoch) bound the "
      "recorded time, `end` excluded. A callback that raises is reported as a live session "
      "reports it (sys.unraisablehook) and the replay goes on. A segment cut short or damaged is "
      "replayed up to its last whole batch before the damage, and the rest of the recording "
      "after it; then a RuntimeWarning (and a warning of the logger velqor.strelq) names it and "
      "what was left. Returns the number of events handed over.");
  static const MethodSpec batches_spec = function<&replay_batches>(
      "replay_batches", kReplayBatchesSig,
      "The data events of a recording as `pyarrow.RecordBatch` values of the schema "
      "`batches()` gives, `batch_size` rows each (default 65,536), through a `ReplayBatches` "
      "iterator (also `async for`); `speed` paces them as `replay` does.");
  static const MethodSpec recording_spec = function<&recording>(
      "recording",
      kRecordingSig,
      "Every row of a recording (a directory of segments, or one segment), in order, as one "
      "`pyarrow.RecordBatchReader` of the recording's schema: the columns of `batches()`, then "
      "those of the session events.");
  static const MethodSpec parquet_spec = function<&recording_to_parquet>(
      "recording_to_parquet", kToParquetSig,
      "Writes every row of a recording into one Parquet file at `target`, a batch at a time, "
      "published whole: one that fails leaves a file that was at `target` as it was, and no "
      "other. Returns the number of rows.");
  for (const MethodSpec* spec : {&replay_spec, &batches_spec, &recording_spec, &parquet_spec}) {
    if (auto s = publish_function(module, *spec); !s) return s;
  }
  return {};
}

}  // namespace velqor::py
