// The interpreter-lock rules of the library. The stable interface cannot ask whether a thread
// holds the lock, so the library counts it itself: every entry from the interpreter, every
// acquisition and every release goes through the scopes below. Python references dropped where
// the count is zero are queued; only the program's threads (never a library thread, below)
// release them, the next time one enters or takes the lock, or in a pending call scheduled on the
// main thread when the queue stops being empty. A library thread never runs a user __del__ that
// way.
//
// Exit protocol (DESIGN.md, "Lifecycle"). A library thread is one the library started (a
// LibraryThread: runtime workers, the blocking pool, the feed's threads; velqor::library_thread()
// is the one test), which the interpreter does not know; every other thread is the program's (the
// main thread, a `threading` or daemon thread, a host's own). The atexit hook starts the exit:
// from then on no library thread delivers anything to the program's threads (their awaitables'
// loops take their outcomes themselves, runtime/loop_way.hpp, which the hook's start asks them to).
//
// One rule says who may take the lock, in an Acquire and back from a Release alike:
//
// | who                                  | may take the lock             | the exit hook waits     |
// |--------------------------------------|-------------------------------|-------------------------|
// | a thread of the program's (the one   | as the interpreter lets it,   | while it runs Python    |
// | that runs the exit hook among them)  | until the interpreter is gone | code in an Acquire      |
// |                                      |                               | scope (not while inside |
// |                                      |                               | a Release), or is on    |
// |                                      |                               | its way into the lock;  |
// |                                      |                               | never for Python code   |
// |                                      |                               | the library did not run |
// | a library thread                     | until exit begins; then only  | the same                |
// |                                      | for work the exiting thread   |                         |
// |                                      | waits for (For::ExitingThread)|                         |
// | a library thread back from a Release | never: parked for good        | no                      |
// | once it may not                      |                               |                         |
//
// So a thread of the program's runs its own handlers, progress callables and signal checks during
// the exit as it takes the lock back after a call: back from a call while the interpreter runs,
// even during its exit, it returns with its call's outcome; once the interpreter has ended, or
// where the interpreter ends it as it asks for the lock (while it finalises), it ends there, as
// the interpreter ends any such thread. It is never the library's to park (velqor::park_for_good
// decides). From 3.14 on the interpreter parks, rather than ends, a thread that asks for its lock
// while it finalises, so from the exit hook on only the exiting thread looks for signals
// (may_check_signals): a thread waiting in a call asks for the lock only for its call's needs.
//
// With the lock released, the hook waits until the exit action (the feed stop) has returned and
// no counted thread is left, at most kExitWait from the exit's start; every 20 ms of that wait
// it takes the lock to run the pending signal handlers, and one that raises ends the wait at once.
// The wait covers daemon threads inside an Acquire scope too: one still there once the
// interpreter finalises is ended inside it, its call never to return (below).
//
// After the bound. Once the interpreter finalises, it ends every other thread that asks for the
// lock (Python code in flight releases and retakes it all the time) by unwinding it as
// pthread_exit does. Such an unwind must never run a step of ours: the thread no longer holds the
// lock, and the interpreter is being torn down on the exiting thread. So no frame of the module
// lets it in: the module's personality routine (unwind_stop.cpp) stops the thread at the first
// frame of ours the unwind reaches, before any cleanup or handler of that frame runs, wherever the
// Python code was called from (a library thread parks for good, as the interpreter itself does
// with such threads from 3.14 on; a thread of the program's ends: stop_unwound_thread). Nothing
// the frames held is given back: a reference stays referenced, and a lock of ours held around the
// call would stay taken, so none is held around Python code (the one held around a library
// thread's last take-back of the interpreter's lock, for the making of thread states, is taken by
// nothing once the exit began). Once the exit began, a reference dropped by a library thread, or
// without the lock, is left alone. Only the interpreter's unwind is stopped: a pthread_exit or
// pthread_cancel of the program's own, before the exit or with the lock held, unwinds our frames
// as C++ does (detail::interpreter_ends_this_thread), and gives the lock back only where the
// thread holds it as the unwind reaches us (detail::let_program_unwind_through). Every take and
// give-up of the lock here is made with cancellation off: the interpreter's own waits for its
// lock are cancellation points, and a thread cancelled in one would keep the interpreter's mutex.
// So is everything the library runs on a thread from an Entry or an Acquire on: a pthread_cancel
// of the program's is acted on only in a turn of a wait, without the lock (CancelTurn).
#pragma once

#include <Python.h>

#include <chrono>
#include <cstddef>
#include <utility>


namespace velqor::py::gil {

// The most the exit waits for the exit action and the library code in flight together.
inline constexpr std::chrono::milliseconds kExitWait{5000};

// Whether the calling thread holds the lock, as far as the library knows.
bool held() noexcept;

// Whether a wait on the calling thread may take the lock now to look for signals (and run the
// pending calls). Always, but from 3.14 on, where the interpreter parks for good a thread that
// asks for its lock once it finalises: from the exit hook on only the exiting thread looks, so
// that a thread of the program's waiting in a call asks for the lock only for what its call needs
// (DESIGN.md, "Threads of the program").
bool may_check_signals() noexcept;

// True once the interpreter's exit began (its exit hook, or its end): from then on no library
// thread delivers anything more to the program. Who may take the lock is another matter (the
// table above).
bool exit_began() noexcept;

// What a call into the library may run: anything (Python code, a third party's code, a wait of
// its own), or only the library's own code over its own values (a row's attribute, a list's
// length or item), which needs no hold of the cancellation (Entry).
enum class Runs : unsigned char { Anything, OwnCodeOnly };

// Marks a call made by the interpreter into the library (it holds the lock): every method,
// slot, getter, setter and release routine opens one. The outermost one on a Python thread
// releases the queued references. Unless it runs only the library's own code, it holds a
// cancellation of the program's off until it closes, but in the turns of a wait inside it
// (CancelTurn, DESIGN.md "A thread the program ends"); so does every Acquire.
//
// A call that makes turns (CancelTurn) or owes one (owe_turn) makes one more as it returns, after
// its last blocking step (its write, close, sync and publish, its result's making), so that no
// cancellation it received outlives it: one pending when it returned would be acted on in the
// interpreter's code, holding the interpreter's lock (its thread state's deletion, its lock's own
// waits), and every other thread would wait for that lock for good. Its trampoline asks
// owes_turn() once the call's body has returned and makes final_turn() there, where the thread
// may end without the lock (the result dropped as the thread ends). Only the program's own call,
// the outermost hold on the thread, owes one.
class Entry {
 public:
  explicit Entry(Runs runs = Runs::Anything) noexcept;
  ~Entry();
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  bool owes_turn() const noexcept;
  // With the lock: gives it up for a turn (cancellation_turn), where a pending cancellation of
  // the program's ends the thread, and takes it back.
  void final_turn();

 private:
  bool cancel_off_;
};

// Whom a lock taken on this thread serves. Once the exit began no library thread takes the lock,
// with one exception: work the exiting thread started after that and still waits for (an
// awaitable awaited in an exit handler, delivered by a pool thread) may take it for that thread.
enum class For : unsigned char { Anyone, ExitingThread };

// ExitingThread on the exiting thread once the exit began, else Anyone: what work started here
// serves (pass it to the Acquire or `locked` that delivers its outcome).
For work_started_here() noexcept;

// Takes the lock on any thread (re-entrantly when it already holds it). Refused, without
// blocking, where the table above refuses it: on a library thread once the exit began (but for
// For::ExitingThread), on any thread once the interpreter is gone; check the scope before
// touching Python. Code that may run Python code uses `locked`, not a bare scope.
class Acquire {
 public:
  explicit Acquire(For who = For::Anyone);
  ~Acquire();
  Acquire(const Acquire&) = delete;
  Acquire& operator=(const Acquire&) = delete;
  explicit operator bool() const noexcept { return taken_; }

 private:
  bool taken_ = false;
  For outer_serves_ = For::Anyone;
  PyGILState_STATE state_{};
  // The state of an enclosing Release, taken back with the lock (see Acquire::Acquire).
  PyThreadState* taken_back_ = nullptr;
};

namespace detail {
// Whether a forced unwind of the calling thread, reaching a frame of the module, is the
// interpreter's end of it, which no frame of ours may let in (unwind_stop.cpp): the interpreter's
// exit has begun (it ends threads only once it finalises, which comes after its exit hooks, ours
// among them), and the thread does not hold the lock (the interpreter ends a thread that asked for
// the lock, before it has it). Any other forced unwind is the program's own (a pthread_exit or
// pthread_cancel of its own, before the exit or with the lock held) and runs our frames' cleanups
// and handlers as C++ does. Reads the exit's phase where it is kept (core/util/exit_edge.hpp).
bool interpreter_ends_this_thread() noexcept;

// Stops the calling thread, which the interpreter is unwinding (it asked for the lock while the
// interpreter finalises) or would unwind (it came back once the interpreter has ended), where it
// is: a library thread parks for good, a thread of the program's ends there
// (velqor::park_for_good). What the thread counted for the exit's wait is taken back first. Run
// by the module's personality routine at the first frame of ours such an unwind reaches, and by
// the take-backs of the lock that find it may not be taken any more.
[[noreturn]] void stop_unwound_thread() noexcept;

// Run by the module's personality routine at the first frame of ours that a forced unwind of the
// program's own reaches (one interpreter_ends_this_thread does not claim). Where the thread holds
// the lock there, nothing changes: the frames give back what they hold as C++ unwinds them, the
// lock among it. Where it does not (its Python code gave the lock up and ended the thread, as a
// foreign call through ctypes does; a blocking wait of ours, without the lock, was cancelled),
// its Python frames were left as they were and the lock is not its to take again: from here on
// no scope of ours takes or gives the lock on this thread, a reference it drops is queued for a
// thread that holds the lock, and the thread counts for the exit's wait no more. The frames'
// other cleanups run (a call's cancel, its permit, a hand-off's answer), and the thread leaves the
// library without the lock, as it would leave the interpreter's own code, and ends.
void let_program_unwind_through() noexcept;

// Whether the calling thread is in such an unwind: code that must not wait for the lock (a log
// record) takes another way.
bool unwound_without_lock() noexcept;

// How many threads the exit's wait would wait for now: those running Python code the library
// called (outside a blocking wait), and those on their way into the lock. For the tests.
int counted_for_exit() noexcept;
}  // namespace detail

// For code back from Python code it called with the lock held. On the forked child's copy of one
// of the parent's library threads (the one that forked, in that Python code: a callback, a
// handler, a log handler) it ends the thread there and then: every frame below belongs to library
// work whose state (a session's socket, a pool's queue, a call's hand-off) is the parent's, so
// the thread never returns to it, and no destructor of it runs. The lock is given up, the
// thread's interpreter state is kept (the child's interpreter still lists it), and the child
// ends with the thread if it was its last one, with status 0, as when a Python thread that
// forked returns there. Elsewhere it does nothing. `locked` runs it after its body; code that
// calls Python code more than once in one body runs it after each call.
void end_thread_if_forked() noexcept;

// Runs `body` holding the lock, on any thread; false, without running it, when the lock is
// refused (the table above). Use it wherever the body may run Python code, rather than a bare
// Acquire: it ends the forked child's copy of a library thread as the body returns. A thread the
// interpreter ends inside the body, or while it waits for the lock, stops there (unwind_stop.cpp).
template <class Body>
bool locked(For who, Body&& body) {
  Acquire gil(who);
  if (!gil) return false;
  std::forward<Body>(body)();
  end_thread_if_forked();
  return true;
}

template <class Body>
bool locked(Body&& body) {
  return locked(For::Anyone, std::forward<Body>(body));
}

// Releases the lock for a blocking wait and takes it back at the end of the scope. Meanwhile the
// thread does not count as running Python code. A library thread that comes back after the
// interpreter started to exit never returns: it is parked for good, since taking the lock during
// finalisation is not allowed. A thread of the program's takes the lock back as the interpreter
// lets it, until the interpreter is gone, and ends where the interpreter ends it (the table
// above). A cancellation the scopes around hold off stays off in it, but in a CancelTurn.
class Release {
 public:
  Release() noexcept;
  ~Release();
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;

 private:
  PyThreadState* state_;
  int saved_depth_;
  PyThreadState* outer_released_;
};

// A turn of a wait of the library's, inside a Release: the one place where a cancellation of the
// program's (pthread_cancel) is acted on (DESIGN.md, "A thread the program ends"). Where the wait
// is the program's own call (the one Entry on the thread, its caller the program's code), the
// thread has its own cancellation state back for the scope: a cancellation is acted on in the
// turn's wait, where that is a cancellation point, or at act_on_cancellation, and the thread
// unwinds without the lock, its call cancelled and given back as its frames unwind
// (detail::let_program_unwind_through). Where the call was made by code of the library's or code
// it runs (the cache's Python code, a callback), it stays off. Only around code written to be
// unwound there: our own waits, and Python code only through an Acquire, which holds it off again.
class CancelTurn {
 public:
  CancelTurn() noexcept;
  ~CancelTurn();
  CancelTurn(const CancelTurn&) = delete;
  CancelTurn& operator=(const CancelTurn&) = delete;

 private:
  bool lets_in_;
};

// Acts on a cancellation of the program's that is pending (pthread_testcancel in a CancelTurn): the
// turn of a wait, without the lock, where nothing else did.
void act_on_cancellation();

// A turn for a call of the program's at its end (Entry::final_turn): gives the lock up for
// act_on_cancellation, so that a cancellation that came during the call ends the thread in it
// rather than never (a loop of calls that answer without a wait of their own, a pull that the
// cache answered, reaches no cancellation point outside them) or in the interpreter's code once
// it has returned. Made with the lock held.
void cancellation_turn();

// Marks the program's call under way on this thread as owing a turn at its end (Entry): one whose
// work has no wait of its own (a pull that the cache answered), or that made a turn already
// (CancelTurn marks it).
void owe_turn() noexcept;

// Queues a reference for release; used where the lock is not held.
void defer_decref(PyObject* o) noexcept;
// Releases every queued reference; needs the lock. Does nothing on a library thread.
void drain_deferred() noexcept;
// Number of queued references (for tests).
std::size_t deferred_count() noexcept;

// What the exit hook runs once the exit began, on a thread of its own while the hook waits (at
// most one action; a later call replaces it). It is given kExitWait and touches no Python.
void set_exit_action(void (*action)(std::chrono::milliseconds budget)) noexcept;

// What the exit hook runs first, with the lock held, before anything of the exit is under way
// (the logging bridge's last reading of the levels): a later call replaces it. It must not raise;
// an interrupt it meets is handed on.
void set_exit_reading(void (*reading)()) noexcept;

// What the exit hook runs next, on the exiting thread with the lock held, once nothing more is
// delivered (at most one step; a later call replaces it): the asyncio bridge has the event loops
// of the awaitables still in flight watch for their outcomes (runtime/loop_way.hpp).
void set_exit_hook_start(void (*step)() noexcept) noexcept;

// The close's hand-over (DESIGN.md, "The exit's edge and its phase"). Where the calling thread
// holds the lock, also without the library's knowing (a host's exiting thread, in the process's
// exit handlers, holds it from the end of its script on), gives it up as the exit hook's wait
// does, lets the others take it while `waiting()` holds, at most `bound`, and leaves it given up:
// what the close does next (the feed's STOP) never waits for a thread that took it meanwhile and
// keeps it. take_handed_over_lock_back() takes it back, as long as such a thread keeps it. From
// the give-up to the take-back the thread counts as on its way into the lock, so that an exit
// hook begun meanwhile on another thread waits for the take-back before the interpreter
// finalises. Nothing where the thread does not hold the lock (it would have to wait for whoever
// does), nor once the interpreter's exit began: no event waits for the lock then (the exit hook
// waited for those on their way to it).
void hand_lock_over_while(bool (*waiting)() noexcept, std::chrono::milliseconds bound);
// Takes back, on the thread that handed it over, the lock hand_lock_over_while gave up; nothing
// where it gave none up.
void take_handed_over_lock_back() noexcept;

// Makes the calling library thread ready to run Python code (its thread state and its frame
// stack), so that it can still do so once memory runs short; nothing once the exit began. For a
// thread that starts before it has any work (the blocking pool's).
void prepare_library_thread() noexcept;

// Registers the exit hook with `atexit` and the fork handler, and makes what a library thread
// needs of the interpreter, once per process.
// False with a Python exception set on failure.
bool install_exit_hook();
// Whether the calling interpreter is the one the library serves (or none is served yet): the
// process-wide state above is made once, for one interpreter. False with ImportError set for
// another one, a second interpreter of the process or one started after the first was finalized.
bool serves_this_interpreter();

}  // namespace velqor::py::gil
