// The TLS library takes process-wide locks of its own: when a thread first uses it and again when
// that thread ends, and inside many calls (a context's set-up, a connection's creation and
// release, a handshake, a record that carries a post-handshake message, an error's text). A
// fork() while a thread holds one of them leaves it held for good in the child, whose first use
// of that lock (its own login or feed session) would then wait forever. So every call the library
// makes into the TLS library, and every thread's first and last use of it, runs under a lock that
// fork() holds across itself: a fork waits until no thread is inside such a step, and no step
// starts until the fork is done (DESIGN.md, "Lifecycle").
//
// Starting a thread has the same exposure in the C library itself: a start that reuses the stack
// of an ended thread takes it from the cache and only then frees that stack's old thread-local
// blocks, without any lock that fork() waits for. A child forked in between finds the stack back
// in its cache with those blocks already freed, and its next thread start frees them again (heap
// corruption, an abort). So every start of a library thread is made under the same lock.
//
// The fork waits for these steps on the forking thread, which may hold the interpreter lock: a
// step never waits for anything (the peer, the interpreter lock, a lock of the library, a log
// record's delivery) while it is held. Socket waits happen between steps.
//
// The process's exit is such an edge too (core/util/exit_edge.hpp): the TLS library's own
// clean-up frees its state while other threads may still use it, so the lock closes for good at
// the exit's edge. From then on a step on a library thread but the closing one parks that thread
// for good (park_for_good); on a thread of the program's the step is refused and its calls are
// not made (what they would free is left to that clean-up, which frees it all); and a thread
// start is refused.
#pragma once

#include <cstdint>
#include <memory>

#include "core/util/exit_edge.hpp"

namespace velqor {

// Held for the life of a library thread, as the first object of its body (LibraryThread makes
// it, core/util/library_thread.hpp). `end` is what its owner waits for: held by the thread from
// here to its last step, marked finished once the thread has taken its leave of the TLS
// library, or parked when the thread parks for good at the exit's edge.
class TlsThreadLife {
 public:
  explicit TlsThreadLife(std::shared_ptr<ThreadEnd> end) noexcept;
  ~TlsThreadLife();
  TlsThreadLife(const TlsThreadLife&) = delete;
  TlsThreadLife& operator=(const TlsThreadLife&) = delete;
};

// Held across one step that a fork() must not cut: a library thread's two TLS steps, and the
// steps TlsCall and ThreadStart take. Nests on one thread. Past the exit's edge a library thread
// parks here; on a thread of the program's the step is refused (false): nothing of it may run.
class ThreadStep {
 public:
  ThreadStep() noexcept;
  ~ThreadStep();
  ThreadStep(const ThreadStep&) = delete;
  ThreadStep& operator=(const ThreadStep&) = delete;
  explicit operator bool() const noexcept { return held_; }

 private:
  bool held_;
};

// Held by the starting thread around the construction of a library thread's handle. Once the
// exit's edge has passed, no library thread starts (it would only park at its first step, and
// its starter might wait for it): throws std::system_error (EAGAIN), as a start the system
// refuses does, on every thread, the exiting one included.
class ThreadStart {
 public:
  ThreadStart();
  ~ThreadStart();
  ThreadStart(const ThreadStart&) = delete;
  ThreadStart& operator=(const ThreadStart&) = delete;
};

// Held across one call into the TLS library (the same lock as ThreadStep). On a thread the
// library did not start (one of the program's), the first call also arranges for the thread's
// last use of the TLS library, as it ends, to be made under the lock. False where the step was
// refused (a thread of the program's past the exit's edge): the calls it covers are not made. The
// fenced forms (core/util/fenced_tls_form.hpp) check it themselves; code that calls into the TLS
// library otherwise under a TlsCall (the HTTP client's) checks it before it does.
class TlsCall {
 public:
  TlsCall() noexcept;
  ~TlsCall();
  TlsCall(const TlsCall&) = delete;
  TlsCall& operator=(const TlsCall&) = delete;
  explicit operator bool() const noexcept { return static_cast<bool>(step_); }

 private:
  ThreadStep step_;
};

namespace detail {
// The calls into the TLS library the fenced forms let through on the calling thread: a form
// counts its call just before it makes it, so a test sees that a refused one was not made.
void count_fenced_call() noexcept;
std::uint64_t fenced_calls_made() noexcept;

// Registers the fork handlers of the fence these take, once, after the process's and the exit
// edge's; a lock whose holder may start a library thread or call into the TLS library registers
// its own after calling this, so that a fork takes that lock first. Called at load.
void register_tls_fork_handlers();

// The closing of the fence at the exit's edge, called once by the closer (core/util/exit_edge):
// the calling thread steps on past the edge, then, once the edge is marked passed, the steps in
// flight (none of which waits for anything) are waited for; from then on only the closer steps.
void step_on_past_the_edge() noexcept;
void wait_for_fenced_steps() noexcept;
}  // namespace detail

}  // namespace velqor
