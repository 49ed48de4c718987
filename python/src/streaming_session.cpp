/*
 * Wraps one streaming run in a Python context manager: entering calls start_streaming on the
 * wrapped object, leaving calls stop_streaming and then await_drain. These calls go through Python
 * attributes, so one class serves both a StreamingClient and a Client's stream view. The stored
 * callback doubles as the session's state, as its absence marks a finished session. Attributes the
 * class lacks are forwarded to the wrapped object.
 */
#include "streaming_session.hpp"

#include <fmt/format.h>

#include "binding/args.hpp"
#include "client.hpp"
#include "stream_control.hpp"

namespace velqor::py {
namespace {

// Used for both the wait and the number in the warning. The docstring of __exit__ states 5 s in
// words and must be changed along with it.
constexpr std::uint64_t kDrainMs = 5000;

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

// The object the session's streaming calls go to: the StreamingClient, or the Client's stream
// view (the closed-client RuntimeError once the Client is closed).
PyResult<Ref> streaming_object(const SessionValue& s) {
  if (s.owner == SessionOwner::StreamingClient) return s.target.clone();
  // Looked up anew for each use and not cached, so a Client closed after the session was made is
  // noticed here.
  Ref view = Ref::steal(PyObject_GetAttrString(s.target.get(), "stream"));
  if (!view) return raised();
  return view;
}

PyObject* enter(PyObject* self) {
  SessionValue& s = session_of(self);
  // exit holds the mutable borrow while it runs Python code. An enter arriving in that time is
  // refused, so it cannot start a stream in the middle of the stop.
  if (s.borrow.mutably_borrowed()) return hand_over(std::unexpected(
      BorrowFlag::raise_already_mutably_borrowed()));
  if (!s.callback) {
    return hand_over(std::unexpected(raise_error(
        PyExc_RuntimeError,
        "StreamingSession callback already consumed -- one session enters at most once")));
  }
  auto target = streaming_object(s);
  if (!target) return nullptr;
  // start_streaming runs Python code, which could reach exit and empty the slot; this reference
  // keeps the callback alive for the call. A failed start leaves the slot filled, so entering can
  // be tried again.
  Ref callback = s.callback.clone();
  Ref r = Ref::steal(
      PyObject_CallMethod(target->get(), "start_streaming", "O", callback.get()));
  if (!r) return nullptr;
  return Ref::borrow(self).release();
}

PyObject* exit(PyObject* self, FastArgs a) {
  Bound<3> b;
  if (!bind_args(kExitSig, a, b)) return nullptr;
  SessionValue& s = session_of(self);
  BorrowFlag::Mut mut(s.borrow);
  if (!mut.ok()) return hand_over(std::unexpected(BorrowFlag::raise_already_borrowed()));
  bool drained = true;
  // A closed Client counts as stopped and drained; no failure of the stop is raised.
  if (auto target = streaming_object(s)) {
    Ref stopped = Ref::steal(PyObject_CallMethod(target->get(), "stop_streaming", nullptr));
    // An ordinary error of the stop is dropped and the drain is still waited for, since the
    // callback may be running all the same. An interrupt stays set and ends the exit here.
    if (!stopped && !clear_unless_interrupt()) return nullptr;
    // "K" reads an unsigned long long from the variable arguments; the cast makes the type match
    // where std::uint64_t is another type.
    Ref r = Ref::steal(PyObject_CallMethod(target->get(), "await_drain", "K",
                                           static_cast<unsigned long long>(kDrainMs)));
    if (r) {
      drained = PyObject_IsTrue(r.get()) == 1;
    } else if (!clear_unless_interrupt()) {
      return nullptr;
    }
  } else if (!clear_unless_interrupt()) {
    return nullptr;
  }
  // Emptied before the warning, so that the session is finished even when the warning is raised as
  // an exception.
  s.callback.reset();
  if (!drained) {
    auto warned = warn_drain_timed_out(fmt::format(
        "streaming drain timed out after {}ms; consumer callback may still be firing.",
        kDrainMs));
    if (!warned) return nullptr;
  }
  Py_RETURN_FALSE;
}

// Only what the class itself lacks is looked up on the streaming object, then on the Client.
PyObject* getattro(PyObject* self, PyObject* name) {
  // This slot is registered without a tramp wrapper, so it opens the entry and the boundary
  // itself.
  gil::Entry entry;
  return boundary([&]() -> PyObject* {
    Ref found = Ref::steal(PyObject_GenericGetAttr(self, name));
    // Only a missing attribute leads to forwarding; another exception from the lookup is returned
    // as it is.
    if (found || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found.release();
    PyErr_Clear();
    if (!PyUnicode_Check(name)) {
      return hand_over(std::unexpected(raise_cast_error(name, "str")));
    }
    SessionValue& s = session_of(self);
    auto target = streaming_object(s);
    if (!target) return nullptr;
    Ref on_target = Ref::steal(PyObject_GetAttr(target->get(), name));
    // With a StreamingClient there is nowhere else to look, so its result or error is final. With
    // a Client the stream view is asked first, then the Client, whose error is the one the caller
    // sees.
    if (on_target || s.owner == SessionOwner::StreamingClient) return on_target.release();
    PyErr_Clear();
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
