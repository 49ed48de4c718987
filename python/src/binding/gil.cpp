#include "binding/gil.hpp"

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#if defined(VELQOR_CHECKED)
#include <cstdio>
#include <cstdlib>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif
#endif

#include "binding/locks_held.hpp"
#include "binding/ref.hpp"
#include "core/observability/metrics.hpp"
#include "core/util/exit_edge.hpp"
#include "core/util/forced_unwind.hpp"
#include "core/util/library_thread.hpp"
#include "core/util/process.hpp"
#include "core/util/thread_blocks.hpp"

namespace velqor::py {
namespace gil {
namespace {

using Clock = std::chrono::steady_clock;

// The state of the exit protocol (the table in gil.hpp), six pieces.

// 1. What the library knows of the calling thread. Whether it is a library thread is one fact,
// kept by the exit's edge (velqor::library_thread(): a LibraryThread started it); every other
// thread is the program's.
struct ThisThread {
  // Set at the thread's first contact with the lock through the library.
  bool classified = false;
  // Lock holdings known to the library: entries, acquisitions, minus releases.
  int depth = 0;
  // Acquire scopes open on this thread, each counted in g_running (below) outside a Release.
  int sections = 0;
  // What this thread has added to g_running and not yet taken back (count(), below): a thread
  // stopped wherever it is takes exactly this back.
  int counted = 0;
  // Set while this thread drains the queue, so a release routine run by the drain does not drain.
  bool draining = false;
  // Whom the open Acquire scopes serve: a Release inside one serving the exiting thread may take
  // the lock back during the exit.
  For serves = For::Anyone;
  // A library thread keeps one thread state for its whole life instead of having
  // PyGILState_Ensure build and tear one down at every acquisition; made on its first
  // acquisition and given back when the thread ends, unless the interpreter has started to exit
  // by then (it is left behind, as the process ends).
  PyThreadState* kept = nullptr;
  // The process a library thread was first classified in: another one is its forked child.
  pid_t process = 0;
  // The thread state the innermost open Release gave the lock up with, while no Acquire inside
  // it has taken the lock back.
  PyThreadState* released = nullptr;
  // A forced unwind of the program's own (a pthread_exit or pthread_cancel) takes this thread to
  // its end from where it did not hold the lock: its Python code gave the lock up and ended the
  // thread inside a call (ctypes gives it up around a foreign call), or a blocking wait of ours
  // was cancelled. The thread never takes or gives the lock again, nor touches its thread state,
  // whose frames were left as they were, so that it ends as it would have ended in the
  // interpreter's own code (detail::let_program_unwind_through).
  bool unwound = false;
  // The scopes of ours that hold the program's cancellation off (hold_cancel_off, below) and, while
  // one does, the thread's own state they restore once the last has closed.
  int cancel_off = 0;
  int program_cancel_state = PTHREAD_CANCEL_ENABLE;
  // The program's own call (the outermost Entry that holds the cancellation off) made a turn
  // where a cancellation could come in, or owes one (owe_turn), in this process: it makes one
  // more as it returns (Entry::owes_turn, final_turn), after its last blocking step.
  bool turn_owed = false;
  pid_t turn_owed_in = 0;

  // Called before the thread first touches the lock through the library (an Acquire, or an
  // entry from the interpreter). A thread of the program's takes its thread-local blocks
  // (core/util/thread_blocks.hpp) on its first call, so that its first exception, which may come
  // where memory has run out, needs no new one; a library thread took them as it started.
  void classify() {
    if (classified) return;
    classified = true;
    if (library()) {
      process = this_process();
    } else {
      (void)take_thread_blocks();
    }
  }
  static bool library() { return velqor::library_thread(); }
  // The forked child's copy of a library thread of its parent.
  bool forked_copy() const { return library() && forked_since(process); }

  ~ThisThread();
};

thread_local ThisThread t_this;

// The interpreter's takes and give-ups of its lock wait on its own mutexes and conditions, and a
// condition's wait is a cancellation point: a thread the program cancels there unwinds with the
// interpreter's mutex taken, which every other thread then waits for, and no cleanup can give it
// back. So the library takes and gives up the lock with cancellation off, through these four; a
// cancellation that came meanwhile is acted on where the thread may end, a blocking wait's turn
// without the lock (runtime/blocking.hpp).

// A cancellation of the program's (pthread_cancel of one of its threads) is acted on only where
// the thread can end that way: in a turn of a wait of ours, without the lock (CancelTurn, in
// run_blocking). Everywhere else the library runs on the program's thread it holds the
// cancellation off: from every call the interpreter makes into the library (Entry) and every take
// of the lock for Python code (Acquire) until it closes, the Release scopes inside included. The
// code that runs there is Python code or a third party's (pyarrow's, a callback's native code),
// whose frames may not be unwound (a wait on a condition inside a noexcept frame ends the process)
// and whose state (a file's lock, a transaction) would be left as it was, or work of ours made
// without the lock (a sync, a rename) that is not a wait's turn. Only the outermost scope changes
// the state; the inner ones count.
void hold_cancel_off(ThisThread& t) noexcept {
  if (t.cancel_off++ == 0) {
    (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &t.program_cancel_state);
  }
}

void let_cancel_on(ThisThread& t) noexcept {
  if (--t.cancel_off == 0) (void)pthread_setcancelstate(t.program_cancel_state, nullptr);
}

void take_state(PyThreadState* state) {
  const NoCancel uncancelled;
  PyEval_RestoreThread(state);
}

PyThreadState* give_state() {
  const NoCancel uncancelled;
  return PyEval_SaveThread();
}

PyGILState_STATE ensure_state() {
  const NoCancel uncancelled;
  return PyGILState_Ensure();
}

void release_state(PyGILState_STATE state) {
  const NoCancel uncancelled;
  PyGILState_Release(state);
}

// 2. Where the process is in its exit (the exit hook began, the interpreter ended): kept by the
// exit's edge with the rest of the exit's phase (core/util/exit_edge.hpp).

// 3. The thread that ran the exit hook: it goes on finalising the interpreter and may still take
// the lock until the interpreter is gone.
std::atomic<std::thread::id> g_exit_thread{};

// 4. The threads the exit hook waits for: those inside an Acquire scope and outside any Release,
// and any thread on its way into the lock. Raised before the phase is read, so that the exit hook
// either sees the thread or the thread sees the exit.
std::atomic<int> g_running{0};

// Adds `n` (taken back where negative) to g_running for the calling thread.
void count(ThisThread& t, int n) {
  t.counted += n;
  g_running.fetch_add(n, std::memory_order_seq_cst);
}

// 5. What the exit hook runs: a reading with the lock held (the logging bridge's levels), its
// start on the exiting thread once nothing more is delivered (the asyncio bridge's), then the
// exit action on a thread of its own (the feed stop).
std::atomic<void (*)()> g_exit_reading{nullptr};
std::atomic<void (*)() noexcept> g_exit_hook_start{nullptr};
std::atomic<void (*)(std::chrono::milliseconds)> g_exit_action{nullptr};

// 6. The references queued for release by threads that do not hold the lock. Never destroyed:
// a library thread may still queue one while the exit handlers run.
struct DeferredQueue {
  std::mutex mutex;
  std::vector<PyObject*> items;          // guarded by mutex
  std::atomic<bool> pending{false};      // items is not empty
  std::atomic<bool> scheduled{false};    // a pending call that drains it is on its way
};
DeferredQueue& g_queue = *new DeferredQueue;

// 7. The making of library threads' states. A thread state is made without the lock, under a lock
// of the interpreter's own (its list of states); the interpreter's child of a fork() deletes the
// states of its parent's other threads under that lock before it renews it, so a fork while a
// library thread makes its state would leave the child waiting for that lock for ever. States are
// made (and given back) under g_making, which the interpreter's before-fork hook takes
// exclusively: that hook runs on the forking thread before the interpreter takes any lock of its
// own for the fork. The one lock of ours held around a take of the interpreter's lock (a library
// thread's last, in ~ThisThread) and across the interpreter's fork, which its other hooks run
// Python code in: the checked builds do not count it (binding/locks_held.hpp).
pthread_rwlock_t g_making = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
PyInterpreterState* g_interpreter = nullptr;  // set at import, with the lock held

// What a library thread evaluates to make its frame stack (below), made at import with the lock
// held. Made by the first library thread to take the lock, in a function-local static, its making
// allocated objects the collector tracks: a collection there may run Python code that gives the
// lock up, and another library thread then took the lock and waited on the static's guard while
// it held it, for good.
PyObject* g_frame_code = nullptr;
PyObject* g_frame_globals = nullptr;

bool on_exit_thread() {
  return g_exit_thread.load(std::memory_order_seq_cst) == std::this_thread::get_id();
}

// May this thread take the lock, now, or back after a wait (the table in gil.hpp)? The one rule,
// decided by whose thread it is. A thread of the program's takes it as the interpreter lets any
// thread, until the interpreter has ended: for a call's outcome, its own handlers, progress
// reports and signal checks alike (while the interpreter finalises, it ends such a thread as it
// asks, and `locked` and Release stop it there). A library thread takes it until the exit began,
// then only for work the exiting thread waits for. Checked after raising g_running.
bool may_take_lock(For who = For::Anyone) {
  if (t_this.unwound) return false;
  const ExitPhase phase = exit_phase();
  if (phase.interpreter_ended) return false;
  if (!ThisThread::library() || !phase.exit_hook_began) return true;
  return who == For::ExitingThread;
}

ThisThread::~ThisThread() {
  // A copy in a forked child leaves its state to the child's interpreter, which counts it among
  // its own (giving it back would let the child's next new state be made over a used one). One
  // the program's own unwind ended without the lock is left as any thread's that ended inside
  // Python code is: the interpreter clears it as it ends.
  if (kept == nullptr || forked_copy() || unwound) return;
  count(*this, 1);
  if (may_take_lock()) {
    // Given back under g_making, as it was made: the interpreter frees the state once it has given
    // up the lock, where an allocator hook such as tracemalloc's takes a lock of its own, which a
    // fork in between would leave held for the child's own after-fork step. Taken before the
    // lock: nobody waits for g_making holding the lock, so this wait for it holds nobody up. A
    // thread the interpreter ends as it waits for the lock (the exit began meanwhile) stops there
    // with g_making taken, which nothing takes once the exit began.
    (void)locks_held::read_lock_uncounted(&g_making);
    take_state(kept);
    // Closes the acquisition that made the state: it is cleared and freed, the lock given back.
    release_state(PyGILState_UNLOCKED);
    (void)locks_held::unlock_uncounted(&g_making);
  }
  count(*this, -1);
}

// Evaluates one trivial expression, so that the thread's stack of Python frames is allocated now
// and kept: a thread whose first Python call comes when memory has run out could not call even
// the function that hands an awaitable its MemoryError. With the lock held, on a fresh state.
void make_frame_stack() {
  PyObject* r = g_frame_code && g_frame_globals
                    ? PyEval_EvalCode(g_frame_code, g_frame_globals, g_frame_globals)
                    : nullptr;
  if (r != nullptr) {
    Py_DECREF(r);
  } else {
    PyErr_Clear();  // out of memory already; the thread runs on without it
  }
}

// Makes the kept state of a library thread; called with g_running raised, the lock not taken.
// The state is the thread's own for the interpreter's thread-state API too: made on a thread that
// has none, it is that thread's, with one open acquisition, which lasts until the thread ends.
void keep_thread_state(ThisThread& t) {
  (void)locks_held::read_lock_uncounted(&g_making);
  PyThreadState* made = g_interpreter != nullptr ? PyThreadState_New(g_interpreter) : nullptr;
  (void)locks_held::unlock_uncounted(&g_making);
  if (made != nullptr) {
    take_state(made);
  } else {
    (void)ensure_state();  // no memory for it: the interpreter's own way, which ends there
  }
  make_frame_stack();
  t.kept = give_state();
}

// The interpreter's current thread state, read without the check that PyThreadState_Get makes
// (it ends the process where there is none), which the stable interface lacks:
// PyThreadState_GetUnchecked from 3.13 on, _PyThreadState_UncheckedGet before, each with this
// signature. Looked up at import, in the interpreter that imports the module; null where neither
// can be found, and then only the holdings the library counted are known. Not PyGILState_Check:
// CPython 3.10 to 3.13 switch that check off for good once a sub-interpreter has been made, and
// it then answers yes on every thread.
using CurrentState = PyThreadState* (*)();
std::atomic<CurrentState> g_current_state{nullptr};

// Whether the interpreter parks for good, rather than ends, a thread that asks for its lock once
// it finalises: CPython does from 3.14 on. Read at import from `Py_Version`, which the stable
// interface has from 3.11 on (looked up, since the module serves 3.10 too, which parks none).
std::atomic<bool> g_interpreter_parks{false};

bool interpreter_parks_at_finalization() {
  const auto* version = static_cast<const unsigned long*>(::dlsym(RTLD_DEFAULT, "Py_Version"));
  return version != nullptr && *version >= 0x030E0000UL;
}

CurrentState find_current_state() {
  for (const char* name : {"PyThreadState_GetUnchecked", "_PyThreadState_UncheckedGet"}) {
    if (void* found = ::dlsym(RTLD_DEFAULT, name)) return reinterpret_cast<CurrentState>(found);
  }
  return nullptr;
}

// Whether the calling thread holds the lock, asked of the interpreter, also where the library did
// not take it (a host's exiting thread holds it from the end of its script on): the current
// thread state is the thread's own. Up to 3.11 the current state is the lock holder's, whichever
// thread that is; from 3.12 on it is the calling thread's, and none while it does not hold the
// lock. Unknown where the current state cannot be read.
std::optional<bool> state_is_current() {
  const CurrentState current = g_current_state.load(std::memory_order_acquire);
  if (current == nullptr) return std::nullopt;
  PyThreadState* own = PyGILState_GetThisThreadState();
  return own != nullptr && current() == own;
}

// Whether the calling thread holds the lock: as the library counted it, else as the interpreter
// says.
bool holds_the_lock() { return t_this.depth > 0 || state_is_current().value_or(false); }

#if defined(VELQOR_CHECKED)
// Debug and sanitizer builds end the process, with a report and the stack, where a thread that the
// library counts as holding the lock does not hold it as it releases a reference: what a wrong
// count, or a frame of ours run where it must not be (DESIGN.md, "The interpreter's exit"), would
// otherwise do unseen, a release beside the lock's holder that shows later, if at all, as a
// crash somewhere in the interpreter.
void check_holds_the_lock(const char* what) noexcept {
  if (state_is_current().value_or(true)) return;
  std::fprintf(stderr,
               "velqor: %s on a thread that the library counts as holding the interpreter's lock, "
               "but which does not hold it\n",
               what);
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_print_stack_trace();
#endif
  std::abort();
}
#endif

// A wait made with the lock given up (with_lock_given_up): it may take the lock back for a moment
// to run the pending calls.
class LockGivenUp {
 public:
  explicit LockGivenUp(PyThreadState*& state) : state_(state) {}
  // Runs the pending calls, the signal handlers among them, with the lock taken back for them;
  // true when one raised (its exception is set on the thread).
  bool run_pending_calls();

 private:
  PyThreadState*& state_;
};

// Takes the lock back for a thread that gave it up. The interpreter may end a thread that asks
// for it while it finalises (not the thread that finalises): that one stops inside the take-back
// (unwind_stop.cpp), as in a Release; so does one that comes back once the interpreter has
// ended, when nothing of it may be touched.
void take_back(PyThreadState* state) noexcept {
  locks_held::check_none("the interpreter's lock is taken back");
  if (!may_take_lock()) detail::stop_unwound_thread();
  take_state(state);
}

bool LockGivenUp::run_pending_calls() {
  take_back(state_);
  const bool raised = Py_MakePendingCalls() != 0;
  state_ = give_state();
  return raised;
}

// The lock as the calling thread gave it up: its thread state and the library's count of its
// holdings, set aside until it takes the lock back, and what it counts in g_running meanwhile, as
// on its way into the lock. The one way of the exit hook's wait and of the close's hand-over.
struct GivenUp {
  PyThreadState* state = nullptr;
  int depth = 0;
  int counted = 0;
};

GivenUp give_up(int counted) {
  GivenUp given;
  given.counted = counted;
  count(t_this, counted);
  given.depth = std::exchange(t_this.depth, 0);
  given.state = give_state();
  return given;
}

void take_it_back(const GivenUp& given) noexcept {
  take_back(given.state);
  count(t_this, -given.counted);
  t_this.depth = given.depth;
}

// Gives up the lock that the calling thread holds, runs `wait(LockGivenUp&)` without it, then
// takes it back.
template <class Wait>
void with_lock_given_up(Wait&& wait) {
  GivenUp given = give_up(0);
  LockGivenUp lock(given.state);
  std::forward<Wait>(wait)(lock);
  take_it_back(given);
}

// The lock the close's hand-over gave up on this thread, until it takes it back.
thread_local GivenUp t_handed_over;

// Runs the exit action on a library thread of its own, so that the hook keeps answering signals
// while it runs; done() once that thread has settled (ended, or parked at the exit's edge). A
// thread that cannot be started leaves the action to the hook.
class ExitActionRun {
 public:
  ExitActionRun(void (*action)(std::chrono::milliseconds), std::chrono::milliseconds budget) {
    if (action == nullptr) return;
    auto started = LibraryThread::start("velqor-exit", [action, budget] { action(budget); });
    if (started) {
      thread_ = std::move(*started);
    } else {
      action(budget);  // no thread (or no memory for one) to be had
    }
  }
  // A run given up (an interrupt, the deadline) goes on alone, owned by the process joiner; it
  // touches nothing of Python.
  ~ExitActionRun() {
    if (done()) {
      (void)thread_.join();
    } else {
      thread_.release_to_joiner();
    }
  }
  ExitActionRun(const ExitActionRun&) = delete;
  ExitActionRun& operator=(const ExitActionRun&) = delete;

  bool done() const { return !thread_.joinable() || thread_.settled(); }

 private:
  LibraryThread thread_;  // empty: the action ran here (or there is none)
};

// Counts the exits whose wait ran out its bound with the exit action or library code still
// running: what the tests read to tell an exit that waited for nothing from one that gave up.
// Resolved at load, so that the exit only adds to it.
const velqor::metrics::Counter& exit_waits_given_up() {
  static const velqor::metrics::Counter counter("velqor.exit.waits_given_up");
  return counter;
}
[[maybe_unused]] const velqor::metrics::Counter& g_exit_waits_given_up_at_load =
    exit_waits_given_up();

// The hook registered with `atexit`: nothing is delivered from now on; waits within kExitWait
// for the exit action and the threads still running Python code the library called. A signal
// handler that raises meanwhile ends the wait, and its exception is the hook's.
PyObject* on_interpreter_exit(PyObject*, PyObject*) {
  Entry entry;
  const Clock::time_point deadline = Clock::now() + kExitWait;
  g_exit_thread.store(std::this_thread::get_id(), std::memory_order_seq_cst);
  if (const auto reading = g_exit_reading.load(std::memory_order_acquire)) reading();
  velqor::detail::exit_hook_began();
  if (const auto start = g_exit_hook_start.load(std::memory_order_acquire)) start();
  const auto action = g_exit_action.load(std::memory_order_acquire);
  if (action == nullptr && g_running.load(std::memory_order_seq_cst) == 0) Py_RETURN_NONE;
  bool interrupted = false;
  with_lock_given_up([&](LockGivenUp& lock) {
    ExitActionRun run(action, kExitWait);
    constexpr auto kSignalCheck = std::chrono::milliseconds(20);
    Clock::time_point next_check = Clock::now() + kSignalCheck;
    const auto still_running = [&] {
      return !run.done() || g_running.load(std::memory_order_seq_cst) > 0;
    };
    while (still_running() && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (Clock::now() < next_check) continue;
      interrupted = lock.run_pending_calls();
      if (interrupted) break;
      next_check = Clock::now() + kSignalCheck;
    }
    if (!interrupted && still_running()) exit_waits_given_up().add();
  });
  if (interrupted) return nullptr;
  Py_RETURN_NONE;
}

// The interpreter's last exit hook: the exit's edge may come now (core/util/exit_edge.hpp).
void on_interpreter_finalized() { velqor::detail::interpreter_ended(); }

PyMethodDef g_exit_hook_def = {"_velqor_interpreter_exit", on_interpreter_exit, METH_NOARGS,
                               nullptr};

// The interpreter's fork hooks; both run on the forking thread, which holds the lock. No state is
// being made once the first returns (the child renews g_making in after_fork_child).
//
// The hook never waits for g_making with the lock held: whoever holds g_making may need the lock
// before it gives g_making back (a thread making its state where an allocator hook such as
// tracemalloc's takes the lock, another thread's fork running the other fork hooks, which are
// Python code). So a g_making that is taken is waited for with the lock released.
PyObject* before_interpreter_fork(PyObject*, PyObject*) {
  if (locks_held::try_write_lock_uncounted(&g_making) == 0) Py_RETURN_NONE;
  // No queued release runs a __del__ from inside the fork's hooks.
  const bool draining = std::exchange(t_this.draining, true);
  {
    const Release unlocked;
    (void)locks_held::write_lock_uncounted(&g_making);
  }
  t_this.draining = draining;
  Py_RETURN_NONE;
}

PyObject* after_interpreter_fork_in_parent(PyObject*, PyObject*) {
  (void)locks_held::unlock_uncounted(&g_making);
  Py_RETURN_NONE;
}

PyMethodDef g_before_fork_def = {"_velqor_before_fork", before_interpreter_fork, METH_NOARGS,
                                 nullptr};
PyMethodDef g_after_fork_def = {"_velqor_after_fork_in_parent", after_interpreter_fork_in_parent,
                                METH_NOARGS, nullptr};

bool register_interpreter_fork_hooks() {
  Ref os = Ref::steal(PyImport_ImportModule("os"));
  if (!os) return false;
  if (PyObject_HasAttrString(os.get(), "register_at_fork") == 0) return true;  // no fork() here
  Ref before = Ref::steal(PyCFunction_New(&g_before_fork_def, nullptr));
  Ref after = Ref::steal(PyCFunction_New(&g_after_fork_def, nullptr));
  Ref args = Ref::steal(PyTuple_New(0));
  Ref kwargs = before && after ? Ref::steal(Py_BuildValue("{s:O,s:O}", "before", before.get(),
                                                          "after_in_parent", after.get()))
                               : Ref();
  Ref fn = Ref::steal(PyObject_GetAttrString(os.get(), "register_at_fork"));
  if (!args || !kwargs || !fn) return false;
  return static_cast<bool>(Ref::steal(PyObject_Call(fn.get(), args.get(), kwargs.get())));
}

// The pending call scheduled when the queue stops being empty: runs on the main thread, which
// holds the lock.
int drain_on_main_thread(void*) {
  g_queue.scheduled.store(false, std::memory_order_release);
  t_this.classify();
  hold_cancel_off(t_this);  // the releases run __del__ methods
  ++t_this.depth;
  if (!t_this.draining) drain_deferred();
  --t_this.depth;
  let_cancel_on(t_this);
  return 0;
}

// A fork while another thread holds the queue lock would leave it locked in the child; the
// threads counted in g_running do not exist there, nor does a pending call of the parent.
void before_fork() { g_queue.mutex.lock(); }
void after_fork_parent() { g_queue.mutex.unlock(); }
void after_fork_child() {
  g_queue.mutex.unlock();
  // Held by the forking thread (the interpreter's fork), or counting threads that are not here.
  const pthread_rwlock_t fresh = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
  g_making = fresh;
  g_queue.scheduled.store(false);
  g_running.store(t_this.counted);
}

}  // namespace

bool held() noexcept { return t_this.depth > 0; }

bool may_check_signals() noexcept {
  // Where the interpreter parks a thread that asks for its lock as it finalises, a wait's look
  // for signals would park there the program's thread that waits in a call during the exit, and
  // a host's join of it would never return; without that look the thread asks for the lock only
  // for what its call needs, and a call still waiting once the interpreter has ended ends the
  // thread at the edge. Only the exiting thread, which the interpreter never parks, still looks.
  if (!g_interpreter_parks.load(std::memory_order_acquire)) return true;
  return !exit_phase().exit_hook_began || on_exit_thread();
}

void prepare_library_thread() noexcept {
  (void)locked([] {});
}

namespace detail {

bool interpreter_ends_this_thread() noexcept {
  // The phase first: before the exit (nearly every call) nothing else is read.
  return exit_began() && !state_is_current().value_or(false);
}

void stop_unwound_thread() noexcept {
  ThisThread& t = t_this;
  // It runs no Python code any more and holds no lock: the exit waits for it no longer.
  count(t, -t.counted);
  t.sections = 0;
  t.depth = 0;
  velqor::park_for_good();
}

void let_program_unwind_through() noexcept {
  ThisThread& t = t_this;
  // With the lock held (a native callback that ended its thread holding it), the frames give it
  // back as they unwind, as C++ does, and so do the scopes of the code that called them.
  if (state_is_current().value_or(t.depth > 0)) return;
  // Without it, the thread runs no Python code any more and never takes the lock again: the exit
  // waits for it no longer, and every scope of ours it leaves finds nothing to give back.
  count(t, -t.counted);
  t.sections = 0;
  t.depth = 0;
  t.released = nullptr;
  t.unwound = true;
}

bool unwound_without_lock() noexcept { return t_this.unwound; }

int counted_for_exit() noexcept { return g_running.load(std::memory_order_seq_cst); }

}  // namespace detail

void end_thread_if_forked() noexcept {
  ThisThread& t = t_this;
  if (!t.forked_copy()) return;
  count(t, -t.counted);
  t.sections = 0;
  if (std::exchange(t.depth, 0) > 0) (void)give_state();
  // The thread alone ends, unwinding nothing (the process goes on while it has other threads).
  velqor::end_this_thread();
}

void hand_lock_over_while(bool (*waiting)() noexcept, std::chrono::milliseconds bound) {
  // Only a thread that holds the lock can be what the others wait for; one that does not would
  // have to wait for whoever holds it.
  if (t_handed_over.state != nullptr || exit_began() || !holds_the_lock()) return;
  const Clock::time_point until = Clock::now() + bound;
  // Counted as on its way into the lock until it has taken it back, so that an exit hook begun
  // meanwhile on another thread waits for that before the interpreter finalises (which would end
  // this thread as it asks for the lock).
  t_handed_over = give_up(1);
  while (waiting() && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void take_handed_over_lock_back() noexcept {
  const GivenUp given = std::exchange(t_handed_over, GivenUp{});
  if (given.state != nullptr) take_it_back(given);
}

void set_exit_action(void (*action)(std::chrono::milliseconds)) noexcept {
  g_exit_action.store(action, std::memory_order_release);
}

void set_exit_reading(void (*reading)()) noexcept {
  g_exit_reading.store(reading, std::memory_order_release);
}

void set_exit_hook_start(void (*step)() noexcept) noexcept {
  g_exit_hook_start.store(step, std::memory_order_release);
}

bool exit_began() noexcept {
  const ExitPhase phase = exit_phase();
  return phase.exit_hook_began || phase.interpreter_ended;
}

Entry::Entry(Runs runs) noexcept : cancel_off_(runs == Runs::Anything) {
  locks_held::check_none("Python code calls into the library");
  t_this.classify();
  if (cancel_off_) {
    hold_cancel_off(t_this);
    // The program's own call begins: it owes no turn yet.
    if (t_this.cancel_off == 1) t_this.turn_owed = false;
  }
  if (t_this.depth++ == 0 && !t_this.draining &&
      g_queue.pending.load(std::memory_order_acquire)) {
    drain_deferred();
  }
}

Entry::~Entry() {
  if (!t_this.unwound) --t_this.depth;
  if (cancel_off_) {
    if (t_this.cancel_off == 1) t_this.turn_owed = false;
    let_cancel_on(t_this);
  }
}

bool Entry::owes_turn() const noexcept {
  const ThisThread& t = t_this;
  // Only the program's own call, the one hold on the thread, lets a cancellation in; in the
  // forked child the cancellation and the call's state are the parent's threads' (run_blocking).
  // A library thread acts on none (LibraryThread), so it makes no such turn.
  return cancel_off_ && t.cancel_off == 1 && t.turn_owed && !t.unwound && t.depth > 0 &&
         !ThisThread::library() && t.turn_owed_in == this_process();
}

void Entry::final_turn() {
  cancellation_turn();
  t_this.turn_owed = false;
}

For work_started_here() noexcept {
  const ExitPhase phase = exit_phase();
  return phase.exit_hook_began && !phase.interpreter_ended && on_exit_thread() ? For::ExitingThread
                                                                               : For::Anyone;
}

Acquire::Acquire(For who) {
  locks_held::check_none("the interpreter's lock is taken");
  ThisThread& t = t_this;
  t.classify();
  count(t, 1);
  if (!may_take_lock(who)) {
    count(t, -1);
    return;
  }
  hold_cancel_off(t);
  if (t.released != nullptr) {
    // Inside a Release (a blocking wait checking for signals): the lock is taken back with the
    // state the Release gave it up with. PyGILState_Ensure would look the state up in the
    // interpreter's thread-local key, which the interpreter's finalisation deletes before its
    // last exit hook marks the interpreter ended: a look-up then finds none and makes a state
    // for no interpreter, and crashes. Taking back a state, even one the finalisation freed,
    // ends the thread instead, as the interpreter ends any thread that asks for the lock then;
    // where it does, the thread stops in here.
    take_state(t.released);
    taken_back_ = std::exchange(t.released, nullptr);
  } else {
    if (t.library() && t.kept == nullptr) keep_thread_state(t);
    state_ = ensure_state();  // where the interpreter ends the thread, it stops in here
  }
  taken_ = true;
  outer_serves_ = std::exchange(t.serves, who == For::ExitingThread ? who : t.serves);
  ++t.sections;
  if (t.depth++ == 0 && !t.draining) drain_deferred();
}

Acquire::~Acquire() {
  if (!taken_) return;
  ThisThread& t = t_this;
  // Run by the program's own unwind of a thread that gave the lock up in the Python code it ran:
  // there is nothing to give back (let_program_unwind_through took its counts back).
  if (t.unwound) {
    let_cancel_on(t);
    return;
  }
  --t.depth;
  t.serves = outer_serves_;
  if (taken_back_ != nullptr) {
    t.released = give_state();
  } else {
    release_state(state_);
  }
  --t.sections;
  count(t, -1);
  let_cancel_on(t);
}

Release::Release() noexcept : state_(nullptr), saved_depth_(0), outer_released_(nullptr) {
  ThisThread& t = t_this;
  if (t.unwound) return;  // a cleanup of the program's own unwind, which holds no lock
  saved_depth_ = std::exchange(t.depth, 0);
  state_ = give_state();
  outer_released_ = std::exchange(t.released, state_);
  // Waiting with the lock released, this thread runs no Python code: the exit need not wait.
  count(t, -t.sections);
}

Release::~Release() {
  ThisThread& t = t_this;
  // The program's own unwind of a thread whose wait was cancelled, or whose Python code ended it
  // without the lock: the thread leaves the wait without it, as it would leave one of the
  // interpreter's own, and ends.
  if (t.unwound) return;
  locks_held::check_none("the interpreter's lock is taken back after a wait");
  t.released = outer_released_;
  count(t, t.sections + 1);  // its open sections, and itself on its way in
  // A library thread parks; a thread of the program's, back once the interpreter has ended,
  // ends as the interpreter would have ended it. One the interpreter ends as it waits for the
  // lock stops inside the take-back (unwind_stop.cpp).
  if (!may_take_lock(t.serves)) detail::stop_unwound_thread();
  take_state(state_);
  count(t, -1);
  t.depth = saved_depth_;
  if (!t.draining) drain_deferred();
}

CancelTurn::CancelTurn() noexcept : lets_in_(t_this.cancel_off == 1) {
  // One hold: the blocking call's own entry, whose caller is the program's code. More: the call
  // was made by code of the library's (the cache's Python code), or by code the library runs,
  // whose frames would be left as they were; the cancellation waits for a turn of the program's
  // own call, or for the program's next cancellation point.
  if (!lets_in_) return;
  // What the call does after this turn (a write, a close, a publish, the result's making) may
  // meet a cancellation too: the call makes one more turn as it returns.
  owe_turn();
  t_this.cancel_off = 0;
  (void)pthread_setcancelstate(t_this.program_cancel_state, nullptr);
}

CancelTurn::~CancelTurn() {
  // Also as a cancellation acted on here unwinds it: the scopes around count their holds.
  if (!lets_in_) return;
  (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &t_this.program_cancel_state);
  t_this.cancel_off = 1;
}

void act_on_cancellation() {
  const CancelTurn turn;
  pthread_testcancel();
}

void cancellation_turn() {
  const Release unlocked;
  act_on_cancellation();
}

void owe_turn() noexcept {
  t_this.turn_owed = true;
  t_this.turn_owed_in = this_process();
}

void defer_decref(PyObject* o) noexcept {
  // Once the exit began a reference dropped without the lock is left alone: the process is
  // ending anyway.
  if (exit_began()) return;
  try {
    std::lock_guard lock(g_queue.mutex);
    g_queue.items.push_back(o);
    g_queue.pending.store(true, std::memory_order_release);
  } catch (...) {
    // Out of memory while queueing: leaking one reference beats touching Python unlocked.
    return;
  }
  // The main thread drains it at its next chance, whether or not it calls the library.
  if (!g_queue.scheduled.exchange(true, std::memory_order_acq_rel) &&
      Py_AddPendingCall(&drain_on_main_thread, nullptr) != 0) {
    g_queue.scheduled.store(false, std::memory_order_release);
  }
}

void drain_deferred() noexcept {
  // A library thread never runs a user __del__.
  t_this.classify();
  if (t_this.library()) return;
  if (!g_queue.pending.load(std::memory_order_acquire)) return;
  t_this.draining = true;
  std::vector<PyObject*> batch;
  for (;;) {
    {
      std::lock_guard lock(g_queue.mutex);
      batch.swap(g_queue.items);
      g_queue.pending.store(false, std::memory_order_release);
    }
    if (batch.empty()) break;
    // A release routine run here may queue further references from other threads.
    for (PyObject* o : batch) Py_DECREF(o);
    batch.clear();
  }
  t_this.draining = false;
}

std::size_t deferred_count() noexcept {
  std::lock_guard lock(g_queue.mutex);
  return g_queue.items.size();
}

bool serves_this_interpreter() {
  if (g_interpreter == nullptr) return true;
  // The same interpreter, importing the module again, is served; another one is not, nor a new
  // one that took the place of a finalized one (at the same address, maybe).
  if (!exit_began() && PyInterpreterState_Get() == g_interpreter) {
    return true;
  }
  PyErr_SetString(PyExc_ImportError,
                  "velqor serves one interpreter per process, and this process imported it in "
                  "another interpreter (since finalized, or still running): its threads, exit "
                  "hooks and classes belong to that one; import velqor in a process of its own");
  return false;
}

bool install_exit_hook() {
  static bool installed = false;
  if (installed) return true;
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  Ref hook = Ref::steal(PyCFunction_New(&g_exit_hook_def, nullptr));
  if (!hook) return false;
  Ref ok = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  if (!ok) return false;
  g_interpreter = PyInterpreterState_Get();
  g_current_state.store(find_current_state(), std::memory_order_release);
  g_interpreter_parks.store(interpreter_parks_at_finalization(), std::memory_order_release);
  // Kept for the life of the process.
  if (!g_frame_code) g_frame_code = Py_CompileString("None", "<velqor>", Py_eval_input);
  if (!g_frame_globals) g_frame_globals = PyDict_New();
  if (!g_frame_code || !g_frame_globals) return false;
  if (!register_interpreter_fork_hooks()) return false;
  // A full table of C exit hooks only costs the guard against taking the lock from static
  // destructors after finalisation, and the exit's edge waits for the interpreter's end no more.
  if (Py_AtExit(on_interpreter_finalized) == 0) velqor::detail::exit_edge_awaits_interpreter();
  // At import, before any library thread can queue a release, and so after every fork handler
  // the library registered at load: a fork takes this lock first of the library's handlers (the
  // interpreter's own before-fork hook, which takes g_making, runs before them all), and nothing
  // waits holding it.
  pthread_atfork(before_fork, after_fork_parent, after_fork_child);
  // Last of all: the checked builds' count of the locks a forked child's thread holds.
  locks_held::register_fork_handler();
  installed = true;
  return true;
}

}  // namespace gil

namespace detail {

void release_ref(PyObject* o) noexcept {
  // Released where the thread holds the lock and may take it (the one rule, the table in
  // gil.hpp): a thread of the program's as long as the interpreter runs, a library thread until
  // the exit began. Elsewhere it is queued, or, once the exit began, left alone.
  if (gil::held() && gil::may_take_lock()) {
#if defined(VELQOR_CHECKED)
    gil::check_holds_the_lock("a reference is released");
#endif
    locks_held::check_none("a reference is released");
    Py_DECREF(o);
  } else {
    gil::defer_decref(o);
  }
}

}  // namespace detail
}  // namespace velqor::py
