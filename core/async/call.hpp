// The handle through which a foreign caller (the Python binding, a synchronous entry point)
// drives a call that runs on the process runtime: cancel() from any thread, a blocking wait that
// wakes at a period of the caller's choice (so it can look for signals in between), the outcome
// taken once, and a completion callback run once on the runtime's completion thread, never on an
// I/O worker. asio-free: calls are started by spawn_call (core/async/spawn_call.hpp) in .cpp
// files that see asio.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velqor::async {

// How a call or task ended when it did not yield its value. OutOfMemory is the fault of a body
// that threw std::bad_alloc, kept apart so that the caller can report it as such; PastExitEdge a
// call given up at the exit's edge, or refused past it (core/util/exit_edge.hpp), which a caller
// reports as runtime::past_exit_edge().
struct AbnormalEnd {
  std::uint64_t task_id;
  enum class Kind { Cancelled, Panicked, OutOfMemory, PastExitEdge } kind;
  std::optional<std::string> message;  // the fault's text, when it had one
};

// "task 7 was cancelled", "task 7 panicked", "task 7 panicked with message \"boom\"",
// "task 7 ran out of memory", "task 7 was given up at the process's exit".
std::string describe(const AbnormalEnd& end);

// The number of a new call, task or job of the runtime (1, 2, ...): what describe() names it by.
std::uint64_t next_task_id() noexcept;

// A child task's running out of memory is its parent's too: throws std::bad_alloc for an
// OutOfMemory end, so that the parent ends the same way; does nothing for any other end.
void throw_if_out_of_memory(const AbnormalEnd& end);

// What a caller reports for a task of its own that did not complete, by a pair of labels: a
// fault gives "<panicked>: <the fault's text>" (the label again when the fault had none), a task
// given up before it ran "<join_failed>: task 7 was cancelled".
std::string join_failure_text(const AbnormalEnd& end, std::string_view panicked,
                              std::string_view join_failed);

namespace detail {

// The type-erased shared state of one started call. The runtime side completes it exactly once,
// after the call's coroutine frame (and with it every RAII guard it held) is gone.
class CallCore {
 public:
  explicit CallCore(std::uint64_t id) : id_(id) {}
  virtual ~CallCore() = default;
  CallCore(const CallCore&) = delete;
  CallCore& operator=(const CallCore&) = delete;

  std::uint64_t id() const { return id_; }

  // Asks for terminal cancellation of an unfinished call; does nothing once it has finished or
  // after the first request. Any thread.
  void cancel();
  bool done() const;
  bool cancel_requested() const;
  // True once the call has finished; waits at most `period` for it.
  bool wait_for(std::chrono::nanoseconds period) const;
  void wait() const;
  // The callback runs once, on the completion thread: when the call finishes, or soon after
  // this registration when it has finished already. Only the first registration counts. The
  // callback must not throw (a throw is logged and dropped).
  void on_complete(std::function<void()> callback);
  // Completes an unfinished call as cancelled without its coroutine (which will never run
  // again: the runtime is shutting down). Used by shutdown only.
  virtual void abandon() = 0;
  // Completes an unfinished call as PastExitEdge without its coroutine, whose thread may be
  // parked for good. Used by the exit's edge only.
  virtual void end_past_edge() = 0;

 protected:
  // Runs `store` under the lock unless the call has finished already, then wakes the waiters
  // and hands the callback to the completion thread. Returns false when it had finished.
  template <class Store>
  bool finish(Store&& store) {
    std::function<void()> callback;
    {
      std::lock_guard lock(mu_);
      if (done_) return false;
      store();
      done_ = true;
      callback = std::move(callback_);
    }
    wake_waiters();
    if (callback) dispatch_callback(std::move(callback));
    return true;
  }
  std::mutex& mutex() const { return mu_; }

 private:
  // Delivers the cancellation on the call's own strand.
  virtual void request_cancel() = 0;
  static void dispatch_callback(std::function<void()> callback);
  // Sets finished_ and wakes the threads asleep on it.
  void wake_waiters() noexcept;

  const std::uint64_t id_;
  mutable std::mutex mu_;
  bool done_ = false;               // guarded by mu_
  // 1 once the call has finished (set after done_, outside the lock): the word its waiters sleep
  // on, a futex, and how many sleep. A waiter woken takes no lock: a condition variable's waiter
  // would take the mutex again and, in the C library's form, leave it marked contended, so that
  // its unlock costs one more system call on every call's way back to its caller (DESIGN.md).
  std::atomic<std::uint32_t> finished_{0};
  mutable std::atomic<std::uint32_t> sleepers_{0};
  bool cancel_requested_ = false;   // guarded by mu_
  bool callback_set_ = false;       // guarded by mu_
  std::function<void()> callback_;  // guarded by mu_
};

template <class T>
class CallState : public CallCore {
 public:
  using Outcome = std::expected<T, AbnormalEnd>;
  using CallCore::CallCore;

  // Waits for the end and takes the outcome; a second take yields a Panicked end.
  Outcome take() {
    wait();
    std::lock_guard lock(mutex());
    if (!outcome_) {
      return std::unexpected(
          AbnormalEnd{id(), AbnormalEnd::Kind::Panicked, "the call's outcome was already taken"});
    }
    Outcome out = std::move(*outcome_);
    outcome_.reset();
    return out;
  }

  void abandon() override {
    complete(std::unexpected(
        AbnormalEnd{id(), AbnormalEnd::Kind::Cancelled, "abandoned by the runtime's shutdown"}));
  }
  void end_past_edge() override {
    complete(std::unexpected(AbnormalEnd{id(), AbnormalEnd::Kind::PastExitEdge, {}}));
  }

 protected:
  bool complete(Outcome outcome) {
    return finish([&] { outcome_.emplace(std::move(outcome)); });
  }

 private:
  std::optional<Outcome> outcome_;  // guarded by mutex()
};

// A call that has its outcome from the start (it failed before it could be started).
template <class T>
class FinishedCall final : public CallState<T> {
 public:
  explicit FinishedCall(typename CallState<T>::Outcome outcome) : CallState<T>(0) {
    this->complete(std::move(outcome));
  }

 private:
  void request_cancel() override {}
};

}  // namespace detail

// Owns one started call. Destroying (or assigning over) the handle of an unfinished call
// cancels it; the call still unwinds on the runtime and a registered callback still runs.
template <class T>
class CallHandle {
 public:
  using Outcome = std::expected<T, AbnormalEnd>;

  CallHandle() = default;
  explicit CallHandle(std::shared_ptr<detail::CallState<T>> state) : st_(std::move(state)) {}
  CallHandle(CallHandle&&) noexcept = default;
  CallHandle& operator=(CallHandle&& o) noexcept {
    if (this != &o) {
      if (st_) st_->cancel();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~CallHandle() {
    if (st_) st_->cancel();
  }

  // A handle whose call has ended already with `outcome`.
  static CallHandle finished(Outcome outcome) {
    return CallHandle(std::make_shared<detail::FinishedCall<T>>(std::move(outcome)));
  }

  explicit operator bool() const { return st_ != nullptr; }
  std::uint64_t id() const { return st_->id(); }

  // Terminal cancellation, delivered into the call as asio cancellation: its waits end, its
  // guards give back permits, leases and claims, and it finishes once it has unwound. Any
  // thread; does nothing after the end.
  void cancel() const { st_->cancel(); }
  // True once the call has finished (its coroutine fully unwound).
  bool done() const { return st_->done(); }
  // Blocks at most `period`; true once the call has finished.
  bool wait_for(std::chrono::milliseconds period) const { return st_->wait_for(period); }
  void wait() const { st_->wait(); }
  // See CallCore::on_complete: once, on the completion thread, never on an I/O worker.
  void on_complete(std::function<void()> callback) const { st_->on_complete(std::move(callback)); }
  // Waits for the end, then takes the outcome (once): the call's value, or how it ended
  // abnormally (cancelled before yielding, or an escaped fault).
  Outcome take() { return st_->take(); }

 private:
  std::shared_ptr<detail::CallState<T>> st_;
};

}  // namespace velqor::async
