// The Python classes of streamed events, generated from the feed's event table: one immutable
// class per row of kEventClasses (ContractRef, the contract view, among them), each with its
// read-only attributes, `kind` and `__repr__`. An event object holds its own copy of the event
// (texts and payloads copied, the contract shared), so it outlives the session that made it.
#pragma once

#include <Python.h>

#include <array>
#include <span>

#include "binding/types.hpp"
#include "core/strelq/events.hpp"

namespace velqor::py {

// The Python object of one event (never Empty); needs the interpreter lock.
PyResult<Ref> event_to_py(const strelq::StreamEvent& event);

// The objects a consumer hands to Python one event at a time (a callback's): the object of a data
// event that only this one still refers to once Python is done with it takes the next event of
// its kind, so a callback that keeps no event costs no object made or freed per event. Such an
// object reads the event it is handed in place, which must outlive the call, until settle():
// then, if anyone else refers to it (a callback kept it, or an exception's traceback does), it
// copies the event and is left to them, and a new one is made for the next. Nobody can tell the
// difference: no one else refers to the object, and the classes take no weak references.
//
// Needs the interpreter lock, on one thread at a time.
class EventObjects {
 public:
  // A new reference to the object of `event` (never Empty), which reads `event` itself until
  // settle() where it was handed out again.
  PyResult<Ref> take(const strelq::StreamEvent& event);
  // After the call with the object of the last take(), while its event still lives: an object
  // kept by anyone else copies its event.
  void settle() noexcept;

 private:
  std::array<Ref, strelq::kFirstControlEvent - 1> kept_;  // by data alternative
  PyObject* lent_ = nullptr;  // the object of the last take() that reads its event in place
};

// The events' Python objects in order; an event that cannot be converted is reported as
// unraisable and left out.
PyResult<Ref> events_to_python(std::span<const strelq::StreamEvent> events);

// _hooks.history_events, the splice's maker of history events (DESIGN.md "History to the live
// edge").
PyStatus publish_history_events(PyObject* module);

// Publishes the twenty-six classes in table order.
PyStatus register_stream_event_classes(PyObject* module);

}  // namespace velqor::py
