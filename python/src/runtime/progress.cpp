#include "runtime/progress.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "binding/args.hpp"
#include "binding/capsule.hpp"
#include "binding/gil.hpp"
#include "binding/module.hpp"
#include "core/util/text.hpp"
#include "runtime/guards.hpp"

namespace velqor::py {
namespace {

using Clock = std::chrono::steady_clock;

// --- the Progress class -----------------------------------------------------------------------

struct ProgressValue {
  ProgressCounts::Reading counts;
  double elapsed = 0;
  bool last = false;
};

const ProgressValue& progress_of(PyObject* self) { return value_of<ProgressValue>(self); }

PyObject* count_object(std::uint64_t n) { return PyLong_FromUnsignedLongLong(n); }
PyObject* count_object(const std::optional<std::uint64_t>& n) {
  if (!n) Py_RETURN_NONE;
  return count_object(*n);
}

template <auto Field>
PyObject* count_getter(PyObject* self) {
  return count_object(progress_of(self).counts.*Field);
}

std::optional<double> done_fraction(const ProgressCounts::Reading& c);

PyObject* fraction_getter(PyObject* self) {
  const ProgressValue& v = progress_of(self);
  if (v.last) return PyFloat_FromDouble(1.0);
  const auto done = done_fraction(v.counts);
  if (!done) Py_RETURN_NONE;
  return PyFloat_FromDouble(*done);
}

PyObject* elapsed_getter(PyObject* self) { return PyFloat_FromDouble(progress_of(self).elapsed); }
PyObject* finished_getter(PyObject* self) { return PyBool_FromLong(progress_of(self).last); }

std::string optional_text(const std::optional<std::uint64_t>& n) {
  return n ? std::to_string(*n) : std::string("None");
}

PyObject* progress_repr(PyObject* self) {
  const ProgressValue& v = progress_of(self);
  return to_str(fmt::format("Progress(bytes_received={}, bytes_total={}, bands_done={}, "
                            "bands_total={}, rows={}, elapsed={:.3f}, finished={})",
                            v.counts.bytes, optional_text(v.counts.bytes_total),
                            v.counts.bands_done, optional_text(v.counts.bands_total),
                            v.counts.rows, v.elapsed, v.last ? "True" : "False"))
      .release();
}

// A report made by the program itself (to try its callable with a real one): every count a
// keyword, as the attributes name them.
constexpr Param kProgressParams[] = {
    {"bytes_received", true, "0"}, {"bytes_total", true, "None"}, {"bands_done", true, "0"},
    {"bands_total", true, "None"}, {"rows", true, "0"},           {"elapsed", true, "0.0"},
    {"finished", true, "False"}};
constexpr Signature kProgressSig{"Progress.__new__", kProgressParams};

PyResult<std::uint64_t> count_arg(PyObject* o, std::string_view name) {
  return o == nullptr ? PyResult<std::uint64_t>(0) : arg::u64(o, name);
}

PyResult<std::optional<std::uint64_t>> total_arg(PyObject* o, std::string_view name) {
  if (o == nullptr || o == Py_None) return std::optional<std::uint64_t>();
  auto v = arg::u64(o, name);
  if (!v) return raised();
  return std::optional<std::uint64_t>(*v);
}

PyObject* progress_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Bound<std::size(kProgressParams)> b{};
  if (!bind_args(kProgressSig, args, kwargs, b)) return nullptr;
  ProgressValue v;
  auto bytes = count_arg(b[0], "bytes_received");
  if (!bytes) return nullptr;
  auto bytes_total = total_arg(b[1], "bytes_total");
  if (!bytes_total) return nullptr;
  auto bands_done = count_arg(b[2], "bands_done");
  if (!bands_done) return nullptr;
  auto bands_total = total_arg(b[3], "bands_total");
  if (!bands_total) return nullptr;
  auto rows = count_arg(b[4], "rows");
  if (!rows) return nullptr;
  v.counts = {*bytes, *bytes_total, *bands_done, *bands_total, *rows};
  if (b[5] != nullptr) {
    auto elapsed = arg::f64_bare(b[5]);
    if (!elapsed) {
      add_param_note("elapsed");
      return nullptr;
    }
    v.elapsed = *elapsed;
  }
  if (b[6] != nullptr) {
    auto finished = arg::boolean(b[6], "finished");
    if (!finished) return nullptr;
    v.last = *finished;
  }
  return hand_over(create_in(type, std::move(v)));
}

ClassSpec progress_spec() {
  using Reading = ProgressCounts::Reading;
  ClassSpec spec;
  spec.name = "Progress";
  spec.doc =
      "How far a long call has come, as its `progress` callable is given it: at most about ten "
      "times a second while the call runs, and once more, with `finished` True, when it has "
      "succeeded. Counts never fall back; the last report's are the whole. A program may make one "
      "with keywords (each count as its attribute names it, 0 or None by default) to try its "
      "callable with.";
  spec.basicsize = sizeof(Instance<ProgressValue>);
  spec.dealloc = &dealloc<ProgressValue>;
  spec.text_signature =
      "Progress(*, bytes_received=0, bytes_total=None, bands_done=0, bands_total=None, rows=0, "
      "elapsed=0.0, finished=False)";
  spec.slots = {slot(Py_tp_new, &tramp::new_<progress_new>),
                slot(Py_tp_repr, &tramp::unary<progress_repr>)};
  spec.properties = {
      {"bytes_received", &tramp::get<count_getter<&Reading::bytes>>, nullptr,
       "The response's bytes received so far (a retried request counts once)."},
      {"bytes_total", &tramp::get<count_getter<&Reading::bytes_total>>, nullptr,
       "The bytes of the whole response where the server says so beforehand, else None."},
      {"bands_done", &tramp::get<count_getter<&Reading::bands_done>>, nullptr,
       "The bands of a pull cut into bands that have ended; 0 for work not cut into bands."},
      {"bands_total", &tramp::get<count_getter<&Reading::bands_total>>, nullptr,
       "The number of bands the pull was cut into, or None while it is not cut (a flat-file "
       "download, a pull sent as one request)."},
      {"rows", &tramp::get<count_getter<&Reading::rows>>, nullptr,
       "The rows received so far (handed to the handler, for a chunk stream; decoded or "
       "written, for a flat file)."},
      {"fraction", &tramp::get<fraction_getter>, nullptr,
       "How much of the work is done, 0.0 to 1.0, as the library's bars draw it: of a pull cut "
       "into bands, the bands ended and the way the others have come by their bytes (an "
       "estimate: a band's size is known once it ends); of a response whose size the server "
       "gave, its bytes; 1.0 once finished; else None."},
      {"elapsed", &tramp::get<elapsed_getter>, nullptr, "Seconds since the call started."},
      {"finished", &tramp::get<finished_getter>, nullptr,
       "True for the one report made after the call succeeded."},
  };
  return spec;
}

// --- sinks --------------------------------------------------------------------------------------

class CallableSink final : public ProgressSink {
 public:
  explicit CallableSink(PyObject* fn) : fn_(Ref::borrow(fn)) {}

  bool report(const ProgressCounts::Reading& counts, double elapsed, bool last) override {
    auto obj = create_object(progress_type(), ProgressValue{counts, elapsed, last});
    if (!obj) return false;
    Ref r = Ref::steal(PyObject_CallFunctionObjArgs(fn_.get(), obj->get(), nullptr));
    return static_cast<bool>(r);
  }

 private:
  Ref fn_;
};


// "512 B", "12.3 MiB": in units of 1024, as the command's bar and `velqor cache info` write
// sizes, so one size reads the same wherever it is shown.
std::string byte_text(std::uint64_t n) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  if (n < 1024) return fmt::format("{} B", n);
  double v = static_cast<double>(n) / 1024;
  std::size_t unit = 0;
  while (v >= 1023.95 && unit + 1 < std::size(kUnits)) {
    v /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", v, kUnits[unit]);
}

// How much of the work is done, where its whole is known or can be told: for a pull cut into
// bands, the bands that have ended and the way the others have come by their bytes (the bands are
// few where the pull is short, and a bar of ended bands alone stays empty until the first ends);
// else the bytes of a response whose size the server gave. A band's whole is never known before
// it ends, so the way of the bands not ended is an estimate (DESIGN.md, "Progress"): their bytes
// so far, shared among them, against the bytes an ended band had on average once one has (never
// quite to a band's end), and before any has ended a share that grows with each byte and nears a
// band's end without reaching it, b / (b + kBandScale): half of it at 1 MiB.
std::optional<double> done_fraction(const ProgressCounts::Reading& c) {
  constexpr double kBandScale = 1024.0 * 1024.0;
  constexpr double kMostOfABand = 0.95;
  if (c.bands_total) {
    const std::uint64_t total = *c.bands_total;
    if (c.bands_done >= total) return 1.0;
    const std::uint64_t left = total - c.bands_done;
    const double flowing =
        static_cast<double>(c.bytes > c.band_bytes ? c.bytes - c.band_bytes : 0) /
        static_cast<double>(left);
    double share = flowing / (flowing + kBandScale);
    if (c.bands_done > 0 && c.band_bytes > 0) {
      const double band = static_cast<double>(c.band_bytes) / static_cast<double>(c.bands_done);
      share = std::min(flowing / band, kMostOfABand);
    }
    return (static_cast<double>(c.bands_done) + static_cast<double>(left) * share) /
           static_cast<double>(total);
  }
  if (c.bytes_total) {
    if (*c.bytes_total == 0) return 1.0;
    return static_cast<double>(std::min(c.bytes, *c.bytes_total)) /
           static_cast<double>(*c.bytes_total);
  }
  return std::nullopt;
}

// The counts as every bar writes them beside itself: "3/8 bands, 120,345 rows, 12.3 MiB, 4.2 s".
std::string counts_text(const ProgressCounts::Reading& c, double elapsed) {
  std::string text;
  if (c.bands_total) text += fmt::format("{}/{} bands, ", c.bands_done, *c.bands_total);
  text += fmt::format("{} rows, {}, {:.1f} s", text::grouped_digits(c.rows), byte_text(c.bytes),
                      elapsed);
  return text;
}

// The bar's own line: "velqor [#######-------------] 3/8 bands, 120,345 rows, 12.3 MiB, 4.2 s".
std::string line_text(const ProgressCounts::Reading& c, double elapsed) {
  constexpr std::size_t kWidth = 20;
  std::string text = "velqor";
  if (const auto done = done_fraction(c)) {
    const auto filled = std::min(kWidth, static_cast<std::size_t>(*done * kWidth));
    text += fmt::format(" [{}{}]", std::string(filled, '#'), std::string(kWidth - filled, '-'));
  }
  return text + " " + counts_text(c, elapsed);
}

// A sink that draws a bar: a failure to draw ends the bar, not the work; an interrupt ends both.
// After a last report or an abandon it draws nothing more.
class DrawingSink : public ProgressSink {
 public:
  bool report(const ProgressCounts::Reading& counts, double elapsed, bool last) final {
    if (ended_) return true;
    const bool drawn = draw(counts, elapsed, last);
    if (last) ended_ = true;
    if (drawn) return true;
    ended_ = true;
    return clear_unless_interrupt();
  }

  void abandon() final {
    if (ended_) return;
    ended_ = true;
    Ref pending = take_exception();
    if (!end_drawing() && !clear_unless_interrupt()) return;  // the interrupt takes the place
    restore_exception(std::move(pending));
  }

 protected:
  // With the lock; false with the exception set.
  virtual bool draw(const ProgressCounts::Reading& counts, double elapsed, bool last) = 0;
  // The bar after a failure; false with the exception set.
  virtual bool end_drawing() = 0;

 private:
  bool ended_ = false;
};

// `progress=True` in a notebook (velqor._notebook): a bar drawn in the cell's output and updated
// in place, given the fraction done (None where the whole is unknown), the counts' text and
// whether it is the last report; `close()` marks a bar whose work failed.
class NotebookSink final : public DrawingSink {
 public:
  explicit NotebookSink(Ref bar) : bar_(std::move(bar)) {}

 private:
  bool draw(const ProgressCounts::Reading& counts, double elapsed, bool last) override {
    const auto done = done_fraction(counts);
    Ref fraction = done ? Ref::steal(PyFloat_FromDouble(*done)) : Ref::borrow(Py_None);
    Ref text = to_str(counts_text(counts, elapsed));
    if (!fraction || !text) return false;
    return static_cast<bool>(Ref::steal(PyObject_CallMethod(
        bar_.get(), "update", "OOO", fraction.get(), text.get(), last ? Py_True : Py_False)));
  }

  bool end_drawing() override {
    return static_cast<bool>(Ref::steal(PyObject_CallMethod(bar_.get(), "close", nullptr)));
  }

  Ref bar_;
};

// `progress=True` on a terminal: tqdm's bar when `tqdm_class` is given, else a line of our own
// rewritten in place (a carriage return, the text, blanks over what the last one left).
class BarSink final : public DrawingSink {
 public:
  BarSink(Ref stream, Ref tqdm_class) : stream_(std::move(stream)), tqdm_(std::move(tqdm_class)) {}

 private:
  bool draw(const ProgressCounts::Reading& counts, double elapsed, bool last) override {
    return tqdm_ ? draw_tqdm(counts, elapsed, last) : draw_line(counts, elapsed, last);
  }

  bool end_drawing() override {
    if (bar_) {
      return static_cast<bool>(Ref::steal(PyObject_CallMethod(bar_.get(), "close", nullptr)));
    }
    return drawn_ ? write("\n") : true;
  }

  bool write(const std::string& text) {
    Ref w = Ref::steal(PyObject_CallMethod(stream_.get(), "write", "s", text.c_str()));
    if (!w) return false;
    return static_cast<bool>(Ref::steal(PyObject_CallMethod(stream_.get(), "flush", nullptr)));
  }

  bool draw_line(const ProgressCounts::Reading& counts, double elapsed, bool last) {
    const std::string text = line_text(counts, elapsed);
    std::string out = "\r" + text;
    if (text.size() < width_) out.append(width_ - text.size(), ' ');
    if (last) out += "\n";
    width_ = text.size();
    drawn_ = true;
    return write(out);
  }

  static bool set(PyObject* o, const char* name, Ref value) {
    return value && PyObject_SetAttrString(o, name, value.get()) == 0;
  }
  static Ref count_ref(const std::optional<std::uint64_t>& n) {
    return Ref::steal(count_object(n));
  }

  // A bar made (or reset) at a report is dated back to the call's start, so that its clock and
  // its rate are the call's.
  bool date_back(double elapsed) {
    Ref started = Ref::steal(PyObject_GetAttrString(bar_.get(), "start_t"));
    if (!started) return clear_missing_attribute();  // a tqdm without it keeps its own clock
    const double t = PyFloat_AsDouble(started.get());
    if (PyErr_Occurred()) return false;
    return set(bar_.get(), "start_t", Ref::steal(PyFloat_FromDouble(t - elapsed)));
  }

  // tqdm counts bands when the pull is cut into bands, else bytes; the rest goes after the bar.
  bool draw_tqdm(const ProgressCounts::Reading& c, double elapsed, bool last) {
    const bool bands = c.bands_total.has_value();
    const std::optional<std::uint64_t> total = bands ? c.bands_total : c.bytes_total;
    const char* unit = bands ? " bands" : "B";
    if (!bar_) {
      Ref args = Ref::steal(PyTuple_New(0));
      Ref kwargs = Ref::steal(Py_BuildValue("{s:N,s:O,s:s,s:s,s:O,s:O,s:O}", "total",
                                            count_object(total), "file", stream_.get(), "desc",
                                            "velqor", "unit", unit, "unit_scale",
                                            bands ? Py_False : Py_True, "leave", Py_True,
                                            "dynamic_ncols", Py_True));
      if (!args || !kwargs) return false;
      bar_ = Ref::steal(PyObject_Call(tqdm_.get(), args.get(), kwargs.get()));
      if (!bar_ || !date_back(elapsed)) return false;
      bands_ = bands;
    } else if (bands != bands_) {
      if (!set(bar_.get(), "unit", to_str(unit)) ||
          !set(bar_.get(), "unit_scale", Ref::borrow(bands ? Py_False : Py_True))) {
        return false;
      }
      Ref reset = Ref::steal(PyObject_CallMethod(bar_.get(), "reset", "N", count_object(total)));
      if (!reset || !date_back(elapsed)) return false;
      bands_ = bands;
    } else if (!set(bar_.get(), "total", count_ref(total))) {
      return false;
    }
    if (!set(bar_.get(), "n", Ref::steal(count_object(bands ? c.bands_done : c.bytes)))) {
      return false;
    }
    std::string postfix = fmt::format("{} rows", text::grouped_digits(c.rows));
    if (bands) postfix += ", " + byte_text(c.bytes);
    Ref posted = Ref::steal(
        PyObject_CallMethod(bar_.get(), "set_postfix_str", "sO", postfix.c_str(), Py_False));
    if (!posted) return false;
    if (!Ref::steal(PyObject_CallMethod(bar_.get(), "refresh", nullptr))) return false;
    if (last) {
      Ref bar = std::move(bar_);
      return static_cast<bool>(Ref::steal(PyObject_CallMethod(bar.get(), "close", nullptr)));
    }
    return true;
  }

  Ref stream_, tqdm_, bar_;
  bool bands_ = false;   // the tqdm bar counts bands
  bool drawn_ = false;   // the own line was written
  std::size_t width_ = 0;
};

// sys.stderr when it is a terminal, else empty; Raised only for an interrupt (a stream that
// cannot say is no terminal).
PyResult<Ref> terminal_stderr() {
  Ref sys = Ref::steal(PyImport_ImportModule("sys"));
  if (!sys) return raised();
  Ref err = Ref::steal(PyObject_GetAttrString(sys.get(), "stderr"));
  if (!err) return clear_unless_interrupt() ? PyResult<Ref>(Ref()) : raised();
  if (err.get() == Py_None) return Ref();
  Ref tty = Ref::steal(PyObject_CallMethod(err.get(), "isatty", nullptr));
  if (!tty) return clear_unless_interrupt() ? PyResult<Ref>(Ref()) : raised();
  const int is = PyObject_IsTrue(tty.get());
  if (is < 0) return clear_unless_interrupt() ? PyResult<Ref>(Ref()) : raised();
  if (is == 0) return Ref();
  return err;
}

// A bar of the notebook the program runs in (velqor._notebook.progress_bar()), or empty outside
// one; Raised only for an interrupt.
PyResult<Ref> notebook_bar() {
  Ref module = Ref::steal(PyImport_ImportModule("velqor._notebook"));
  Ref bar = module ? Ref::steal(PyObject_CallMethod(module.get(), "progress_bar", nullptr)) : Ref();
  if (!bar) return clear_unless_interrupt() ? PyResult<Ref>(Ref()) : raised();
  if (bar.get() == Py_None) return Ref();
  return bar;
}

// tqdm.tqdm, or empty where tqdm cannot be imported.
PyResult<Ref> tqdm_class() {
  Ref tqdm = Ref::steal(PyImport_ImportModule("tqdm"));
  Ref cls = tqdm ? Ref::steal(PyObject_GetAttrString(tqdm.get(), "tqdm")) : Ref();
  if (cls) return cls;
  return clear_unless_interrupt() ? PyResult<Ref>(Ref()) : raised();
}

// --- a sink for reports the program's own code makes -------------------------------------------

// What `_hooks.progress_sink(progress)` gives: the sink of a `progress=` argument (the callable, or
// the bar), for a call whose work is partly Python code that counts itself (velqor.Cache's pulls):
// `report(...)` hands it a `Progress` of the counts given when one is due, at the pace of every
// report; `abandon()` ends a bar after a failure.
struct SinkValue {
  std::unique_ptr<ProgressSink> sink;
  Clock::time_point start = Clock::now();
  ProgressPace pace{start};
};

constexpr Param kReportParams[] = {{"bytes_received"}, {"bands_done"}, {"bands_total"}, {"rows"},
                                   {"last", false, "False"}};
constexpr Signature kReportSig{"_ProgressSink.report", kReportParams};

PyObject* sink_report(PyObject* self, FastArgs a) {
  Bound<std::size(kReportParams)> b{};
  if (!bind_args(kReportSig, a, b)) return nullptr;
  ProgressCounts::Reading counts;
  auto bytes = arg::u64(b[0], "bytes_received");
  if (!bytes) return nullptr;
  auto done = arg::u64(b[1], "bands_done");
  if (!done) return nullptr;
  auto total = arg::u64(b[2], "bands_total");
  if (!total) return nullptr;
  auto rows = arg::u64(b[3], "rows");
  if (!rows) return nullptr;
  counts.bytes = *bytes;
  counts.bands_done = *done;
  counts.bands_total = *total;
  counts.rows = *rows;
  bool last = false;
  if (b[4] != nullptr) {
    auto flag = arg::boolean(b[4], "last");
    if (!flag) return nullptr;
    last = *flag;
  }
  SinkValue& v = value_of<SinkValue>(self);
  const auto now = Clock::now();
  if (!v.pace.wanted(now, counts, last)) Py_RETURN_NONE;
  const bool reported =
      v.sink->report(counts, std::chrono::duration<double>(now - v.start).count(), last);
  v.pace.reported(now, counts);
  if (!reported) return nullptr;
  Py_RETURN_NONE;
}

PyObject* sink_abandon(PyObject* self) {
  value_of<SinkValue>(self).sink->abandon();
  if (PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}

ClassSpec sink_spec() {
  ClassSpec spec;
  spec.name = "_ProgressSink";
  spec.doc = "Where the reports of one call with `progress=` go: `report(p)`, `abandon()`.";
  spec.basicsize = sizeof(Instance<SinkValue>);
  spec.dealloc = &dealloc<SinkValue>;
  spec.methods = {
      method<&sink_report>("report", kReportSig,
                           "Hands a Progress of these counts to the callable or the bar where "
                           "a report is due (always the last one); what the callable raises is "
                           "raised."),
      noargs_method<&sink_abandon>("abandon", "Ends a bar after a call that failed."),
  };
  return spec;
}

TypeCell& sink_type() {
  static TypeCell cell(&sink_spec);
  return cell;
}

constexpr Param kSinkParams[] = {{"progress"}};
constexpr Signature kSinkSig{"progress_sink", kSinkParams};

std::unique_ptr<ProgressSink> sink_of(ProgressReport& report);

PyObject* progress_sink(PyObject*, FastArgs a) {
  Bound<1> b{};
  if (!bind_args(kSinkSig, a, b)) return nullptr;
  auto report = progress_from_arg(b[0]);
  if (!report) return nullptr;
  if (!*report) Py_RETURN_NONE;
  return hand_over(create_object(sink_type(), SinkValue{sink_of(**report)}));
}

// --- the loop's timer ---------------------------------------------------------------------------

constexpr const char* kCapsuleName = "velqor.progress";

ProgressReport* report_in(PyObject* capsule) {
  auto* held = capsule_value<std::shared_ptr<ProgressReport>>(capsule, kCapsuleName);
  return held ? held->get() : nullptr;
}

PyObject* on_tick(PyObject* capsule, PyObject*) {
  gil::Entry entry;
  return boundary([&]() -> PyObject* {
    ProgressReport* r = report_in(capsule);
    return r ? r->tick(capsule) : nullptr;
  });
}

PyObject* on_finish(PyObject* capsule, PyObject* succeeded) {
  gil::Entry entry;
  return boundary([&]() -> PyObject* {
    ProgressReport* r = report_in(capsule);
    return r ? r->finish_on_loop(PyObject_IsTrue(succeeded) == 1) : nullptr;
  });
}

PyMethodDef g_tick_def = {"_velqor_progress_tick", reinterpret_cast<PyCFunction>(&on_tick),
                          METH_NOARGS, nullptr};
PyMethodDef g_finish_def = {"_velqor_progress_finish", reinterpret_cast<PyCFunction>(&on_finish),
                            METH_O, nullptr};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

TypeCell& progress_type() {
  static TypeCell cell(&progress_spec);
  return cell;
}

PyStatus register_progress_class(PyObject* module) {
  // The sink's class is made here, at import, as every class of the module is.
  if (auto t = sink_type().get(); !t) return raised();
  return publish_class(module, progress_type());
}

PyStatus publish_progress_sink(PyObject* module) {
  return publish_function(module, function<&progress_sink>(
      "progress_sink", kSinkSig,
      "Private: where the reports of a call given this `progress=` go (None, or an object with "
      "report(bytes_received, bands_done, bands_total, rows, last=False), which reports when "
      "one is due, and abandon()), for a call whose own Python code counts its work "
      "(velqor.Cache's pulls); refuses what the calls refuse."));
}

namespace {
std::unique_ptr<ProgressSink> sink_of(ProgressReport& report) { return report.take_sink(); }
}  // namespace

ProgressReport::ProgressReport(std::unique_ptr<ProgressSink> sink)
    : sink_(std::move(sink)), process_(this_process()) {}

bool ProgressReport::report(bool last) {
  const auto now = Clock::now();
  const ProgressCounts::Reading counts = counts_->read();
  if (!pace_.wanted(now, counts, last)) return true;
  const bool reported = sink_->report(counts, seconds(now - start_), last);
  pace_.reported(now, counts);
  if (reported) return true;
  failed_ = true;
  failure_ = take_exception();
  if (!failure_) {
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    failure_ = take_exception();
  }
  return false;
}

bool ProgressReport::report_if_due() {
  if (failed_ || forked_since(process_) || !pace_.due(Clock::now())) return true;
  bool ok = true;
  // A blocking call of the library made by the callable would wait inside this very wait.
  gil::locked([&] {
    StreamHandlerScope scope;
    ok = report(false);
  });
  return ok;
}

PyStatus ProgressReport::finish(bool succeeded, Publication* made) {
  if (failed_ || !succeeded) {
    if (made != nullptr) made->give_up();
    if (!failed_) {
      sink_->abandon();
      return {};
    }
    PyErr_Clear();
    sink_->abandon();
    restore_exception(std::move(failure_));
    return raised();
  }
  // A blocking call of the library made by the callable would wait inside this very call.
  StreamHandlerScope scope;
  return report_last(made);
}

PyStatus ProgressReport::report_last(Publication* made) {
  if (!report(true)) {
    if (made != nullptr) made->give_up();
    Ref failure = std::move(failure_);
    sink_->abandon();
    restore_exception(std::move(failure));
    return raised();
  }
  if (made != nullptr) return made->publish();
  return {};
}

void ProgressReport::abandon() { sink_->abandon(); }

PyResult<Ref> ProgressReport::start_on_loop(PyObject* future, std::function<void()> cancel_work) {
  loop_ = Ref::steal(PyObject_CallMethod(future, "get_loop", nullptr));
  if (!loop_) return raised();
  future_ = Ref::borrow(future);
  cancel_work_ = std::move(cancel_work);
  auto capsule = owning_capsule(shared_from_this(), kCapsuleName);
  if (!capsule) return raised();
  Ref finisher = Ref::steal(PyCFunction_New(&g_finish_def, capsule->get()));
  if (!finisher) return raised();
  ticking_ = true;
  if (auto s = schedule_tick(capsule->get(), kProgressPeriod); !s) return raised();
  return finisher;
}

PyStatus ProgressReport::schedule_tick(PyObject* capsule, Clock::duration after) {
  Ref fn = Ref::steal(PyCFunction_New(&g_tick_def, capsule));
  if (!fn) return raised();
  Ref handle = Ref::steal(PyObject_CallMethod(loop_.get(), "call_later", "dO", seconds(after),
                                              fn.get()));
  if (!handle) return raised();
  return {};
}

PyObject* ProgressReport::tick(PyObject* capsule) {
  if (!ticking_) Py_RETURN_NONE;
  Ref done = Ref::steal(PyObject_CallMethod(future_.get(), "done", nullptr));
  if (!done && !clear_unless_interrupt()) return nullptr;
  if (!done || PyObject_IsTrue(done.get()) == 1) {
    // Cancelled (or unreadable): nobody waits for the reports any more.
    ticking_ = false;
    sink_->abandon();
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
  }
  const auto now = Clock::now();
  if (!pace_.due(now)) {
    // The loop's timer may fire a little early: wait out the rest.
    if (!schedule_tick(capsule, pace_.left(now))) {
      ticking_ = false;
      if (!clear_unless_interrupt()) return nullptr;
    }
    Py_RETURN_NONE;
  }
  if (!report(false)) {
    ticking_ = false;
    cancel_work_();
    Py_RETURN_NONE;
  }
  if (!schedule_tick(capsule, pace_.wait())) {
    // A closing loop takes no more timers: the reports end there.
    ticking_ = false;
    if (!clear_unless_interrupt()) return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* ProgressReport::finish_on_loop(bool succeeded) {
  ticking_ = false;
  const std::unique_ptr<Publication> made = std::move(held_);
  if (failed_ || !succeeded) {
    if (made) made->give_up();
    // A failure the outcome does not carry yet (the work ended on its own meanwhile) is set here.
    Ref failure = std::move(failure_);
    sink_->abandon();
    if (PyErr_Occurred()) return nullptr;
    if (failure) {
      restore_exception(std::move(failure));
      return nullptr;
    }
    Py_RETURN_NONE;
  }
  if (!report_last(made.get())) return nullptr;
  Py_RETURN_NONE;
}

Ref ProgressReport::take_failure() { return std::move(failure_); }

void ProgressReport::hold(std::unique_ptr<Publication> made) {
  if (held_) held_->give_up();
  held_ = std::move(made);
}

ProgressReport::~ProgressReport() {
  if (held_) held_->give_up();
}

PyResult<std::shared_ptr<ProgressReport>> progress_from_arg(PyObject* arg) {
  using Out = std::shared_ptr<ProgressReport>;
  if (arg == nullptr || arg == Py_None || arg == Py_False) return Out();
  if (arg == Py_True) {
    auto stream = terminal_stderr();
    if (!stream) return raised();
    if (!*stream) {
      // No terminal: a notebook's cell draws the bar, else nothing does.
      auto bar = notebook_bar();
      if (!bar) return raised();
      if (!*bar) return Out();
      return std::make_shared<ProgressReport>(std::make_unique<NotebookSink>(std::move(*bar)));
    }
    auto tqdm = tqdm_class();
    if (!tqdm) return raised();
    return std::make_shared<ProgressReport>(
        std::make_unique<BarSink>(std::move(*stream), std::move(*tqdm)));
  }
  if (PyCallable_Check(arg) == 1) {
    return std::make_shared<ProgressReport>(std::make_unique<CallableSink>(arg));
  }
  raise_error(PyExc_TypeError, fmt::format("progress must be a callable, True or None, not '{}'",
                                           type_qualname(arg)));
  add_param_note("progress");
  return raised();
}

}  // namespace velqor::py
