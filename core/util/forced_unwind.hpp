// A thread ended by pthread_exit or pthread_cancel unwinds with `abi::__forced_unwind`, which
// every `catch (...)` on such a thread rethrows after a `catch (const abi::__forced_unwind&)` of
// its own (one that swallowed it would end the process). In the extension module the interpreter's
// end of a thread that asks for its lock while it finalises never reaches a handler or a cleanup
// of the library's frames: the first frame of the library it meets stops the thread (DESIGN.md,
// "The interpreter's exit"). Every other one is the program's own (a native callback or Python
// code that ends its thread by pthread_exit, a pthread_cancel of a thread in a blocking wait),
// there as in any other program, and passes these handlers on its way to the thread's end. A
// handler whose thread serves others (a dispatcher, a pool's thread) tells them, before it
// rethrows, that the thread is gone (DESIGN.md, "A thread the program ends").
#pragma once

#include <cxxabi.h>
#include <pthread.h>

// Marks a function (or a lambda, after its parameter list and `mutable`) that holds a
// `catch (const abi::__forced_unwind&)`. That unwind carries no C++ object: GCC binds the
// handler's reference to null, which its undefined-behaviour sanitizer reports in every such
// handler. GCC adds one check for the null and alignment sanitizers together and decides which of
// them it makes only once the function is inlined, by the flags of the function it landed in; so
// both are off here, and the check is never made. The handler never reads the object, and builds
// without the sanitizer ignore the attribute. Clang makes no such check (and takes no attribute
// after `mutable`).
#if defined(__clang__)
#define VELQOR_CATCHES_FORCED_UNWIND
#else
#define VELQOR_CATCHES_FORCED_UNWIND __attribute__((no_sanitize("null", "alignment")))
#endif

namespace velqor {

// The calling thread acts on no cancellation (pthread_cancel) while one lives: for code whose
// waits are cancellation points inside frames that may not be unwound (the interpreter's own
// mutexes and conditions, a noexcept wait for helper threads). A cancellation that came meanwhile
// is acted on later, where the thread may end.
class NoCancel {
 public:
  NoCancel() noexcept { (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &was_); }
  ~NoCancel() { (void)pthread_setcancelstate(was_, nullptr); }
  NoCancel(const NoCancel&) = delete;
  NoCancel& operator=(const NoCancel&) = delete;

 private:
  int was_ = PTHREAD_CANCEL_ENABLE;
};

}  // namespace velqor
