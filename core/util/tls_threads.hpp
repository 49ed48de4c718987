// The TLS library takes process-wide locks of its own: when a thread first uses it and again when
// that thread ends, and inside many calls (a context's set-up, a connection's creation and
// release, a handshake, a record that carries a post-handshake message, an error's text). A
// fork() while a thread holds one of them leaves it held for good in the child, whose first use
// of that lock (its own login or feed session) would then wait forever. So every call the library
// makes into the TLS library, and every thread's first and last use of it, runs under a lock that
// fork() holds across itself: a fork waits until no thread is inside such a step, and no step
// starts until the fork is done.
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
// The process's exit is such an edge too: the TLS library's own clean-up, registered as an exit
// handler when a program set that library up before loading this one, frees its state while
// other threads may still use it. So the lock closes for good at the exit's edge: the later of
// the exit handlers reaching the fence's own and the end of the interpreter the library serves
// (a host that embeds one may finalize it from an exit handler of its own, in either order with
// the library's, and that teardown still needs the library's threads: a feed's STOP), and never
// later than the start of the TLS library's clean-up, whenever that comes. From then on a step on
// any thread but the exiting one parks that thread for good; a thread start is refused instead
// (a starter may hold the interpreter lock, or a lock an exit step takes); and the library's
// waits for its threads give up on parked ones.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>

namespace velqor {

// Held for the life of a library thread, as the first object of its body. `parked`, when given,
// is set as the thread parks for good at the exit's edge, so that its owner stops waiting for it.
class TlsThreadLife {
 public:
  explicit TlsThreadLife(std::atomic<bool>* parked = nullptr) noexcept;
  ~TlsThreadLife();
  TlsThreadLife(const TlsThreadLife&) = delete;
  TlsThreadLife& operator=(const TlsThreadLife&) = delete;
};

// Held across one step that a fork() must not cut: a library thread's two TLS steps, and the
// steps TlsCall and ThreadStart take. Nests on one thread.
class ThreadStep {
 public:
  ThreadStep() noexcept;
  ~ThreadStep();
  ThreadStep(const ThreadStep&) = delete;
  ThreadStep& operator=(const ThreadStep&) = delete;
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
// last use of the TLS library, as it ends, to be made under the lock.
class TlsCall {
 public:
  TlsCall() noexcept;
  ~TlsCall();
  TlsCall(const TlsCall&) = delete;
  TlsCall& operator=(const TlsCall&) = delete;

 private:
  ThreadStep step_;
};

// The exit's edge has passed: the library's threads may be parked for good.
bool exit_edge_passed() noexcept;

namespace detail {
// Registers the fork handlers of the fence these take, once, after the process's; a lock whose
// holder may start a library thread or call into the TLS library registers its own after calling
// this, so that a fork takes that lock first. Also registers the fence's exit handler and its
// hook into the TLS library's clean-up. Called at load.
void register_tls_fork_handlers();

// The exit's edge waits for the end of an interpreter too: called once it runs the library (at
// import), and interpreter_ended() from its last exit hook, on the thread that finalized it.
void exit_edge_awaits_interpreter() noexcept;
void interpreter_ended() noexcept;

// Runs `action` on the exiting thread at the exit's edge, just before the fence closes, where
// every library thread still steps. Not when the TLS library's clean-up brings the edge forward
// while the interpreter still runs: its lock may be held by the exiting thread then, and whatever
// the action joins may need it. Registered at load; kExitEdgeActions at most.
inline constexpr std::size_t kExitEdgeActions = 4;
void at_exit_edge(void (*action)()) noexcept;
// The actions registered so far, in order, the unused places null (for a test of that list).
std::array<void (*)(), kExitEdgeActions> exit_edge_actions() noexcept;
}  // namespace detail

}  // namespace velqor
