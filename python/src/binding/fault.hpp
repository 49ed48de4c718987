// Failures at the Python boundary. Inside the binding code a failure is a Python exception set
// on the thread plus a `Raised` value travelling back to the boundary (no C++ exceptions).
// Internal faults become the panic exception: an unpublished subclass of BaseException, so that
// `except Exception` does not swallow them. C++ exceptions thrown by the standard library never
// reach the interpreter: `boundary` turns std::bad_alloc into MemoryError and any other into the
// panic exception.
#pragma once

#include <Python.h>

#include <expected>
#include <new>
#include <string>
#include <string_view>

#include "binding/ref.hpp"
#include "core/util/forced_unwind.hpp"

namespace velqor::py {

// A Python exception is set on this thread.
struct Raised {};
template <class T>
using PyResult = std::expected<T, Raised>;
using PyStatus = std::expected<void, Raised>;

inline std::unexpected<Raised> raised() { return std::unexpected(Raised{}); }

// A result handed to the interpreter: the new reference, or nullptr with the exception set.
inline PyObject* hand_over(PyResult<Ref> r) { return r ? r->release() : nullptr; }

// The panic exception class, created on first use (nullptr with an error set when that fails).
PyObject* panic_exception_type();
// Sets the panic exception with the fault's message; returns Raised for chaining.
Raised raise_panic(std::string_view message);

// Raises `type` with a UTF-8 message (invalid bytes replaced).
Raised raise_error(PyObject* type, std::string_view message);

// A UTF-8 text as a new str; invalid bytes are replaced rather than failing.
Ref to_str(std::string_view text);

// Warns with RuntimeWarning, the text made a str by its size (never read as a C string, which
// would end it at a NUL), attributed to the line of the Python code that called into the module.
PyStatus warn_runtime(std::string_view message);

// The pending exception, normalised into an instance (empty when none is set); clears it.
Ref take_exception();
// Sets an exception instance (or class) as the pending one.
void restore_exception(Ref exc);

// Ends a step whose failure the library may ignore (a logger that raises, a level that cannot
// be read, a stop whose error is not reported): an Exception is cleared and the result is true.
// Anything else (KeyboardInterrupt, SystemExit, the panic exception) is never discarded: it
// stays set and the result is false, so that the caller raises it from its call.
[[nodiscard]] bool clear_unless_interrupt() noexcept;

// After a failed attribute read: a missing attribute (AttributeError) is cleared and the result is
// true, so that the caller looks elsewhere; any other error stays set and the result is false.
[[nodiscard]] bool clear_missing_attribute() noexcept;

// Where no call can raise it (a log event written on any thread, a feed callback on its
// dispatcher): the error kept set by clear_unless_interrupt() is handed to the main thread, which
// raises it at its next chance, as it does a signal handler's: between two instructions, or at the
// next signal check of a blocking wait (a pending call). Needs the lock.
void hand_on_interrupt() noexcept;
// On the main thread: raises an interrupt handed on that no pending call could take (their queue
// was full) and returns true. Needs the lock.
[[nodiscard]] bool raise_handed_on_interrupt() noexcept;

// Adds the note "while processing '<param>'" to the pending exception. On interpreters
// without BaseException.add_note the note is stored as `add_note` does, in `__notes__`.
// Failures while adding it are ignored; the exception itself is never changed.
void add_param_note(std::string_view param);

// Sets a RuntimeError(message) whose __cause__ is the pending exception.
Raised raise_runtime_error_from_pending(std::string_view message);

// Runs `f` (returning a pointer or an int result code) and converts any C++ exception into the
// corresponding Python exception, returning the failure value of that result type.
template <class F>
VELQOR_CATCHES_FORCED_UNWIND auto boundary(F&& f) -> decltype(f()) {
  using R = decltype(f());
  constexpr auto failure = [] {
    if constexpr (std::is_pointer_v<R>) {
      return R{nullptr};
    } else {
      return R{-1};
    }
  };
  try {
    return f();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_panic(e.what());
  } catch (const abi::__forced_unwind&) {
    throw;  // a thread the program ends inside the call unwinds to its end (unwind_stop.cpp)
  } catch (...) {
    raise_panic("unknown internal fault");
  }
  return failure();
}

}  // namespace velqor::py
