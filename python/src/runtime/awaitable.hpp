// The asyncio bridge: an awaitable method returns at once a future of the event loop running in
// the calling thread; its work starts right away on the process runtime, whether or not anyone
// awaits the future. When the work has ended, a thread of the runtime's blocking pool takes the
// interpreter lock, turns the outcome into the Python result (or exception) and hands it to the
// future's loop with call_soon_threadsafe, in the caller's context; the setter there checks again
// that the future was not cancelled meanwhile. Cancelling the future cancels the work. A loop
// that closed before the delivery drops the outcome without a word; one that cannot be asked for
// lack of memory is asked again until it takes the outcome. From the interpreter's exit hook on,
// the outcome of an awaitable of any thread but the exiting one is converted and handed over on
// its loop's own thread instead, which the work wakes without Python (runtime/loop_way.hpp).
//
// One generic operation serves every awaitable: run_awaitable(start, convert). A new awaitable
// form is a start (the call) plus a conversion of the call's value into its Python result.
#pragma once

#include <functional>
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "binding/fault.hpp"
#include "binding/gil.hpp"
#include "binding/ref.hpp"
#include "core/async/call.hpp"
#include "core/error/error.hpp"
#include "runtime/loop_way.hpp"
#include "runtime/progress.hpp"
#include "services/errors.hpp"

namespace velqor::py {

// The labels of a task of the bridge that did not complete (async::join_failure_text): a
// conversion that threw reports "<panicked>: <what()>", one given up unrun
// "<join_failed>: task <n> was cancelled". std::bad_alloc stays MemoryError.
struct JoinLabels {
  std::string_view panicked;
  std::string_view join_failed;
};
inline constexpr JoinLabels kConvertFailed{"convert closure panicked", "convert task join failed"};
inline constexpr JoinLabels kErrorConversionFailed{"error conversion task panicked",
                                                   "error conversion task join failed"};

namespace detail {

// One awaitable in flight, as the bridge drives it. Its way to its loop is listed from its attach
// until it is delivered; the job it hands that way is its delivery.
class Pending : public LoopJob, public LoopWay {
 public:
  explicit Pending(JoinLabels labels) : labels_(labels) {}
  virtual ~Pending() = default;
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

  // On a blocking-pool thread, with the lock held: the result object, or Raised with the
  // exception set. Runs even when the future was cancelled meanwhile, so that work that must
  // happen (a close) always does.
  virtual PyResult<Ref> produce() = 0;
  // Any thread: the future was cancelled; stop the work.
  virtual void cancel() = 0;
  virtual std::uint64_t task_id() const = 0;
  // A callable that takes back a result the future could not take (it was cancelled after the
  // work had produced it), so that nothing the work took is lost; empty: the result is dropped.
  virtual Ref keeper() const { return {}; }

  // The delivery, on the loop's thread once the exit hook has begun.
  void run_on_loop() override;
  // The loop could not watch for it: the future gets the exception set, and the work is stopped.
  void fail_on_loop() override;

  JoinLabels labels() const { return labels_; }
  // The text of the RuntimeError of an end that yielded nothing: a fault, or a delivery no
  // thread could take.
  virtual std::string failure_text(const async::AbnormalEnd& end) const {
    return async::join_failure_text(end, labels_.panicked, labels_.join_failed);
  }

  // Set by attach(), with the lock held: the future, its loop's call_soon_threadsafe and the
  // keywords of that call (the caller's context).
  Ref future, schedule, kwargs;
  // The outcome once produced (the result, or the exception when !ok), kept until the loop has
  // taken it.
  Ref value;
  bool ok = false;
  // An awaitable of the exiting thread (awaited in an exit handler) is still delivered.
  gil::For serves = gil::For::Anyone;
  // The `progress=` of the call, reported on the loop: set before launch(), which starts its
  // timer and keeps the finisher that the delivery runs on the loop before the outcome is set.
  // A failure of the program's callable is the future's exception, whatever the work ended with.
  std::shared_ptr<ProgressReport> progress;
  Ref progress_finisher;
  // Set where Python code of the work (a writer the delivery ran) ended the pool thread that
  // delivered it (a pthread_exit of the program's, or a cancellation): another thread delivers
  // it, and its outcome is that failure, the work never produced again.
  std::atomic<bool> thread_ended{false};

 private:
  JoinLabels labels_;
};

// Looks up the running loop (its RuntimeError when there is none), copies the current context,
// creates the future and registers the callback that cancels the work when the future is
// cancelled.
PyStatus attach(const std::shared_ptr<Pending>& pending);
// Called once the work has ended (on the completion thread): hands the delivery to the blocking
// pool.
void deliver_later(std::shared_ptr<Pending> pending);
// Creates the runtime when none runs (the lock is released for it, since its threads may log).
// Past the exit's edge (core/util/exit_edge.hpp) that raises runtime::past_exit_edge().
PyStatus ensure_runtime_for_awaitable();
// Starts the reports of an attached awaitable that has a `progress`; nothing for one without.
PyStatus start_progress(const std::shared_ptr<Pending>& pending);

// An outcome an awaitable hands out as its result: the call's value, its core error or how it
// ended abnormally.
// The error's exception, set; a fault while mapping it is reported with kErrorConversionFailed.
Raised raise_call_error(Error&& error, std::uint64_t task_id);

template <class T>
PyResult<Ref> convert_outcome(typename async::CallHandle<Result<T>>::Outcome outcome, auto& convert,
                              std::uint64_t task_id) {
  if (!outcome) return std::unexpected(raise_abnormal_end(outcome.error(), PyExc_RuntimeError));
  if (!*outcome) return std::unexpected(raise_call_error(std::move(*outcome).error(), task_id));
  return convert(std::move(**outcome));
}

// The sequence of every awaitable whose work is a call: the future is attached to the running
// loop, the call started, and its end hands the outcome to the blocking pool for delivery.
// `work->call` receives the handle `start()` returns. The future, or Raised (nothing started).
template <class Work, class Start>
PyResult<Ref> launch(const std::shared_ptr<Work>& work, Start&& start) {
  if (auto s = attach(work); !s) return raised();
  if (auto s = ensure_runtime_for_awaitable(); !s) {
    work->close();
    return raised();
  }
  if (auto s = start_progress(work); !s) {
    work->close();
    return raised();
  }
  work->call = start();
  Ref future = work->future.clone();
  work->call.on_complete([work] { deliver_later(work); });
  return future;
}

}  // namespace detail

// `start()` returns the started call's CallHandle<Result<T>>; `convert(T&&)` returns the
// PyResult<Ref> of the awaitable's result and runs on a blocking-pool thread with the lock held.
// Returns the future, or Raised (no running loop, or the future could not be made: nothing is
// started then). `keeper`, when given, is called with a result that arrived after the future was
// cancelled. `progress`, when given, reports on the loop what the work counts in its counts
// (the start hands them to the call).
template <class Start, class Convert>
PyResult<Ref> run_awaitable(Start&& start, Convert convert, JoinLabels labels = kConvertFailed,
                            Ref keeper = {}, std::shared_ptr<ProgressReport> progress = {}) {
  using Handle = std::invoke_result_t<Start&>;
  struct Work final : detail::Pending {
    Work(Convert c, JoinLabels l, Ref k) : Pending(l), convert(std::move(c)), keep(std::move(k)) {}
    Ref keeper() const override { return keep.clone(); }
    PyResult<Ref> produce() override {
      using T = typename Handle::Outcome::value_type::value_type;
      return detail::convert_outcome<T>(call.take(), convert, task_id());
    }
    void cancel() override {
      if (call) call.cancel();
    }
    std::uint64_t task_id() const override { return call ? call.id() : 0; }
    Handle call;
    Convert convert;
    Ref keep;
  };
  auto work = std::make_shared<Work>(std::move(convert), labels, std::move(keeper));
  work->progress = std::move(progress);
  return detail::launch(work, std::forward<Start>(start));
}

// Runs `body` on a thread of the blocking pool with the interpreter lock held and resolves the
// returned future with its result (or its exception): for work that must not run on the event
// loop's thread, such as a close that waits for a streaming callback. It starts at once, whether
// or not the future is awaited, and cancelling the future does not stop it. The job has a task
// number of the runtime's; a fault in `body` becomes RuntimeError "<failed>: task <n> panicked
// with message \"<the fault>\"" (or "... panicked" for a fault without a text), a job no thread
// could take "<failed>: task <n> was cancelled". The future, or Raised (no running loop: nothing
// started).
PyResult<Ref> run_on_blocking_pool(std::move_only_function<PyResult<Ref>()> body,
                                   std::string_view failed);

// A future of the running loop that is already resolved to `value` (`__aenter__`).
PyResult<Ref> ready_awaitable(Ref value);

}  // namespace velqor::py
