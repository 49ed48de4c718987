#include "historical/chunk_stream.hpp"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "runtime/awaitable.hpp"
#include "binding/fault.hpp"
#include "binding/gil.hpp"
#include "runtime/blocking.hpp"
#include "core/dravoq/chunk_handler.hpp"
#include "core/util/fault_points.hpp"
#include "core/util/process.hpp"
#include "runtime/guards.hpp"
#include "runtime/handler_pool.hpp"
#include "rows/tick_lists.hpp"

namespace velqor::py {
namespace {

using dravoq::ChunkAnswer;
using dravoq::ChunkTicket;
using Handle = async::CallHandle<Result<dravoq::StreamDone>>;

thread_local std::vector<const void*> t_held_permits;

constexpr std::string_view kNoThreadToRunTheHandler =
    "the interpreter is exiting, and no thread is left that may run the handler";
constexpr std::string_view kHandlerEndedItsThread =
    "the handler ended the thread it ran on (pthread_exit or pthread_cancel)";

// `types.CoroutineType`, looked up at import with the lock held, and kept for the life of the
// process. Looked up by the first handler's answer, in a function-local static on whichever thread
// that is, the import could give the lock up to another thread that then waited on the static's
// guard while it held the lock.
PyObject* g_coroutine_type = nullptr;

// Carries the pull's permit identities on the handler's thread while the handler runs.
class HeldPermitsScope {
 public:
  explicit HeldPermitsScope(const std::vector<const void*>& held)
      : previous_(std::exchange(t_held_permits, held)) {}
  ~HeldPermitsScope() { t_held_permits = std::move(previous_); }
  HeldPermitsScope(const HeldPermitsScope&) = delete;
  HeldPermitsScope& operator=(const HeldPermitsScope&) = delete;

 private:
  std::vector<const void*> previous_;
};

bool is_coroutine(PyObject* o) {
  return g_coroutine_type != nullptr && PyObject_IsInstance(o, g_coroutine_type) == 1;
}

// `stream(handler)`'s consumer: the chunk as a list of row objects, the handler called once.
class HandlerCall final : public ChunkConsumer {
 public:
  explicit HandlerCall(PyObject* handler) : handler_(Ref::borrow(handler)) {}

  Ref consume(decode::AnyDecoded&& chunk, dravoq::ChunkOrigin&&) override {
    auto list = rows_to_pylist(std::move(chunk));
    if (!list) return take_exception();
    Ref result = Ref::steal(PyObject_CallFunctionObjArgs(handler_.get(), list->get(), nullptr));
    gil::end_thread_if_forked();  // forked in the handler, on a handler thread
    list->reset();
    if (!result) return take_exception();
    if (is_coroutine(result.get())) {
      // Closed here, so the interpreter does not warn about a coroutine never awaited.
      Ref closed = Ref::steal(PyObject_CallMethod(result.get(), "close", nullptr));
      if (!closed && !clear_unless_interrupt()) return take_exception();
      PyErr_SetString(PyExc_TypeError, kCoroutineHandlerMessage.data());
      return take_exception();
    }
    return {};
  }

 private:
  Ref handler_;
};

// The consumer of one run and the slot of its failure. Once the run's outcome was taken the slot
// is sealed: a detached step that fails later is dropped.
class HandlerState : public std::enable_shared_from_this<HandlerState> {
 public:
  HandlerState(std::shared_ptr<ChunkConsumer> consumer, std::vector<const void*> held)
      : consumer_(std::move(consumer)), held_(std::move(held)) {}

  // A run started by the exiting thread (in an exit handler) still runs its handler.
  const gil::For serves = gil::work_started_here();
  // The process of the run: a forked child's copy of it hands nothing back to the call.
  const pid_t process = this_process();
  // A stream_async run's awaitable: from the exit hook on its consumer runs on the awaitable's
  // loop, which the handler threads no longer take the lock for. Set once, before the run starts.
  std::weak_ptr<detail::LoopWay> awaited_on;

  // With the interpreter lock: one step of the consumer. Stop once the failure is stored.
  ChunkAnswer call(decode::AnyDecoded&& chunk, dravoq::ChunkOrigin&& origin) {
    Ref failure;
    {
      StreamHandlerScope depth;
      HeldPermitsScope held(held_);
      failure = consumer_->consume(std::move(chunk), std::move(origin));
    }
    if (failure) return fail(std::move(failure));
    return ChunkAnswer::Continue;
  }

  // Any thread, without the interpreter lock: a failure of the handler's task itself (not of the
  // handler), recorded only when nothing else failed first; seal() makes it a RuntimeError.
  void fail_if_first(std::string text) {
    std::lock_guard lock(mu_);
    if (failure_ || task_failure_ || sealed_) return;
    task_failure_ = std::move(text);
  }

  // With the interpreter lock: the stored failure, once; nothing is stored afterwards.
  Ref seal() {
    std::optional<std::string> task_failure;
    {
      std::lock_guard lock(mu_);
      sealed_ = true;
      if (failure_) return std::move(failure_);
      task_failure = std::move(task_failure_);
    }
    if (!task_failure) return {};
    (void)raise_error(PyExc_RuntimeError, *task_failure);
    return take_exception();
  }

 private:
  ChunkAnswer fail(Ref exc) {
    if (!exc) {
      PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
      exc = take_exception();
    }
    Ref dropped;
    {
      std::lock_guard lock(mu_);
      dropped = sealed_ || task_failure_ ? std::move(exc) : std::exchange(failure_, std::move(exc));
    }
    return ChunkAnswer::Stop;
  }

  std::shared_ptr<ChunkConsumer> consumer_;
  std::vector<const void*> held_;
  std::mutex mu_;
  Ref failure_;
  std::optional<std::string> task_failure_;
  bool sealed_ = false;
};

std::vector<const void*> held_with(const client::ClientPtr& client) {
  std::vector<const void*> held = t_held_permits;
  held.push_back(client::request_permit_identity(*client));
  return held;
}

// One chunk of a stream_async run, handed to its awaitable's loop: the handler runs there, with
// the lock the loop's thread holds, and the ticket is answered as on a handler thread.
class LoopChunk final : public detail::LoopJob {
 public:
  LoopChunk(std::shared_ptr<HandlerState> state, decode::AnyDecoded&& chunk,
            dravoq::ChunkOrigin&& origin, std::shared_ptr<ChunkTicket> ticket)
      : state_(std::move(state)),
        chunk_(std::move(chunk)),
        origin_(std::move(origin)),
        ticket_(std::move(ticket)) {}

  VELQOR_CATCHES_FORCED_UNWIND void run_on_loop() override {
    const std::unique_ptr<LoopChunk> self(this);
    if (!ticket_->wanted()) return;
    ChunkAnswer answer = ChunkAnswer::Stop;
    try {
      answer = state_->call(std::move(chunk_), std::move(origin_));
    } catch (const std::exception& e) {
      state_->fail_if_first(*e.what() ? e.what() : "stream handler panicked");
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      state_->fail_if_first("stream handler panicked");
    }
    ticket_->answer(answer);
  }

 private:
  std::shared_ptr<HandlerState> state_;
  decode::AnyDecoded chunk_;
  dravoq::ChunkOrigin origin_;
  std::shared_ptr<ChunkTicket> ticket_;
};

// One chunk on the current thread: the handler runs unless the call stopped waiting for it.
// False when the handler forked and this is the child, where the call (the parent's) must not
// be touched any more.
bool run_chunk(HandlerState& state, decode::AnyDecoded&& chunk, dravoq::ChunkOrigin&& origin,
               const std::shared_ptr<ChunkTicket>& ticket) {
  if (!ticket->wanted()) return true;
  ChunkAnswer answer = ChunkAnswer::Stop;
  if (!gil::locked(state.serves,
                   [&] { answer = state.call(std::move(chunk), std::move(origin)); })) {
    // The lock refused (gil.hpp): a handler thread's once the exit began, where a stream_async
    // run's consumer runs on its awaitable's loop instead. Where no thread can run it, the run
    // fails: a chunk left out is never read as the handler's own stop.
    if (auto way = state.awaited_on.lock()) {
      way->hand(*new LoopChunk(state.shared_from_this(), std::move(chunk), std::move(origin),
                               ticket));
      return true;
    }
    state.fail_if_first(fmt::format("{}{}", kHandlerTaskIncomplete, kNoThreadToRunTheHandler));
  }
  if (forked_since(state.process)) return false;
  ticket->answer(answer);
  return true;
}

// --- stream: the caller's thread serves its own handler --------------------------------------

// Chunks wait here for the thread that called `stream`, which runs them between its signal
// checks.
class CallerRunner final : public dravoq::ChunkRunner {
 public:
  explicit CallerRunner(std::shared_ptr<HandlerState> state) : state_(std::move(state)) {}

  void deliver(decode::AnyDecoded chunk, dravoq::ChunkOrigin origin,
               std::shared_ptr<ChunkTicket> ticket) override {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back({std::move(chunk), std::move(origin), std::move(ticket)});
      waiting_.store(jobs_.size(), std::memory_order_relaxed);
    }
    cv_.notify_all();
    fault_points::hold(fault_points::Point::ChunkQueued);
  }

  // Whether a chunk waits for its step: asked every turn, read without the lock (what it
  // decides, a report put off, reads nothing the jobs hold).
  bool work_waiting() const { return waiting_.load(std::memory_order_relaxed) != 0; }

  void call_ended() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    cv_.notify_all();
  }

  // One turn of the blocking driver, without the interpreter lock: runs a chunk that arrives
  // within `period` (then gives the driver its signal check), else waits out the turn.
  bool serve(const Handle& call, std::chrono::milliseconds period) {
    const auto until = std::chrono::steady_clock::now() + period;
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, until, [&] { return ended_ || !jobs_.empty(); });
    if (!jobs_.empty()) {
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      waiting_.store(jobs_.size(), std::memory_order_relaxed);
      lock.unlock();
      if (!run_chunk(*state_, std::move(job.chunk), std::move(job.origin), job.ticket)) {
        return false;
      }
      return call.done();
    }
    lock.unlock();
    fault_points::hold(fault_points::Point::ChunkTurnEnded);
    return call.done();
  }

 private:
  std::shared_ptr<HandlerState> state_;
  std::mutex mu_;
  std::condition_variable cv_;
  struct Job {
    decode::AnyDecoded chunk;
    dravoq::ChunkOrigin origin;
    std::shared_ptr<ChunkTicket> ticket;
  };
  std::deque<Job> jobs_;
  std::atomic<std::size_t> waiting_{0};  // jobs_.size(), written under mu_
  bool ended_ = false;
};

struct ServeCaller {
  CallerRunner* runner;
  bool operator()(const Handle& call, std::chrono::milliseconds period) const {
    return runner->serve(call, period);
  }
  // After a signal: the call gives back its permits before the exception is raised.
  void settle(const Handle& call) const { call.wait(); }
  // A chunk waiting for its step goes before a progress report.
  bool work_waiting() const { return runner->work_waiting(); }
};

// --- stream_async: the handler threads serve the handler ------------------------------------

// On a handler thread whose handler ended it (a pthread_exit of the program's, or a cancellation),
// as the thread unwinds without the interpreter lock.
void handler_ended_its_thread(HandlerState& state, ChunkTicket& ticket) noexcept {
  try {
    state.fail_if_first(fmt::format("{}{}", kHandlerTaskIncomplete, kHandlerEndedItsThread));
    ticket.answer(ChunkAnswer::Stop);
  } catch (...) {
    // No memory for the text or the answer: the ticket, dropped unanswered with the job, still
    // stops the call.
  }
}

class PoolRunner final : public dravoq::ChunkRunner {
 public:
  explicit PoolRunner(std::shared_ptr<HandlerState> state) : state_(std::move(state)) {}

  // On a runtime thread, which never takes the interpreter lock: a job no handler thread can
  // take is the call's failure, told once the call ends.
  void deliver(decode::AnyDecoded chunk, dravoq::ChunkOrigin origin,
               std::shared_ptr<ChunkTicket> ticket) override {
    auto refused = post_handler_job(
        [state = state_, chunk = std::move(chunk), origin = std::move(origin),
         ticket]() mutable VELQOR_CATCHES_FORCED_UNWIND {
          std::string fault;
          try {
            run_chunk(*state, std::move(chunk), std::move(origin), ticket);
            return;
          } catch (const std::exception& e) {
            fault = *e.what() ? e.what() : "stream handler panicked";
          } catch (const abi::__forced_unwind&) {
            // The handler thread ends (the pool starts another for the next job); the run fails
            // as one whose handler's task did not complete, and the call stops.
            handler_ended_its_thread(*state, *ticket);
            throw;
          } catch (...) {
            fault = "stream handler panicked";
          }
          state->fail_if_first(std::move(fault));
          ticket->answer(ChunkAnswer::Stop);
        });
    if (!refused) return;
    state_->fail_if_first(fmt::format("{}no handler thread could be started: {}",
                                      kHandlerTaskIncomplete, *refused));
    ticket->answer(ChunkAnswer::Stop);
  }

 private:
  std::shared_ptr<HandlerState> state_;
};

// What a consumer made, published after the last progress report.
class ConsumerPublication final : public Publication {
 public:
  explicit ConsumerPublication(std::shared_ptr<ChunkConsumer> consumer)
      : consumer_(std::move(consumer)) {}
  PyStatus publish() override {
    if (auto s = consumer_->publish(); !s) {
      consumer_->abandon();
      return s;
    }
    return {};
  }
  void give_up() noexcept override { consumer_->abandon(); }

 private:
  std::shared_ptr<ChunkConsumer> consumer_;
};

// The awaitable of one stream_async run: its outcome is decided like stream's, the handler's
// failure first.
class StreamWork final : public detail::Pending {
 public:
  StreamWork(std::shared_ptr<HandlerState> state, std::shared_ptr<ChunkConsumer> consumer)
      : Pending(kConvertFailed), state_(std::move(state)), consumer_(std::move(consumer)) {}

  PyResult<Ref> produce() override {
    auto outcome = call.take();
    if (Ref failure = state_->seal()) {
      consumer_->abandon();
      restore_exception(std::move(failure));
      return raised();
    }
    if (!outcome) {
      consumer_->abandon();
      return std::unexpected(raise_abnormal_end(outcome.error(), PyExc_RuntimeError));
    }
    if (!*outcome) {
      consumer_->abandon();
      return std::unexpected(detail::raise_call_error(std::move(*outcome).error(), task_id()));
    }
    auto result = consumer_->finish(nullptr);
    if (!result) {
      consumer_->abandon();
      return result;
    }
    if (progress) {
      // Published by the progress finisher on the loop once the last report was made.
      progress->hold(std::make_unique<ConsumerPublication>(consumer_));
      return result;
    }
    if (!consumer_->publish()) {
      consumer_->abandon();
      return raised();
    }
    return result;
  }
  void cancel() override {
    consumer_->cancel();
    if (call) call.cancel();
  }
  std::uint64_t task_id() const override { return call ? call.id() : 0; }

  Handle call;

 private:
  std::shared_ptr<HandlerState> state_;
  std::shared_ptr<ChunkConsumer> consumer_;
};

}  // namespace

std::vector<const void*> handler_held_permits() { return t_held_permits; }

PyStatus prepare_chunk_streams() {
  if (g_coroutine_type != nullptr) return {};
  Ref types = Ref::steal(PyImport_ImportModule("types"));
  if (!types) return raised();
  g_coroutine_type = PyObject_GetAttrString(types.get(), "CoroutineType");
  if (!g_coroutine_type) return raised();
  return {};
}

std::shared_ptr<ChunkConsumer> handler_consumer(PyObject* handler) {
  return std::make_shared<HandlerCall>(handler);
}

PyResult<Ref> stream_blocking(client::ClientPtr client, endpoints::RequestBuilder request,
                              std::shared_ptr<ChunkConsumer> consumer,
                              std::shared_ptr<ProgressReport> progress) {
  if (auto s = refuse_inside_handler(); !s) {
    consumer->abandon();
    return raised();
  }
  auto state = std::make_shared<HandlerState>(consumer, held_with(client));
  auto runner = std::make_shared<CallerRunner>(state);
  auto held = handler_held_permits();
  if (progress) request.set_progress(progress->counts());
  auto out = run_blocking(
      [&] {
        Handle call =
            client::stream_call(std::move(client), std::move(request), runner, std::move(held));
        call.on_complete([runner] { runner->call_ended(); });
        return call;
      },
      ReportingWait<ServeCaller>{progress.get(), ServeCaller{runner.get()}});
  if (Ref failure = state->seal(); failure && !(progress && progress->failed())) {
    PyErr_Clear();
    consumer->abandon();
    if (progress) progress->abandon();
    restore_exception(std::move(failure));
    return raised();
  }
  PyResult<Ref> result = out ? consumer->finish(progress.get()) : PyResult<Ref>(raised());
  if (!result) consumer->abandon();
  if (progress) {
    ConsumerPublication made(consumer);
    if (auto s = progress->finish(result.has_value(), result ? &made : nullptr); !s) {
      return raised();
    }
    return result;
  }
  if (result && !consumer->publish()) {
    consumer->abandon();
    return raised();
  }
  return result;
}

PyResult<Ref> stream_awaitable(client::ClientPtr client, endpoints::RequestBuilder request,
                               std::shared_ptr<ChunkConsumer> consumer,
                               std::shared_ptr<ProgressReport> progress) {
  auto state = std::make_shared<HandlerState>(consumer, held_with(client));
  auto work = std::make_shared<StreamWork>(state, consumer);
  state->awaited_on = work;
  if (progress) request.set_progress(progress->counts());
  work->progress = std::move(progress);
  auto future = detail::launch(work, [&] {
    return client::stream_call(std::move(client), std::move(request),
                               std::make_shared<PoolRunner>(std::move(state)),
                               handler_held_permits());
  });
  if (!future) consumer->abandon();
  return future;
}

}  // namespace velqor::py
