// The interpreter-lock rules of the library. The stable interface cannot ask whether a thread
// holds the lock, so the library counts it itself: every entry from the interpreter, every
// acquisition and every release goes through the scopes below. Python references dropped where
// the count is zero are queued and released the next time the library takes the lock.
//
// Exit: an atexit hook clears the interpreter-alive flag and waits, with the lock released, for
// the threads inside an Acquire scope; from then on no other library thread takes the lock. The
// thread that runs the hook goes on finalising and may take it until the interpreter is gone.
#pragma once

#include <Python.h>

namespace velqor::py::gil {

// Whether the calling thread holds the lock, as far as the library knows.
bool held() noexcept;

// False once the interpreter started to exit; no library thread takes the lock afterwards.
bool interpreter_alive() noexcept;

// Marks a call made by the interpreter into the library (it holds the lock): every method,
// slot, getter, setter and release routine opens one. The outermost one releases the queued
// references.
class Entry {
 public:
  Entry() noexcept;
  ~Entry();
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
};

// Takes the lock on any thread (re-entrantly when it already holds it). Refused, without
// blocking, once the interpreter started to exit (on the exiting thread: once it is gone);
// check the scope before touching Python.
class Acquire {
 public:
  Acquire() noexcept;
  ~Acquire();
  Acquire(const Acquire&) = delete;
  Acquire& operator=(const Acquire&) = delete;
  explicit operator bool() const noexcept { return taken_; }

 private:
  bool taken_ = false;
  PyGILState_STATE state_{};
};

// Releases the lock for a blocking wait and takes it back at the end of the scope. A thread
// that comes back after the interpreter started to exit never returns: it is parked for good,
// since taking the lock during finalisation is not allowed.
class Release {
 public:
  Release() noexcept;
  ~Release();
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;

 private:
  PyThreadState* state_;
  int saved_depth_;
};

// Queues a reference for release; used where the lock is not held.
void defer_decref(PyObject* o) noexcept;
// Releases every queued reference; needs the lock.
void drain_deferred() noexcept;
// Number of queued references (for tests).
std::size_t deferred_count() noexcept;

// What the exit hook runs, with the lock released, once the alive flag is cleared and before it
// waits for the threads inside an Acquire scope (at most one action; a later call replaces it).
void set_exit_action(void (*action)()) noexcept;

// Registers the exit hook with `atexit` and the fork handler, once per process.
// False with a Python exception set on failure.
bool install_exit_hook();

}  // namespace velqor::py::gil
