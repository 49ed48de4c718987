// Python work shared out among library threads: `velqor._hooks.each(fn, items, most)` calls
// fn(item) for every item of a list, on up to `most` threads at once, the calling thread one of
// them and the others threads of the handler pool (runtime/handler_pool.hpp), so that what the
// library runs beside a call (velqor.Cache's reads and writes of days) runs on the library's own
// thread type, known to the exit (DESIGN.md, "Lifecycle"). The results come back in the items'
// order. A thread that cannot start leaves its share to the others (the calling thread at
// least), never failing the call. An exception of fn stops the taking of further items and is
// raised once those under way ended (the lowest item's, where several failed); one on the
// calling thread, and Ctrl-C in its wait for the others, is raised at once, the items under way
// on the other threads ending on their own, none begun after it. The wait is the signal-checking
// driver's (runtime/blocking.hpp), and the exit's edge ends it.
#pragma once

#include <Python.h>

#include "binding/fault.hpp"

namespace velqor::py {

PyStatus publish_each(PyObject* module);

}  // namespace velqor::py
