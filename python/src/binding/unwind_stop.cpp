// The personality routine of every frame of the module's code: the C++ runtime's, behind one
// check. Once the interpreter finalises, it ends a thread that asks for its lock (Python code
// that the library called, in a handler, a progress callable or a callback, retakes it all the
// time) by unwinding it as pthread_exit does. Every frame between that Python code and the
// thread's start that belongs to the module would run its cleanups and handlers in that unwind:
// releases of references, a lock's count, a call's state, on a thread that no longer holds the
// interpreter's lock while the interpreter is torn down on the exiting thread. So no frame of
// the module lets such an unwind in: the first one it reaches stops the thread there, before any
// of its cleanups or handlers runs (a library thread parks for good, a thread of the program's
// ends as the system call ends it: gil::detail::stop_unwound_thread). The frames it leaves are
// never run again, and nothing of them is released.
//
// Only that unwind is stopped (gil::detail::interpreter_ends_this_thread: the interpreter's exit
// has begun, and the thread does not hold the lock). A forced unwind of the program's own, a
// pthread_exit or pthread_cancel of a thread inside a library call before the exit (a native
// callback, or Python code through ctypes, that ends its thread; a cancelled blocking wait), is
// the C++ runtime's as in any C++ code: it runs the cleanups of our frames, which give back what
// they hold, and the handlers, whose catch-alls let it through (core/util/forced_unwind.hpp). The
// lock is among what they give back only where the thread holds it as the unwind reaches the
// first of them: one that does not (its Python code gave it up) leaves without it, touching
// nothing of Python (gil::detail::let_program_unwind_through, decided here).
//
// The link wraps the runtime's routine with this one (python/CMakeLists.txt), in the module and in
// every program that links the binding's code, so that the rule holds for any frame, also one
// written later, without a check at each place that calls Python code. A forced unwind is the
// only kind that sets _UA_FORCE_UNWIND, so an exception's unwind costs no look at the exit's
// phase (DESIGN.md, "The interpreter's exit").
#include <unwind.h>

#include "binding/gil.hpp"

namespace {

// The program's own forced unwind that this thread is in, once its first frame of ours let it
// through: the rest of our frames let it through too, also once a cleanup of one of them has
// given the interpreter's lock back (or the exit has begun meanwhile). A thread is in one such
// unwind at most: it ends with it.
thread_local const _Unwind_Exception* t_let_through = nullptr;

bool stops_here(const _Unwind_Exception* exception) {
  if (exception == t_let_through) return false;
  if (velqor::py::gil::detail::interpreter_ends_this_thread()) return true;
  t_let_through = exception;
  // Decided here, before any cleanup of ours runs: whether the thread leaves with the lock.
  velqor::py::gil::detail::let_program_unwind_through();
  return false;
}

}  // namespace

extern "C" {

_Unwind_Reason_Code __real___gxx_personality_v0(int version, _Unwind_Action actions,
                                                 _Unwind_Exception_Class exception_class,
                                                 _Unwind_Exception* exception,
                                                 _Unwind_Context* context);

__attribute__((visibility("hidden"))) _Unwind_Reason_Code __wrap___gxx_personality_v0(
    int version, _Unwind_Action actions, _Unwind_Exception_Class exception_class,
    _Unwind_Exception* exception, _Unwind_Context* context) {
  if ((actions & _UA_FORCE_UNWIND) != 0 && stops_here(exception)) {
    velqor::py::gil::detail::stop_unwound_thread();
  }
  return __real___gxx_personality_v0(version, actions, exception_class, exception, context);
}

}  // extern "C"
