// A callback called with one event at a time, event after event on one thread: a feed's callback
// (its dispatcher) and a replay's. Each call hands the callable the event's object (EventObjects)
// through PyObject_Call and one argument tuple kept for the next call, where the vararg call
// gives the arguments as a stack, which a callable without a vectorcall entry (an instance of a
// class with __call__) turns into a new tuple every time. Between calls the tuple holds None, so
// that an object nobody kept is free for the next event of its kind. A callee that keeps the
// tuple (a cache keyed by its arguments) keeps it as it was: a new one is made for the next call.
// Where the interpreter's tuples keep their hash once taken (3.14 on), the tuple is not kept: a
// callee handed the tuple itself (a C callable without a vectorcall entry, an exception class
// whose args it becomes) may hash it and let go, and the tuple of the next call would carry the
// hash of the last one's event; there each call makes its own.
// Needs the interpreter lock.
#pragma once

#include <Python.h>

#include <functional>

#include "binding/ref.hpp"
#include "binding/types.hpp"
#include "core/strelq/events.hpp"
#include "feed/stream_events.hpp"

namespace velqor::py {

class EventCallback {
 public:
  explicit EventCallback(Ref callable);

  // Calls the callable with the object of `event` (never Empty): a new reference to its result,
  // or null where it raised (the exception set); the failure, its exception set, where the
  // event's object could not be made.
  PyResult<PyObject*> operator()(const strelq::StreamEvent& event);
  // The same through a splice: splice(object) answers None (the callable gets the object) or a
  // list of objects, each handed to the callable in order; `each` is given every call's result
  // (or the splice's failure).
  void spliced(const strelq::StreamEvent& event, PyObject* splice,
               const std::function<void(PyResult<PyObject*>)>& each);

 private:
  Ref callable_;  // released (or queued for release) with this, after the last call
  EventObjects objects_;
  Ref args_;  // (None,) between calls, or not yet made
  bool keep_args_;  // whether args_ may be kept for the next call
};

}  // namespace velqor::py
