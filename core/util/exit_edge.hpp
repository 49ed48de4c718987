// The exit's edge and the exit's phase, known in this one place (DESIGN.md, "Lifecycle").
// From the edge on the library's threads may be parked for good, so every wait
// that may outlive it is known here and ended by the closer at once: a wait for a thread
// (ThreadEnd), for a lock a parked thread may hold (EdgeLock), for a step on a peer (EdgeCallback),
// for a call in flight (the runtime's action at the close). The fence the edge closes is
// core/util/tls_threads.hpp; the threads it parks are core/util/library_thread.hpp.
#pragma once

#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace velqor {

// What brought the edge: the process's exit (its exit handlers, or the end of the interpreter
// the library serves), the TLS library's clean-up run by the exit, or that clean-up called by the
// program while the process goes on. None before the edge.
enum class ExitEdgeCause : std::uint8_t { None, ProcessExit, TlsCleanupAtExit, TlsCleanupByProgram };

// Where the process is in its exit. Each fact is set once and holds for good; none set is a
// process that runs. They are not one sequence: the interpreter's exit hook and its end come in
// that order, but the edge may come before either (the TLS library's clean-up while the
// interpreter still runs), between them or after both.
struct ExitPhase {
  // The interpreter's exit hook has begun: nothing more is delivered, and only the exiting
  // thread takes the interpreter's lock.
  bool exit_hook_began = false;
  // The interpreter's last exit hook has run: no thread takes its lock any more.
  bool interpreter_ended = false;
  // The closer has begun (exit_edge_closing); `cause` says what brings the edge.
  bool closing = false;
  // The fence has closed (exit_edge_passed).
  bool edge_passed = false;
  ExitEdgeCause cause = ExitEdgeCause::None;

  // The exit is under way: its hook has begun, or its close (which may come first, when the TLS
  // library's clean-up brings the edge while the interpreter still runs). What the library starts
  // from here (a feed session, say) would be stopped by nobody, and what it delivers from here
  // has no interpreter to wait for.
  bool exit_under_way() const { return exit_hook_began || closing; }
};
ExitPhase exit_phase() noexcept;

// The edge has passed, and the library's threads may be parked for good.
bool exit_edge_passed() noexcept;
// True from the moment the closer has begun (before its first action runs) and for good after:
// what waits for the interpreter's lock, which the exiting thread may hold all along the close,
// stops waiting from here (a library thread's log record).
bool exit_edge_closing() noexcept;
ExitEdgeCause exit_edge_cause() noexcept;

// The most a second closer (the TLS library's clean-up begun on another thread while the first
// closer's actions run) waits for the first to close the fence. Those actions are bounded well
// within it (the feed's stop, the log records' hand-over); it only bounds a wait for a closer that
// could be lost.
inline constexpr std::chrono::milliseconds kSecondCloserWait{5000};

// How long after the edge a wait for a thread that neither ends nor parks (one still waiting for
// something a parked thread would have done) goes on: one deadline for every such wait, so that a
// teardown past the edge ends within it however many clients it releases.
inline constexpr std::chrono::milliseconds kPastEdgeWait{1000};
// The edge's time plus kPastEdgeWait; the far future before the edge.
std::chrono::steady_clock::time_point past_edge_deadline() noexcept;

// Waits until `until`, or until the interpreter's exit hook has begun or the edge has come,
// whichever is first; false once the exit came. For a library thread that idles between chores,
// so that the exit's wait for it does not wait out its idle time.
bool idle_until(std::chrono::steady_clock::time_point until);

// Whether the calling thread is one that LibraryThread started (until its very last step): the
// one test of whether a thread may be parked. Every other thread is the program's (the importing
// thread, a `threading` thread, a host's own), which is never the library's to park.
bool library_thread() noexcept;

// The one way a thread parks for good: a library thread tells its owner (its ThreadEnd) and
// never runs again. A thread of the program's is never parked: each site that may park has a path
// of its own for it (a fenced step is refused, a thread back from a call takes the interpreter's
// lock back), and it comes here only where the interpreter ends it inside the library's frames,
// or would have, once it has ended, where no unwind may pass: it ends there (end_this_thread), as
// the interpreter meant it to end (DESIGN.md, "Threads of the program").
[[noreturn]] void park_for_good() noexcept;

// Ends the calling thread alone, not the process, as the system call does: nothing of its stack
// runs, no unwind passes its frames, its thread-local destructors do not run. Its thread-specific
// values are dropped first: the C library keeps them with the stack, and a thread started later
// on that stack would find them (the interpreter's own among them). A joiner of the thread sees
// it ended.
[[noreturn]] void end_this_thread() noexcept;

// Waits on the condition that every thread's end notifies (ThreadEnd) until `done(context)`, which
// runs under that condition's lock and must not wait, or until `deadline`, or, past the edge,
// past_edge_deadline(), whichever comes first; whether `done(context)`. For a watcher of many
// threads' ends at once (the process joiner).
bool wait_for_thread_ends(bool (*done)(void* context), void* context,
                          std::chrono::steady_clock::time_point deadline);

// What the owner of a library thread waits for: the thread has finished (its body returned and
// it took its leave of the TLS library) or parked for good. Shared by the thread and its owner
// until the thread's last step (core/util/library_thread.hpp).
class ThreadEnd {
 public:
  ThreadEnd() = default;
  ThreadEnd(const ThreadEnd&) = delete;
  ThreadEnd& operator=(const ThreadEnd&) = delete;

  // Finished, and maybe exited too.
  bool finished() const noexcept;
  // Parked for good, also after it finished (in a thread-local destructor).
  bool parked() const noexcept;
  // Nothing more of its own body will run.
  bool settled() const noexcept { return finished() || parked(); }
  // Its last step is done: it neither writes here nor parks any more, and only the C library's
  // end of the thread is left.
  bool exited() const noexcept;
  // Waits until the thread has settled, or `deadline` (when given) has come, or, past the edge,
  // past_edge_deadline() has come; true once settled.
  bool wait_settled(
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) const;
  // Waits until the thread has exited or parked, or, past the edge, past_edge_deadline() has
  // come; true once it has.
  bool wait_exited_or_parked() const;

 private:
  friend struct ThreadEndMarks;
  void mark(std::uint8_t state) noexcept;
  enum : std::uint8_t { kRunning, kFinished, kExited, kParked };
  std::atomic<std::uint8_t> state_{kRunning};
};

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
  // The same without waiting: false also while another holds it.
  bool try_lock() noexcept;
  void unlock() noexcept;

 private:
  bool held_ = false;  // guarded by the edge's own lock
};

// Holds an EdgeLock for a scope, when it could be taken.
class EdgeLockGuard {
 public:
  explicit EdgeLockGuard(EdgeLock& lock) noexcept : lock_(lock), held_(lock.lock()) {}
  // Of a lock the caller has taken already.
  EdgeLockGuard(EdgeLock& lock, std::adopt_lock_t) noexcept : lock_(lock), held_(true) {}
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

// Registers, for its life, a wake for a wait that the edge ends (like std::stop_callback):
// `wake(context)` runs once on the closer, after the fence has closed, for each registration alive
// then. It must neither wait nor throw (it sets the wait's outcome and notifies). A waiter checks
// exit_edge_passed() after it has registered, so that a wait begun past the edge is ended too.
class EdgeCallback {
 public:
  using Wake = void (*)(void* context) noexcept;
  EdgeCallback(Wake wake, void* context) noexcept;
  ~EdgeCallback();  // after it returns, `wake` runs no more
  EdgeCallback(const EdgeCallback&) = delete;
  EdgeCallback& operator=(const EdgeCallback&) = delete;

 private:
  friend struct EdgeCallbacks;
  Wake wake_;
  void* context_;
  pthread_t owner_;
  EdgeCallback* prev_ = nullptr;
  EdgeCallback* next_ = nullptr;
};

namespace detail {

// When, at the edge, an action registered with at_exit_edge runs, on the closing thread.
enum class EdgeTime : std::uint8_t {
  // Before the fence closes, where every library thread still steps, whatever brings the edge
  // (the feed sessions' stop, which needs no Python: their STOP goes out first).
  BeforeClose,
  // The same, but only when no interpreter still runs: when the TLS library's clean-up brings the
  // edge forward, the exiting thread may hold the interpreter's lock, and what the action joins
  // may need it (the handler pool's idle threads).
  BeforeCloseWithoutInterpreter,
  // Once the fence has closed: ends the waits no parked thread will end (the calls in flight).
  AfterClose,
  // Last, once everything else of the close is done: gives the closing thread back what it lent
  // for the close (the interpreter's lock it handed over), which may wait for whoever took it
  // meanwhile; nothing of the close waits behind it.
  CloseEnd,
};

// Every action of the edge, one place each, in the order they run within their time. The list
// is the edge's: its places are counted by the build (kExitEdgeActions), and a registration names
// its place, so none can find the places taken.
enum class EdgeAction : std::uint8_t {
  // The logging bridge lets the log records waiting for the interpreter's lock through, first:
  // the feed's stop waits for threads they hold up.
  LetLogRecordsThrough,
  StopFeedSessions,     // every feed session's STOP, every start in its login given up
  JoinHandlerPool,      // the handler pool's threads joined
  EndCallsInFlight,     // the calls in flight ended with the edge's error
  TakeTheLockBack,      // the logging bridge takes back the lock it handed over
};
// When each place's action runs, by place.
inline constexpr std::array kEdgeActionTimes{
    EdgeTime::BeforeClose, EdgeTime::BeforeClose, EdgeTime::BeforeCloseWithoutInterpreter,
    EdgeTime::AfterClose, EdgeTime::CloseEnd};
inline constexpr std::size_t kExitEdgeActions = kEdgeActionTimes.size();
static_assert(kExitEdgeActions == static_cast<std::size_t>(EdgeAction::TakeTheLockBack) + 1,
              "one time for each place of the edge's actions");

// Registers the action of that place, at load; a later registration of the place replaces it.
void at_exit_edge(EdgeAction place, void (*action)()) noexcept;
struct RegisteredEdgeAction {
  EdgeTime when;
  void (*action)();
};
// The places' actions in the list's order, those not registered null (for a test of that list).
std::array<RegisteredEdgeAction, kExitEdgeActions> exit_edge_actions() noexcept;

// The exit's edge waits for the end of an interpreter too: called once it runs the library (at
// import); exit_hook_began() from its exit hook, and interpreter_ended() from its last exit hook,
// on the thread that finalized it.
void exit_edge_awaits_interpreter() noexcept;
void exit_hook_began() noexcept;
void interpreter_ended() noexcept;

// The calling thread's hold on its ThreadEnd, taken before its first step that may park (by its
// TlsThreadLife) and kept until its very last step: a key's destructor, which the C library runs
// after every thread_local destructor (~ThisThread of the binding may park there), marks it
// exited and lets it go. Where the key cannot hold it (no memory), the thread keeps it for good.
void hold_this_threads_end(std::shared_ptr<ThreadEnd> end) noexcept;
// Marks the calling thread's ThreadEnd finished, when it holds one.
void this_thread_finished() noexcept;
// The calling thread's ThreadEnd; null on a thread the library did not start.
const ThreadEnd* this_threads_end() noexcept;

// Registers the edge's exit handler, its hook into the TLS library's clean-up and its fork
// handlers, once; called at load by the fence. False when the TLS library cannot be set up
// (it was cleaned up before the library was loaded): nothing of it may be used then.
bool register_exit_edge();
// Whether the TLS library could be set up at load (see register_exit_edge).
bool tls_library_usable() noexcept;

}  // namespace detail
}  // namespace velqor
