#include "feed/streaming_session.hpp"

#include <optional>

#include "binding/args.hpp"
#include "binding/fault.hpp"
#include "feed/stream_control.hpp"
#include "values/client_value.hpp"

namespace velqor::py {
namespace {

struct SessionValue {
  Ref target;
  SessionOwner owner;
  Ref callback;  // empty after the first exit
  BorrowFlag borrow;
};

SessionValue& session_of(PyObject* self) { return value_of<SessionValue>(self); }

constexpr Param kSessionExitParams[] = {
    {"exc_type", false, "None"}, {"exc_value", false, "None"}, {"traceback", false, "None"}};
constexpr Signature kExitSig{"StreamingSession.__exit__", kSessionExitParams};

// The object the session's attribute lookups go to: the StreamingClient, or the Client's stream
// view (the closed-client RuntimeError once the Client is closed).
PyResult<Ref> streaming_object(const SessionValue& s) {
  if (s.owner == SessionOwner::StreamingClient) return s.target.clone();
  Ref view = Ref::steal(PyObject_GetAttrString(s.target.get(), "stream"));
  if (!view) return raised();
  return view;
}

// The feed the session drives; empty for a closed Client.
std::optional<Feed> feed_of(const SessionValue& s) {
  if (s.owner == SessionOwner::StreamingClient) return standalone_feed(s.target.get());
  ClientValue& client = value_of<ClientValue>(s.target.get());
  std::shared_ptr<client::CoreClient> core;
  {
    std::lock_guard lock(client.inner->mutex);
    core = client.inner->core;
  }
  if (!core) return std::nullopt;
  return client_feed(std::move(core), client.callbacks);
}

PyObject* enter(PyObject* self) {
  SessionValue& s = session_of(self);
  if (s.borrow.mutably_borrowed()) return hand_over(std::unexpected(
      BorrowFlag::raise_already_mutably_borrowed()));
  if (!s.callback) {
    return hand_over(std::unexpected(raise_error(
        PyExc_RuntimeError,
        "StreamingSession callback already consumed -- one session enters at most once")));
  }
  auto feed = feed_of(s);
  if (!feed) return hand_over(std::unexpected(raise_error(PyExc_RuntimeError, kClientClosed)));
  Ref callback = s.callback.clone();
  // A live session (one batches() opened, say) is refused as a second start.
  Ref started = Ref::steal(feed_start(*feed, callback.get(), LiveRefusal::AlreadyStarted));
  if (!started) return nullptr;
  return Ref::borrow(self).release();
}

// Stops and waits up to 5 s for the callback in flight, also when called from inside the callback
// (where the wait runs out: the callback cannot finish while it waits).
PyObject* exit(PyObject* self, FastArgs a) {
  Bound<3> b;
  if (!bind_args(kExitSig, a, b)) return nullptr;
  SessionValue& s = session_of(self);
  BorrowFlag::Mut mut(s.borrow);
  if (!mut.ok()) return hand_over(std::unexpected(BorrowFlag::raise_already_borrowed()));
  // A closed Client counts as stopped and drained.
  bool drained = true;
  Ref interrupted;
  if (auto feed = feed_of(s)) {
    auto waited = feed_stop_and_drain(*feed);
    if (waited) {
      drained = *waited;
    } else {
      interrupted = take_exception();
    }
  }
  s.callback.reset();
  if (interrupted) {
    restore_exception(std::move(interrupted));
    return nullptr;
  }
  if (!drained && !warn_streaming_drain_timed_out()) return nullptr;
  Py_RETURN_FALSE;
}

// Only what the class itself lacks is looked up on the streaming object, then on the Client.
PyObject* getattro(PyObject* self, PyObject* name) {
  gil::Entry entry;
  return boundary([&]() -> PyObject* {
    Ref found = Ref::steal(PyObject_GenericGetAttr(self, name));
    if (found || !clear_missing_attribute()) return found.release();
    if (!PyUnicode_Check(name)) {
      return hand_over(std::unexpected(raise_cast_error(name, "str")));
    }
    SessionValue& s = session_of(self);
    auto target = streaming_object(s);
    if (!target) return nullptr;
    Ref on_target = Ref::steal(PyObject_GetAttr(target->get(), name));
    if (on_target || s.owner == SessionOwner::StreamingClient) return on_target.release();
    // Only a missing attribute falls through to the Client; any other failure is raised.
    if (!clear_missing_attribute()) return nullptr;
    return PyObject_GetAttr(s.target.get(), name);
  });
}

ClassSpec session_spec() {
  ClassSpec spec;
  spec.name = "StreamingSession";
  spec.doc =
      "Context manager returned by `Client.streaming(callback)`.\n\n"
      "It holds a strong reference to the streaming object (a `Client` or a `StreamingClient`) "
      "and the user callback: `__enter__` registers the callback through `start_streaming`, "
      "`__exit__` calls `stop_streaming` and then `await_drain`, and every other attribute is "
      "forwarded through `__getattr__` to the wrapped object.";
  spec.basicsize = sizeof(Instance<SessionValue>);
  spec.dealloc = &dealloc<SessionValue>;
  spec.slots = {slot(Py_tp_getattro, &getattro)};
  spec.methods = {
      noargs_method<&enter>("__enter__",
                            "Starts streaming with the callback and returns the session, so that "
                            "subscriptions are made on it."),
      method<&exit>("__exit__", kExitSig,
                    "Stops streaming, waits up to 5 s for the callback in flight (warning when "
                    "it is still running) and returns False, so exceptions propagate."),
  };
  return spec;
}

}  // namespace

TypeCell& streaming_session_type() {
  static TypeCell cell(&session_spec);
  return cell;
}

PyResult<Ref> create_streaming_session(Ref target, SessionOwner owner, Ref callback) {
  return create_object(streaming_session_type(),
                       SessionValue{std::move(target), owner, std::move(callback), {}});
}

}  // namespace velqor::py
