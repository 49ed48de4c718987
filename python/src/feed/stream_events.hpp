// The Python classes of streamed events, generated from the feed's event table: one immutable
// class per row of kEventClasses (ContractRef, the contract view, among them), each with its
// read-only attributes, `kind` and `__repr__`. An event object holds its own copy of the event
// (texts and payloads copied, the contract shared), so it outlives the session that made it.
#pragma once

#include <Python.h>

#include <span>

#include "binding/types.hpp"
#include "core/strelq/events.hpp"

namespace velqor::py {

// The Python object of one event (never Empty); needs the interpreter lock.
PyResult<Ref> event_to_py(const strelq::StreamEvent& event);

// The events' Python objects in order; an event that cannot be converted is reported as
// unraisable and left out.
PyResult<Ref> events_to_python(std::span<const strelq::StreamEvent> events);

// Publishes the twenty-six classes in table order.
PyStatus register_stream_event_classes(PyObject* module);

}  // namespace velqor::py
