// The one driver of every blocking Python method: run_blocking releases the interpreter lock,
// makes sure the runtime runs, starts the call and waits for it in turns of a fresh 20 ms each.
// Between two turns it takes the lock only to let the interpreter run its pending signal
// handlers; a handler that raises (Ctrl-C on the main thread) cancels the call, whose guards give
// back its permit, lease, claim and temporary files while it unwinds on the runtime, and the
// method returns that exception as soon as the call has ended (WaitOnCall). A call's core error
// comes back as the module's exception.
//
// A thread the program cancels (pthread_cancel) while it waits, or while it runs code the wait
// ran (a chunk handler, a progress callable), ends in a turn, as the interpreter's own blocking
// calls end one: without the lock, its call cancelled and given back. Nowhere else in the call:
// the cancellation is held off elsewhere (gil::CancelTurn), but for the turn the call makes as it
// returns to the interpreter, after what it does once the wait is over (gil::Entry::final_turn).
//
// Forked while it waits (in a chunk handler the wait ran, or in a signal handler), the child's
// copy of the wait gives the call up untouched, since the parent's threads serve it, and raises
// the NetworkError of a parent's client there ("construct a new client"). A call refused past the
// exit's edge, or in flight when the edge comes, ends there (core/util/exit_edge.hpp) and raises
// the NetworkError of runtime::past_exit_edge().
//
// A call that posts work to its calling thread (the chunk handlers of a stream run there) passes
// a `wait` of its own: it runs the posted work while it waits out its turn, so the work runs
// between the signal checks and never during one. Such a `wait` may also offer `settle(call)`,
// called after a signal cancelled the call, to wait for the call's end before the exception is
// raised.
#pragma once


#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "binding/fault.hpp"
#include "binding/gil.hpp"
#include "binding/ref.hpp"
#include "core/async/call.hpp"
#include "core/async/runtime.hpp"
#include "core/error/error.hpp"
#include "core/util/process.hpp"
#include "services/errors.hpp"

namespace velqor::py {

inline constexpr std::chrono::milliseconds kSignalCheckPeriod{20};

// The plain wait of one turn: sleeps on the call's handle; true once the call has finished.
// After a signal, a call of the runtime is waited out before the exception is raised: once
// cancelled it unwinds at once, its guards giving back what it holds (a temporary file removed),
// and waits only for blocking jobs that watch their stop (core/async/run_blocking.hpp). A feed's
// step, which may be a login that cannot be cut short, has no such wait.
struct WaitOnCall {
  template <class Handle>
  bool operator()(const Handle& call, std::chrono::milliseconds period) const {
    return call.wait_for(period);
  }
  template <class T>
  void settle(const async::CallHandle<T>& call) const {
    call.wait();
  }
};

namespace detail {

// Refuses (with the panic exception) a blocking wait on a thread that must not block: one of
// the runtime's own, or one that already waits in run_blocking further up its stack (a signal
// handler run by the wait's own check, calling a blocking method).
PyStatus enter_blocking();

// Whether the calling thread already waits in run_blocking further up its stack.
bool already_waiting() noexcept;

// Marks the calling thread as waiting for its lifetime.
class BlockingMark {
 public:
  BlockingMark() noexcept;
  ~BlockingMark();
  BlockingMark(const BlockingMark&) = delete;
  BlockingMark& operator=(const BlockingMark&) = delete;
};

// With the lock released: creates the runtime when none runs; how the call that needed it ends
// when it cannot be made (runtime::creation_failed), which raise_no_runtime raises.
std::optional<async::AbnormalEnd> ensure_runtime(
    std::optional<std::size_t> workers = std::nullopt);
// A runtime that could not be made: the panic exception with the reason, or past the exit's edge
// the NetworkError of runtime::past_exit_edge().
Raised raise_no_runtime(const async::AbnormalEnd& end);

// With the lock released: takes the lock, runs the pending signal handlers (and the other
// pending calls) and gives the lock back. The exception a handler raised (owned, not set), or
// empty. Empty as well, without checking, once the interpreter is exiting.
Ref check_signals();
// How many times check_signals ran the pending handlers on the calling thread.
std::uint64_t signal_checks_made() noexcept;

// Raises how a call ended that yielded no outcome (a fault, or a cancellation by the runtime's
// shutdown) as the panic exception; running out of memory as MemoryError; the exit's edge as
// the NetworkError of runtime::past_exit_edge().
Raised raise_abnormal(const async::AbnormalEnd& end);

}  // namespace detail

// `start()` returns the started call's CallHandle<Result<T>>; it runs with the lock released.
// The value, or Raised with the exception set: the call's mapped core error, the exception of a
// signal handler, MemoryError, or the panic exception (nested wait, runtime creation failure, a
// fault).
template <class Start, class Wait = WaitOnCall>
auto run_blocking(Start&& start, Wait wait = {})
    -> PyResult<typename std::invoke_result_t<Start&>::Outcome::value_type::value_type> {
  using Handle = std::invoke_result_t<Start&>;
  using Outcome = typename Handle::Outcome;
  if (auto s = detail::enter_blocking(); !s) return raised();
  detail::BlockingMark mark;
  std::optional<Outcome> outcome;
  std::optional<async::AbnormalEnd> no_runtime;
  Ref interrupted;
  const pid_t process = this_process();
  bool forked = false;
  {
    gil::Release unlocked;
    no_runtime = detail::ensure_runtime();
    if (!no_runtime) {
      Handle call = start();
      for (;;) {
        // A cancellation of the program's (pthread_cancel) is acted on in the turn, without the
        // lock: in its wait where that waits on a condition, else at its end (the chunk handlers
        // and progress callables the wait runs, and every take of the lock, hold it off), the
        // last turn's too, rather than in the interpreter's code once the call has returned. The
        // call is cancelled as its handle unwinds, its guards give back its permit and lease,
        // and the thread leaves without the lock (gil.hpp, let_program_unwind_through).
        bool finished = false;
        {
          const gil::CancelTurn turn;
          finished = wait(call, kSignalCheckPeriod);
        }
        if (!forked_since(process)) gil::act_on_cancellation();
        if (finished && !forked_since(process)) {
          outcome.emplace(call.take());
          break;
        }
        if (!forked_since(process)) interrupted = detail::check_signals();
        if (forked_since(process)) {
          // Its cancellation, even its state's lock, belongs to the parent's threads.
          (void)new Handle(std::move(call));
          forked = true;
          break;
        }
        if (interrupted) {
          call.cancel();
          // A wait that must see the call unwound first (its permits back) says so.
          if constexpr (requires { wait.settle(call); }) wait.settle(call);
          break;
        }
      }
    }
  }
  if (no_runtime) return std::unexpected(detail::raise_no_runtime(*no_runtime));
  if (interrupted) {
    restore_exception(std::move(interrupted));
    return raised();
  }
  if (forked) return std::unexpected(raise(runtime::stale_client()));
  if (!*outcome) return std::unexpected(detail::raise_abnormal(outcome->error()));
  auto& result = **outcome;
  if (!result) return std::unexpected(raise(std::move(result).error()));
  return std::move(*result);
}

}  // namespace velqor::py
