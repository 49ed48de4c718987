// The exit's edge, known in this one place (the rule: ARCHITECTURE.md, "Lifecycle rules"). From
// the edge on the library's threads may be parked for good, so every wait that may outlive it is
// known here and ended by the closer at once: a wait for a thread (ThreadEnd), for a lock a
// parked thread may hold (EdgeLock), for a step on a peer (EdgeWaiter), for a call in flight (the
// runtime's action at the close). The fence the edge closes is core/util/tls_threads.hpp.
#pragma once

#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <thread>

namespace velqor {

// What brought the edge: the process's exit (its exit handlers, or the end of the interpreter
// the library serves), the TLS library's clean-up run by the exit, or that clean-up called by the
// program while the process goes on. None before the edge.
enum class ExitEdgeCause : std::uint8_t { None, ProcessExit, TlsCleanupAtExit, TlsCleanupByProgram };

// The one predicate: the edge has passed, and the library's threads may be parked for good.
bool exit_edge_passed() noexcept;
// True from the moment the closer has begun (before its first action runs) and for good after:
// what waits for the interpreter's lock, which the exiting thread may hold all along the close,
// stops waiting from here (a library thread's log record).
bool exit_edge_closing() noexcept;
ExitEdgeCause exit_edge_cause() noexcept;

// How long after the edge a wait for a thread that neither ends nor parks (one still waiting for
// something a parked thread would have done) goes on: one deadline for every such wait, so that a
// teardown past the edge ends within it however many clients it releases.
inline constexpr std::chrono::milliseconds kPastEdgeWait{1000};
// The edge's time plus kPastEdgeWait; the far future before the edge.
std::chrono::steady_clock::time_point past_edge_deadline() noexcept;

// The one way a thread parks for good: it tells its owner (the ThreadEnd its TlsThreadLife was
// given) and never runs again.
[[noreturn]] void park_for_good() noexcept;

// What the owner of a library thread waits for: the thread has finished (its body returned and
// it took its leave of the TLS library) or parked for good. Given to the thread's TlsThreadLife.
class ThreadEnd {
 public:
  ThreadEnd() = default;
  ThreadEnd(const ThreadEnd&) = delete;
  ThreadEnd& operator=(const ThreadEnd&) = delete;

  bool finished() const noexcept;
  bool parked() const noexcept;
  // Nothing more of the thread will run.
  bool settled() const noexcept { return finished() || parked(); }
  // Waits until the thread has settled, or `deadline` (when given) has come, or, past the edge,
  // past_edge_deadline() has come; true once settled.
  bool wait_settled(
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) const;

  // Called by the thread itself once nothing of it runs any more but its end.
  void mark_finished() noexcept;

 private:
  friend void park_for_good() noexcept;
  void mark_parked() noexcept;
  enum : std::uint8_t { kRunning, kFinished, kParked };
  std::atomic<std::uint8_t> state_{kRunning};
};

// Waits for a library thread whose TlsThreadLife was given `end`: until it has settled, then,
// when it finished, joins it (its thread-local destructors may still be running: they too may
// park, at the exit). True once joined (the handle is empty then); false when the thread was
// left where it is (it parked, or was still running at the exit edge's deadline for such
// waits): the handle is still joinable, for the caller to detach or abandon, never to join.
bool join_settled(std::thread& thread, const ThreadEnd& end);

// A lock that a thread which parks at the edge may hold for good (a feed start holds its client's
// start lock through its login): a lock() still waiting at the edge, or made past it, returns
// without the lock (false) instead of waiting for ever. Not recursive.
class EdgeLock {
 public:
  EdgeLock() = default;
  EdgeLock(const EdgeLock&) = delete;
  EdgeLock& operator=(const EdgeLock&) = delete;
  // True with the lock taken; false, with nothing taken, once the edge has passed.
  bool lock() noexcept;
  void unlock() noexcept;

 private:
  bool held_ = false;  // guarded by the edge's own lock
};

// Holds an EdgeLock for a scope, when it could be taken.
class EdgeLockGuard {
 public:
  explicit EdgeLockGuard(EdgeLock& lock) noexcept : lock_(lock), held_(lock.lock()) {}
  ~EdgeLockGuard() {
    if (held_) lock_.unlock();
  }
  EdgeLockGuard(const EdgeLockGuard&) = delete;
  EdgeLockGuard& operator=(const EdgeLockGuard&) = delete;
  bool held() const { return held_; }

 private:
  EdgeLock& lock_;
  const bool held_;
};

// Registers a wait that the edge ends: `wake(context)` runs once on the closer, after the fence
// has closed, for each waiter registered then. It must neither wait nor throw (it sets the wait's
// outcome and notifies). A waiter checks exit_edge_passed() after it has registered, so that a
// wait begun past the edge is ended too.
class EdgeWaiter {
 public:
  using Wake = void (*)(void* context) noexcept;
  EdgeWaiter(Wake wake, void* context) noexcept;
  ~EdgeWaiter();  // after it returns, `wake` runs no more
  EdgeWaiter(const EdgeWaiter&) = delete;
  EdgeWaiter& operator=(const EdgeWaiter&) = delete;

 private:
  friend struct EdgeWaiters;
  Wake wake_;
  void* context_;
  pthread_t owner_;
  EdgeWaiter* prev_ = nullptr;
  EdgeWaiter* next_ = nullptr;
};

namespace detail {

// When an action registered with at_exit_edge runs, on the closing thread.
enum class EdgeAction : std::uint8_t {
  // Before the fence closes, where every library thread still steps, whatever brings the edge
  // (the feed sessions' stop, which needs no Python: their STOP goes out first).
  BeforeClose,
  // The same, but only when no interpreter still runs: when the TLS library's clean-up brings the
  // edge forward, the exiting thread may hold the interpreter's lock, and what the action joins
  // may need it (the handler pool's idle threads).
  BeforeCloseWithoutInterpreter,
  // Once the fence has closed: ends the waits no parked thread will end (the calls in flight).
  AfterClose,
};
inline constexpr std::size_t kExitEdgeActions = 6;
// Registered at load; kExitEdgeActions at most.
void at_exit_edge(EdgeAction when, void (*action)()) noexcept;
struct RegisteredEdgeAction {
  EdgeAction when;
  void (*action)();
};
// The actions registered so far, in order, the unused places null (for a test of that list).
std::array<RegisteredEdgeAction, kExitEdgeActions> exit_edge_actions() noexcept;

// The exit's edge waits for the end of an interpreter too: called once it runs the library (at
// import), and interpreter_ended() from its last exit hook, on the thread that finalized it.
void exit_edge_awaits_interpreter() noexcept;
void interpreter_ended() noexcept;

// The ThreadEnd of the calling library thread, which its park reports (TlsThreadLife sets it).
void set_this_threads_end(ThreadEnd* end) noexcept;

// Registers the edge's exit handler, its hook into the TLS library's clean-up and its fork
// handlers, once; called at load by the fence. False when the TLS library cannot be set up
// (it was cleaned up before the library was loaded): nothing of it may be used then.
bool register_exit_edge();
// Whether the TLS library could be set up at load (see register_exit_edge).
bool tls_library_usable() noexcept;

}  // namespace detail
}  // namespace velqor
