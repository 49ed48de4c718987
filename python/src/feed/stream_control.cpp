#include "feed/stream_control.hpp"

#include <fmt/format.h>

#include <functional>
#include <limits>
#include <variant>

#include "core/async/runtime.hpp"
#include "core/strelq/streaming_state.hpp"
#include "core/util/fault_points.hpp"
#include "feed/feed_wait.hpp"
#include "feed/stream_delivery.hpp"
#include "services/errors.hpp"
#include "values/contract.hpp"

namespace velqor::py {
namespace {

using strelq::StopJoin;
using strelq::StreamingState;
using Done = Result<std::monostate>;

constexpr std::string_view kNotStarted =
    "streaming not started -- call start_streaming(callback) first";
constexpr std::string_view kSuperseded = "streaming start superseded by a concurrent stop/start";
constexpr std::string_view kStoppedDuringReconnect =
    "reconnect superseded by a stop_streaming() made while it ran: the feed stays stopped -- call "
    "start_streaming(callback) to stream again";
// The generation of a session that was never started: no stop names it.
constexpr std::uint64_t kNoGeneration = std::numeric_limits<std::uint64_t>::max();

Done done() { return Done(std::monostate{}); }

Done done(Status s) {
  if (!s) return std::unexpected(std::move(s.error()));
  return done();
}

// --- the callback slot ----------------------------------------------------------------------

// Releases `r` with any pending exception set aside: releasing the last reference may run
// Python code (a __del__), which must not see it.
void release(Ref& r) {
  if (!r) return;
  Ref pending = take_exception();
  r.reset();
  if (pending) restore_exception(std::move(pending));
}

struct Seen {
  Ref callable;
  std::uint64_t registration = 0;
  std::uint64_t started = 0;
};

// Stores `callable` as a new registration, refused (RuntimeError) while the slot holds one or,
// with `live`, while that state has a live session. `cut`, when given: the registration's start
// is still logging in (a standalone stop then returns at once), and `cut` gives its login up.
PyResult<std::uint64_t> register_callback(CallbackSlot& slot, PyObject* callable,
                                          const StreamingState* live,
                                          std::function<void()> cut = {}) {
  bool taken;
  std::uint64_t registration = 0;
  {
    std::lock_guard lock(slot.mutex);
    taken = slot.callable || (live && live->live_session());
    if (!taken) {
      slot.callable = Ref::borrow(callable);
      registration = ++slot.registration;
      slot.started = registration;
      slot.cut_connecting = std::move(cut);
    }
  }
  if (taken) return std::unexpected(raise_error(PyExc_RuntimeError, kAlreadyStarted));
  return registration;
}

}  // namespace

void end_splice(CallbackSlot& slot) {
  if (!slot.splice) return;
  Ref splice = std::move(slot.splice);
  Ref done = Ref::steal(PyObject_CallMethod(splice.get(), "stop", nullptr));
  if (!done) PyErr_WriteUnraisable(splice.get());
  slot.splice_dropped += splice_drops(splice.get());
}

PyStatus end_catch_ups(CallbackSlot& slot, const std::vector<strelq::Subscription>& subs,
                       std::size_t count) {
  if (!slot.splice || count == 0) return {};
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return raised();
  for (std::size_t i = 0; i < count; ++i) {
    auto obj = create_subscription_object(subs[i]);
    if (!obj || PyList_Append(list.get(), obj->get()) < 0) return raised();
  }
  Ref splice = slot.splice.clone();  // kept while the call runs Python code
  Ref done = Ref::steal(PyObject_CallMethod(splice.get(), "unsubscribe", "O", list.get()));
  if (!done) return raised();
  return {};
}

std::uint64_t splice_drops(PyObject* splice) {
  Ref n = Ref::steal(PyObject_GetAttrString(splice, "dropped"));
  const unsigned long long count = n ? PyLong_AsUnsignedLongLong(n.get()) : 0;
  if (PyErr_Occurred()) {
    PyErr_WriteUnraisable(splice);
    return 0;
  }
  return count;
}

namespace {

// Empties the slot if what it holds is `ours` (asked under its lock); false when it did not.
template <class Ours>
bool drop_callback_if(CallbackSlot& slot, Ours ours) {
  Ref dropped;
  {
    std::lock_guard lock(slot.mutex);
    if (!slot.callable || !ours(slot)) return false;
    dropped = std::move(slot.callable);
    slot.cut_connecting = nullptr;
  }
  release(dropped);  // after the lock
  return true;
}

// Empties the slot if it still holds `registration` (a newer one stays); false when it did not.
bool unregister_callback(CallbackSlot& slot, std::uint64_t registration) {
  return drop_callback_if(
      slot, [registration](const CallbackSlot& s) { return s.registration == registration; });
}

// Empties the slot if it still holds the registration of the start `started`, renewed by a
// reconnect since or not; false when a stop (and perhaps a new start) came in.
bool unregister_start(CallbackSlot& slot, std::uint64_t started) {
  return drop_callback_if(slot, [started](const CallbackSlot& s) { return s.started == started; });
}

Seen current_callback(CallbackSlot& slot) {
  std::lock_guard lock(slot.mutex);
  return {slot.callable.clone(), slot.registration, slot.started};
}

// Empties the slot; true when the registration it held was still logging in (a start's, or a
// reconnect's), whose login is then cut: that start is given up (it finds its registration gone
// and raises as superseded). The caller's stop turn, begun before, has a reconnect under way give
// way to it.
bool clear_callback(CallbackSlot& slot) {
  Ref dropped;
  std::function<void()> cut;
  {
    std::lock_guard lock(slot.mutex);
    dropped = std::move(slot.callable);
    cut = std::exchange(slot.cut_connecting, nullptr);
  }
  release(dropped);
  if (!cut) return false;
  cut();
  return true;
}

// A StreamingClient's reconnect: its start's registration, while the slot still holds it (renewed
// by another reconnect or not), counts as logging in until its new session's start settles, so
// that a stop meanwhile cuts that login as a start's. False when the slot holds it no longer (a
// stop came in).
bool mark_connecting(CallbackSlot& slot, std::uint64_t started, std::function<void()> cut) {
  std::lock_guard lock(slot.mutex);
  if (!slot.callable || slot.started != started) return false;
  slot.cut_connecting = std::move(cut);
  return true;
}

// A standalone start or reconnect whose login ended: true when the slot still holds the
// registration of its start (it is then no longer connecting), renewed by a reconnect made
// meanwhile or not; false when a stop or a stop and a start came in between. Takes no
// interpreter lock: it runs under the start lock.
bool settle_start(CallbackSlot& slot, std::uint64_t started) {
  std::lock_guard lock(slot.mutex);
  if (!slot.callable || slot.started != started) return false;
  slot.cut_connecting = nullptr;
  return true;
}

// After a reconnect: the same callable, a new registration, if the slot still holds the old one.
void renew_registration(CallbackSlot& slot, std::uint64_t registration) {
  std::lock_guard lock(slot.mutex);
  if (slot.callable && slot.registration == registration) ++slot.registration;
}

// --- stop and start -------------------------------------------------------------------------

// A stop on the dispatcher (from inside the callback) or on the live session's I/O thread runs
// where it is: it joins nothing there, and the thread must not wait for a step that waits for it.
bool stop_in_place(const StreamingState& state) {
  if (state.on_dispatcher_thread()) return true;
  auto live = state.live_session();
  return live && live->on_io_thread();
}

// The stop under `turn`, which a stop given up by Ctrl-C keeps until it has run on to its end.
PyStatus run_stop(const std::shared_ptr<StreamingState>& state, StopJoin join,
                  StreamingState::StopTurn turn) {
  if (state->inherited()) return {};
  auto stopped = feed_step<std::monostate>(stop_in_place(*state), [state, join, turn] {
    state->stop(turn, join);
    return done();
  });
  if (!stopped) return raised();
  return {};
}

PyStatus stop_feed(const Feed& feed, StopJoin join) {
  // The slot is the parent's too: a login it marks as in progress is the parent's to cut.
  if (feed.state->inherited()) return {};
  // Under way until it returns, its callback's end included: a reconnect that meets it still
  // registered starts nothing (StreamingState, "the control calls take effect in one order").
  const StreamingState::StopTurn turn = feed.state->begin_stop();
  if (feed.surface == FeedSurface::Standalone) {
    // A start or a reconnect still logging in finds its registration gone and stops its own
    // session: the stop returns at once, unless a session is live (the old one of a reconnect
    // that has not stopped it yet).
    if (clear_callback(*feed.slot) && !feed.state->live_session()) return {};
    return run_stop(feed.state, join, turn);
  }
  const Seen seen = current_callback(*feed.slot);
  PyStatus stopped = run_stop(feed.state, join, turn);
  if (fault_points::hold_armed(fault_points::Point::StopRan)) {
    // Stopped, its callback still registered: a reconnect made meanwhile gives way to the stop.
    gil::Release unlocked;
    fault_points::hold(fault_points::Point::StopRan);
  }
  // Also after Ctrl-C: the stop runs on to its end.
  if (seen.callable) unregister_callback(*feed.slot, seen.registration);
  return stopped;
}

// A dispatcher that could not start is the standalone surface's RuntimeError; every other failure
// of a start is the mapped core error.
Raised raise_start_error(const Feed& feed, Error error) {
  const auto* stream = error.get<Error::Stream>();
  if (feed.surface == FeedSurface::Standalone && stream &&
      stream->message.starts_with(strelq::kDispatcherSpawnFailed)) {
    return raise_error(PyExc_RuntimeError, stream->message);
  }
  return raise(std::move(error));
}

// What a start on a feed step needs to tell its session apart and to be given up: the
// generation of its session, and the stopper of its connect and login.
struct StartTicket {
  std::shared_ptr<std::uint64_t> generation = std::make_shared<std::uint64_t>(kNoGeneration);
  std::shared_ptr<strelq::SocketSlot> abort = std::make_shared<strelq::SocketSlot>();
  strelq::StartHooks hooks() const {
    strelq::StartHooks h;
    h.generation = generation.get();
    h.abort = abort.get();
    return h;
  }
};

PyStatus start_feed(const Feed& feed, PyObject* callable, LiveRefusal refusal) {
  if (auto s = refuse_inherited(*feed.state); !s) return s;
  if (!PyCallable_Check(callable)) {
    return std::unexpected(raise(invalid_parameter_error(std::string(kNotCallable))));
  }
  const bool standalone = feed.surface == FeedSurface::Standalone;
  const bool refuse_live = standalone || refusal == LiveRefusal::AlreadyStarted;
  const StartTicket ticket;
  std::function<void()> cut;
  if (standalone) cut = [abort = ticket.abort] { abort->interrupt(); };
  auto registration = register_callback(*feed.slot, callable,
                                        refuse_live ? feed.state.get() : nullptr, std::move(cut));
  if (!registration) return raised();
  auto sink =
      std::make_shared<CallbackSink>(Ref::borrow(callable), feed.state,
                                     standalone ? FaultCount::OwnSession : FaultCount::LiveSession,
                                     standalone ? nullptr : feed.slot);
  strelq::StartHooks hooks = ticket.hooks();
  if (standalone) {
    // Asked before the dispatcher starts, so no callback runs for a start that is not settled:
    // a stop from the callback then stops this start's session, and a stop and a new start
    // during the login give this one up and let the new one proceed.
    hooks.settle = [slot = feed.slot, registration = *registration] {
      return settle_start(*slot, registration);
    };
  }
  auto started = feed_step<strelq::Started>(
      false,
      [start = feed.start, sink = std::move(sink), hooks = std::move(hooks), ticket]() mutable {
        return start(std::move(sink), std::move(hooks));
      },
      // Given up by Ctrl-C: nobody wants the session any more, and its login is cut short.
      [state = feed.state, ticket](Result<strelq::Started> r) {
        if (r && *r == strelq::Started::Live) state->stop(*ticket.generation);
      },
      [ticket] { ticket.abort->interrupt(); });
  if (!started || !*started) {
    const bool still_ours = unregister_callback(*feed.slot, *registration);
    if (!started) return raised();
    // A stop (and perhaps a new start) came in during the login and cut it: what ended this
    // start is that, not the cut connection.
    if (standalone && !still_ours) {
      return std::unexpected(raise_error(PyExc_RuntimeError, kSuperseded));
    }
    return std::unexpected(raise_start_error(feed, std::move(started->error())));
  }
  if (**started == strelq::Started::Superseded) {
    return std::unexpected(raise_error(PyExc_RuntimeError, kSuperseded));
  }
  return {};
}

PyObject* none_or_raised(PyStatus s) {
  if (!s) return nullptr;
  Py_RETURN_NONE;
}

PyObject* raise_status(Done d) {
  if (!d) {
    raise(std::move(d.error()));
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* raise_runtime_error(std::string_view text) {
  return hand_over(std::unexpected(raise_error(PyExc_RuntimeError, text)));
}

}  // namespace

PyStatus refuse_inherited(const StreamingState& state) {
  if (!state.inherited()) return {};
  return std::unexpected(raise(runtime::stale_client()));
}

Feed client_feed(std::shared_ptr<client::CoreClient> core, std::shared_ptr<CallbackSlot> slot) {
  auto state = core->streaming();
  return Feed{
      FeedSurface::View,
      std::move(state),
      std::move(slot),
      [core](std::shared_ptr<strelq::DeliverySink> sink, strelq::StartHooks hooks) {
        return core->start_streaming(std::move(sink), true, std::move(hooks));
      },
      [core](std::shared_ptr<strelq::DeliverySink> sink, strelq::StartHooks hooks) {
        return core->reconnect_streaming(std::move(sink), std::move(hooks));
      },
  };
}

PyObject* feed_start(const Feed& feed, PyObject* callable, LiveRefusal refusal) {
  PyStatus started = start_feed(feed, callable, refusal);
  // A new session splices nothing of an earlier one's (one ended by its batches' close).
  if (started && feed.surface == FeedSurface::View) end_splice(*feed.slot);
  return none_or_raised(std::move(started));
}

PyObject* feed_stop(const Feed& feed) {
  if (feed.surface == FeedSurface::View) end_splice(*feed.slot);
  return none_or_raised(stop_feed(feed, StopJoin::Wait));
}

PyObject* feed_reconnect(const Feed& feed) {
  if (!refuse_inherited(*feed.state)) return nullptr;
  // Read before the slot: a stop that has not ended by now, whatever its callback's state, is
  // one the reconnect gives way to.
  const std::uint64_t stops_done = feed.state->stops_done();
  Seen seen = current_callback(*feed.slot);
  if (!seen.callable) return raise_runtime_error(kNoCallback);
  const bool standalone = feed.surface == FeedSurface::Standalone;
  const StartTicket ticket;
  strelq::StartHooks hooks = ticket.hooks();
  hooks.stops_done = stops_done;
  if (standalone) {
    // A StreamingClient's needs a live session, judged once its turn has come and not before: a
    // reconnect under way has none between its stop and its new session's login, and leaves one
    // to the next, or none (its start failed, or a stop came and a start is still logging in).
    // From then on, as a start's, a stop during the new session's login cuts it and returns at
    // once, and the start, asked once logged in, finds its registration gone.
    hooks.turn = [state = feed.state, slot = feed.slot, started = seen.started,
                  abort = ticket.abort] {
      return state->live_session() &&
             mark_connecting(*slot, started, [abort] { abort->interrupt(); });
    };
    hooks.settle = [slot = feed.slot, started = seen.started] {
      return settle_start(*slot, started);
    };
  }
  auto sink =
      std::make_shared<CallbackSink>(seen.callable.clone(), feed.state,
                                     standalone ? FaultCount::OwnSession : FaultCount::LiveSession,
                                     standalone ? nullptr : feed.slot);
  auto reconnected = feed_step<std::monostate>(
      false,
      // The ticket outlives the step that uses its hooks.
      [reconnect = feed.reconnect, sink = std::move(sink), hooks = std::move(hooks),
       ticket]() mutable { return done(reconnect(std::move(sink), std::move(hooks))); },
      [state = feed.state, ticket](Done) {
        if (*ticket.generation != kNoGeneration) state->stop(*ticket.generation);
      },
      [ticket] { ticket.abort->interrupt(); });
  // A StreamingClient's reconnect that ends without a session leaves no callback either, also
  // when one that ran before it renewed the registration it saw.
  const auto forget_callback = [&] {
    if (standalone) return unregister_start(*feed.slot, seen.started);
    return unregister_callback(*feed.slot, seen.registration);
  };
  if (!reconnected) {
    // Given up by Ctrl-C: its session stops when it has started, the callback goes as on a stop.
    forget_callback();
    return nullptr;
  }
  if (*reconnected) {
    renew_registration(*feed.slot, seen.registration);
    Py_RETURN_NONE;
  }
  Error error = std::move(reconnected->error());
  if (strelq::is_stopped_during_reconnect(error)) {
    return raise_runtime_error(kStoppedDuringReconnect);
  }
  // A StreamingClient's whose turn came with no session: as a subscribe without one.
  if (standalone && strelq::is_not_started(error)) return raise_runtime_error(kNotStarted);
  // A StreamingClient whose new session did not start has none left, and keeps no callback
  // either, so start_streaming works again; a failed restore leaves the new session up.
  if (standalone && !error.get<Error::PartialReconnect>()) forget_callback();
  return hand_over(std::unexpected(raise_start_error(feed, std::move(error))));
}

PyObject* feed_await_drain(const Feed& feed, PyObject* timeout_ms) {
  auto ms = arg::u64(timeout_ms, "timeout_ms");
  if (!ms) return nullptr;
  auto drained = drain_wait(feed.state, drain_timeout(*ms));
  if (!drained) return nullptr;
  return to_py(*drained);
}

PyObject* feed_apply(const Feed& feed, const std::vector<strelq::Subscription>& subs,
                     bool unsubscribe) {
  if (!refuse_inherited(*feed.state)) return nullptr;
  Status status;
  if (feed.surface == FeedSurface::View) {
    std::size_t applied = 0;
    {
      gil::Release unlocked;
      for (const strelq::Subscription& sub : subs) {
        status = unsubscribe ? feed.state->unsubscribe(sub) : feed.state->subscribe(sub);
        if (!status) break;
        ++applied;
      }
    }
    if (unsubscribe && !end_catch_ups(*feed.slot, subs, applied)) return nullptr;
  } else {
    for (const strelq::Subscription& sub : subs) {
      {
        gil::Release unlocked;
        status = unsubscribe ? feed.state->unsubscribe(sub) : feed.state->subscribe(sub);
      }
      if (!status && strelq::is_not_started(status.error())) {
        return hand_over(std::unexpected(raise_error(PyExc_RuntimeError, kNotStarted)));
      }
      if (!status) break;
    }
  }
  return raise_status(done(std::move(status)));
}

PyResult<bool> feed_stop_and_drain(const Feed& feed) {
  if (!stop_feed(feed, StopJoin::Detach)) return raised();
  return drain_wait(feed.state, kCloseDrain);
}

PyStatus warn_streaming_drain_timed_out() {
  return warn_drain_timed_out(
      fmt::format("streaming drain timed out after {}ms; consumer callback may still be firing.",
                  kCloseDrain.count()));
}

PyStatus stop_for_close(const std::shared_ptr<strelq::StreamingState>& state,
                        const StreamingState::StopTurn& turn) {
  return run_stop(state, StopJoin::Detach, turn);
}

void release_standalone_feed(std::shared_ptr<StreamingState> state,
                             std::shared_ptr<CallbackSlot> slot) {
  const StreamingState::StopTurn turn = state ? state->begin_stop() : StreamingState::StopTurn{};
  if (slot) clear_callback(*slot);
  if (!state) return;
  if (gil::exit_began()) {
    // The exit stops the sessions (its hook's action): nothing is left to wait for here.
    StreamingState::release_in_background(std::move(state));
    return;
  }
  // An exception pending where the object is released belongs to the code that released it.
  Ref pending = take_exception();
  // Signals are checked where a wait for them can be given up: not on the runtime's threads, not
  // inside a wait that checks them already, and not where nothing is waited for.
  const bool checks_signals =
      !runtime::on_runtime_thread() && !detail::already_waiting() && !stop_in_place(*state);
  bool timed_out = false;
  Ref interrupted;
  {
    gil::Release unlocked;
    const auto started = std::chrono::steady_clock::now();
    auto checked = started;
    state->stop_while(turn, [&] {
      const auto now = std::chrono::steady_clock::now();
      if (now - started >= kCloseDrain) {
        timed_out = true;
        return false;
      }
      if (!checks_signals || now - checked < kSignalCheckPeriod) return true;
      checked = now;
      interrupted = detail::check_signals();
      return !interrupted;
    });
    state.reset();  // the last reference's stop, if any, runs without the lock too
  }
  if (interrupted) {
    // A release raises nothing: the interrupt is raised again once it has returned.
    restore_exception(std::move(interrupted));
    hand_on_interrupt();
  } else if (timed_out && !warn_streaming_drain_timed_out()) {
    // A warning made an error is reported the way a release reports what it cannot raise.
    if (PyErr_ExceptionMatches(PyExc_Exception)) {
      PyErr_WriteUnraisable(nullptr);
    } else {
      hand_on_interrupt();
    }
  }
  restore_exception(std::move(pending));
}

std::chrono::milliseconds drain_timeout(std::uint64_t timeout_ms) {
  // Ten years is as good as forever and keeps the deadline arithmetic in range.
  constexpr std::uint64_t kLongest = 10ull * 365 * 24 * 3600 * 1000;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(timeout_ms, kLongest)));
}

PyResult<Ref> subscription_list(Result<std::vector<strelq::Subscription>> subs) {
  if (!subs) return std::unexpected(raise(std::move(subs.error())));
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return raised();
  for (strelq::Subscription& sub : *subs) {
    auto obj = create_subscription_object(std::move(sub));
    if (!obj || PyList_Append(list.get(), obj->get()) < 0) return raised();
  }
  return list;
}

PyStatus warn_drain_timed_out(std::string_view message) { return warn_runtime(message); }

PyObject* splice_subscribe(PyObject* self, PyObject* subs, PyObject* since, PyObject* fill_gaps,
                           bool many, FeedSurface surface) {
  if (surface == FeedSurface::Standalone) {
    raise(PendingException{
        ExcClass::ConfigError,
        "since= and fill_gaps= need the historical service, which a StreamingClient does not "
        "have: subscribe through a Client's stream (client.stream.subscribe(sub, since=...))",
        std::nullopt});
    return nullptr;
  }
  Ref module = Ref::steal(PyImport_ImportModule("velqor._splice"));
  if (!module) return nullptr;
  Ref fn = Ref::steal(PyObject_GetAttrString(module.get(), "subscribe"));
  if (!fn) return nullptr;
  return PyObject_CallFunctionObjArgs(fn.get(), self, subs, since ? since : Py_None,
                                      fill_gaps ? fill_gaps : Py_False,
                                      many ? Py_True : Py_False, nullptr);
}

}  // namespace velqor::py
