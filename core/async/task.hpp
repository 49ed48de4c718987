// A child coroutine of a call, spawned onto the runtime with a handle that owns it: join() waits
// for its outcome; cancel() asks it to stop and ended() waits until it has unwound; releasing the
// handle of an unfinished task cancels it without waiting (the fallback of a destroyed owner).
// A parent that stops early uses stop_all, so that its children have given back what they held
// before the parent reports anything. Includes asio: only for .cpp files.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>

#include "core/async/call.hpp"
#include "core/async/detail/spawned.hpp"

namespace velqor::async {

template <class T>
class TaskHandle {
 public:
  using Outcome = std::expected<T, AbnormalEnd>;

  TaskHandle() = default;
  TaskHandle(TaskHandle&&) noexcept = default;
  TaskHandle& operator=(TaskHandle&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~TaskHandle() { release(); }

  // Starts `body` on a strand of its own over the executor under `ex` (the parent's executor, a
  // strand of the parent's): children run in parallel with each other and with their parent.
  // With an active `span`, every step of the body runs inside it. `on_end` runs once the
  // outcome is there to take, on whichever thread the body ended.
  static TaskHandle spawn(const asio::any_io_executor& ex, asio::awaitable<T> body,
                          obs::SpanRef span = {}, std::function<void()> on_end = {}) {
    TaskHandle h;
    h.st_ = detail::Spawned<T>::create(ex, std::move(span));
    h.st_->run(std::move(body), std::move(on_end));
    return h;
  }

  // Waits for the task's end and takes its outcome (once).
  asio::awaitable<Outcome> join() {
    co_await st_->ended();
    co_return st_->take();
  }

  // Asks an unfinished task to stop (terminal cancellation at its next suspension point).
  void cancel() const {
    if (st_) st_->cancel();
  }
  // Waits until the task has ended (its frame is gone with every guard it held); the outcome
  // stays untaken.
  asio::awaitable<void> ended() {
    if (st_) co_await st_->ended();
  }
  bool done() const { return !st_ || st_->done(); }

  std::uint64_t id() const { return st_ ? st_->id() : 0; }

  // Drops the handle: an unfinished task is cancelled and left to unwind on its own.
  void release() {
    if (auto st = std::move(st_)) st->cancel();
  }

 private:
  std::shared_ptr<detail::Spawned<T>> st_;
};

// Cancels every unfinished task of `tasks`, then waits until each has ended. A coroutine that is
// being cancelled cannot await anything: one that must wait here whatever happens resets its
// cancellation state first (this_coro::reset_cancellation_state(asio::disable_cancellation())).
template <class T>
asio::awaitable<void> stop_all(std::span<TaskHandle<T>> tasks) {
  for (auto& t : tasks) t.cancel();
  for (auto& t : tasks) co_await t.ended();
}

}  // namespace velqor::async
