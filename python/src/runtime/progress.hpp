// The `progress=` of long calls (DESIGN.md, "Progress"). The call's work counts what it received
// in a ProgressCounts, lock-free; a ProgressReport reads the counts and hands them to the
// program, at most once per kProgressPeriod and once more at the end, always on the program's
// own thread: between the turns of the blocking driver on the thread that called a blocking
// method, on the event loop (a timer of its own) for an awaitable one. The library's threads
// never wait for the program's callable. On the calling thread of a chunk stream or a Parquet
// write the callable's time is taken from the work's steps, which run there too: the period
// counts from the end of the last report and is at least kProgressCostFactor times as long as
// that report took, and a report is not made while a chunk waits for its step. So a slow callable
// makes its own reports rarer and late, and takes a bounded share of the calling thread's time.
//
// What a report goes to: the program's callable, given a `Progress` (the counts, the seconds
// since the start, whether it is the last report); or, for `progress=True`, a bar drawn on
// stderr when stderr is a terminal (tqdm's when tqdm can be imported, else a line of our own
// that rewrites itself), in the cell's output in a Jupyter notebook (velqor._notebook: a widget
// where ipywidgets is there, else an HTML display updated in place), and nothing otherwise.
//
// What a callable raises stops the work, as a chunk handler's exception stops its stream: the
// call is cancelled, and once it has unwound (its temporary files removed) the exception is
// raised from the call. The last report comes only after work that succeeded, and before what
// the work made takes its place (a file its name, a Publication): what it raises is raised from
// the call in place of the result, and the file is given up as an earlier report's exception
// gives it up. A bar's own failure to draw (stderr closed) only ends the bar; an interrupt raised
// while it draws stops the work like a callable's exception.
#pragma once

#include <Python.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>

#include "binding/fault.hpp"
#include "binding/ref.hpp"
#include "binding/types.hpp"
#include "core/util/process.hpp"
#include "core/util/progress.hpp"

namespace velqor::py {

inline constexpr std::chrono::milliseconds kProgressPeriod{100};
// Counts that did not move are reported again this often, so that a bar's clock goes on while
// the work waits for its server.
inline constexpr std::chrono::milliseconds kProgressIdlePeriod{1000};
// The wait after a report is at least this many times as long as the report took: a callable
// that holds its thread for long takes at most a fifth of that thread's time.
inline constexpr int kProgressCostFactor = 4;

inline constexpr std::string_view kProgressDoc =
    "`progress`: a callable given a `velqor.Progress` at most about ten times a second and once "
    "at the end (on the calling thread; on the event loop for an awaitable), or True for a "
    "progress bar on stderr when it is a terminal (in a Jupyter notebook, in the cell's output); "
    "an exception it raises stops the call and is raised from it.";

// When the next report is due: kProgressPeriod after the last one ended, or kProgressCostFactor
// times as long as that one took where that is longer; counts that did not move are reported
// again only after kProgressIdlePeriod. The one rule of every report's rate, the library's own
// and those of the program's own code (`_hooks.progress_sink`).
class ProgressPace {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ProgressPace(Clock::time_point start) : last_time_(start) {}

  bool due(Clock::time_point now) const { return now - last_time_ >= wait_; }
  // Whether a report of `counts` is to be made at `now`: always the last one.
  bool wanted(Clock::time_point now, const ProgressCounts::Reading& counts, bool last) const {
    if (last) return true;
    if (!due(now)) return false;
    return counts != last_counts_ || now - last_time_ >= kProgressIdlePeriod;
  }
  // A report of `counts` that began at `began` has just ended.
  void reported(Clock::time_point began, const ProgressCounts::Reading& counts) {
    last_counts_ = counts;
    last_time_ = Clock::now();
    wait_ = std::max<Clock::duration>(kProgressPeriod, (last_time_ - began) * kProgressCostFactor);
  }
  // How long from `now` until the next report is due (the loop's timer may fire early).
  Clock::duration left(Clock::time_point now) const { return wait_ - (now - last_time_); }
  Clock::duration wait() const { return wait_; }

 private:
  Clock::time_point last_time_;
  Clock::duration wait_ = kProgressPeriod;
  ProgressCounts::Reading last_counts_;
};

// The `Progress` class: what one report hands to the program's callable.
TypeCell& progress_type();

// Where one report goes: the program's callable, or the bar.
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  // With the lock: one report. False, with the exception set, when it failed and the call must
  // stop.
  virtual bool report(const ProgressCounts::Reading& counts, double elapsed, bool last) = 0;
  // With the lock, when the work ended without its last report (it failed, was cancelled or
  // interrupted): a bar ends its line. The pending exception is kept, unless this raised an
  // interrupt, which then takes its place.
  virtual void abandon() {}
};

// What a call made that takes its place only once the last report has been made: a file that
// takes its name.
class Publication {
 public:
  virtual ~Publication() = default;
  // With the lock: it takes its place. Raised when that failed; nothing of it is left then.
  virtual PyStatus publish() = 0;
  // Any thread: it is given up (a file removed), unless it was published.
  virtual void give_up() noexcept = 0;
};

class ProgressReport : public std::enable_shared_from_this<ProgressReport> {
 public:
  explicit ProgressReport(std::unique_ptr<ProgressSink> sink);
  // Gives up what it holds and was never published (the finisher never ran).
  ~ProgressReport();
  ProgressReport(const ProgressReport&) = delete;
  ProgressReport& operator=(const ProgressReport&) = delete;

  // What the call's work writes (set on the request of a historical call, passed to a flat-file
  // call).
  const std::shared_ptr<ProgressCounts>& counts() const { return counts_; }

  // --- a blocking call, on its calling thread ------------------------------------------------

  // Without the lock, between two turns of the blocking driver: a report when one is due, made
  // with the lock taken for it. False once, when the program's callable raised: the caller
  // cancels its call then.
  bool report_if_due();
  // With the lock, once the blocking driver returned (`succeeded`: with the call's value). The
  // callable's failure, when there was one, replaces whatever exception the call raised;
  // otherwise the last report after a success (its failure raised), or the bar ended after a
  // failure. Raised with the exception set. `made`, when given, is published after a last report
  // that succeeded, and given up otherwise.
  PyStatus finish(bool succeeded, Publication* made = nullptr);
  // With the lock: the work ended with an exception of its own that wins (a chunk handler's).
  void abandon();
  // Whether the program's callable raised.
  bool failed() const { return failed_; }
  // The sink itself, for reports the program's own code makes (`_hooks.progress_sink`); the report
  // makes none after this.
  std::unique_ptr<ProgressSink> take_sink() { return std::move(sink_); }

  // --- an awaitable, on its event loop -------------------------------------------------------

  // With the lock, on the loop's thread, before the work starts: arms the loop's timer that
  // reports, which stops once the future is done. `cancel_work` stops the work when the callable
  // raised. The callable that the delivery runs on the loop before it sets the future's outcome
  // (runtime/awaitable.cpp): `finisher(succeeded)` makes the last report (what it raises becomes
  // the future's exception) or ends the bar.
  PyResult<Ref> start_on_loop(PyObject* future, std::function<void()> cancel_work);
  // With the lock: the callable's failure, once.
  Ref take_failure();
  // With the lock, once the work succeeded and before the finisher runs: what it made, published
  // by the finisher after its last report, or given up (by the finisher, or with this report when
  // the finisher never runs).
  void hold(std::unique_ptr<Publication> made);

  // On the loop, with the lock: one firing of the timer (`capsule` names this report), and the
  // finisher.
  PyObject* tick(PyObject* capsule);
  PyObject* finish_on_loop(bool succeeded);

 private:
  // With the lock: one report unless it is not due (`last` is always due). False when the sink
  // failed; its exception is kept as the failure.
  bool report(bool last);
  // With the lock: the last report made after a success, then `made` published (or given up).
  PyStatus report_last(Publication* made);
  PyStatus schedule_tick(PyObject* capsule, std::chrono::steady_clock::duration after);

  std::unique_ptr<ProgressSink> sink_;
  std::shared_ptr<ProgressCounts> counts_ = std::make_shared<ProgressCounts>();
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  ProgressPace pace_{start_};
  const pid_t process_;
  bool failed_ = false;
  Ref failure_;
  // The awaitable's loop, its future and the work's cancellation. (The timer's callable names
  // this report, never the other way round.)
  Ref loop_, future_;
  std::function<void()> cancel_work_;
  bool ticking_ = false;
  std::unique_ptr<Publication> held_;
};

// The `progress` argument of a call: None (or omitted, or False) reports nothing; True a bar on
// stderr when it is a terminal, else nothing; a callable reports to it. Anything else raises
// TypeError. Empty when nothing is reported.
PyResult<std::shared_ptr<ProgressReport>> progress_from_arg(PyObject* arg);

// The blocking driver's wait (runtime/blocking.hpp) with the reports between its turns; a
// callable that raised cancels the call, which the driver then waits out as usual. An inner wait
// that runs the call's own work on this thread says, by `work_waiting()`, that some of it waits:
// the report is put off to a turn that finds none.
template <class Inner>
struct ReportingWait {
  ProgressReport* report;  // nullptr: no reports
  Inner inner;

  template <class Handle>
  bool operator()(const Handle& call, std::chrono::milliseconds period) {
    const bool finished = inner(call, period);
    if (finished || report == nullptr || work_waiting()) return finished;
    if (!report->report_if_due()) call.cancel();
    return finished;
  }
  bool work_waiting() const {
    if constexpr (requires(const Inner& i) { i.work_waiting(); }) {
      return inner.work_waiting();
    } else {
      return false;
    }
  }
  template <class Handle>
    requires requires(const Inner& i, const Handle& h) { i.settle(h); }
  void settle(const Handle& call) const {
    inner.settle(call);
  }
};

PyStatus register_progress_class(PyObject* module);
// Publishes `progress_sink(progress)` (in velqor._hooks): None, or an object whose
// `report(bytes_received, bands_done, bands_total, rows, last)` hands a `Progress` of those counts
// to the sink of that argument (the callable, the bar) when one is due by the pace above, and
// whose `abandon()` ends a bar.
PyStatus publish_progress_sink(PyObject* module);

}  // namespace velqor::py
