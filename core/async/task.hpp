// A coroutine spawned onto the runtime with a handle that owns it: join() waits for its outcome,
// and releasing the handle before the task has finished cancels it (terminal cancellation at
// its next suspension point). Includes asio: only for .cpp files.
#pragma once

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

namespace velqor::async {

// How a task ended when it did not yield its value.
struct AbnormalEnd {
  std::uint64_t task_id;
  enum class Kind { Cancelled, Panicked } kind;
  std::optional<std::string> message;  // the fault's text, when it had one
};

template <class T>
class TaskHandle {
 public:
  using Outcome = std::variant<T, AbnormalEnd>;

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

  template <class Executor>
  static TaskHandle spawn(const Executor& ex, asio::awaitable<T> body) {
    TaskHandle h;
    auto st = std::make_shared<State>(ex);
    h.st_ = st;
    asio::co_spawn(
        st->strand, std::move(body),
        asio::bind_cancellation_slot(st->signal.slot(), [st](std::exception_ptr e, T value) {
          {
            std::lock_guard lock(st->mutex);
            if (e) {
              st->outcome = abnormal(st->id, e);
            } else {
              st->outcome = std::move(value);
            }
            st->done = true;
          }
          st->ready.try_send(asio::error_code{}, 0);
        }));
    return h;
  }

  // Waits for the task's end and takes its outcome (once).
  asio::awaitable<Outcome> join() {
    auto st = st_;
    co_await st->ready.async_receive(asio::use_awaitable);
    std::lock_guard lock(st->mutex);
    co_return std::move(*st->outcome);
  }

  std::uint64_t id() const { return st_ ? st_->id : 0; }

  // Cancels the task when it has not finished; frees it otherwise.
  void release() {
    if (!st_) return;
    auto st = std::move(st_);
    bool done;
    {
      std::lock_guard lock(st->mutex);
      done = st->done;
    }
    if (!done) {
      // Cancellation slots are not thread-safe: emit on the task's own strand.
      asio::post(st->strand, [st] { st->signal.emit(asio::cancellation_type::terminal); });
    }
  }

 private:
  struct State {
    template <class Executor>
    explicit State(const Executor& ex)
        : strand(asio::make_strand(ex)), ready(ex, 1), id(next_id().fetch_add(1) + 1) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;
    asio::experimental::concurrent_channel<void(asio::error_code, int)>
        ready;  // carries nothing: a done signal
    std::mutex mutex;
    std::optional<Outcome> outcome;
    bool done = false;
    std::uint64_t id;
  };

  static std::atomic<std::uint64_t>& next_id() {
    static std::atomic<std::uint64_t> n{0};
    return n;
  }

  static AbnormalEnd abnormal(std::uint64_t id, std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const asio::system_error& se) {
      if (se.code() == asio::error::operation_aborted)
        return {id, AbnormalEnd::Kind::Cancelled, {}};
      return {id, AbnormalEnd::Kind::Panicked, std::string(se.what())};
    } catch (const std::exception& ex) {
      return {id, AbnormalEnd::Kind::Panicked, std::string(ex.what())};
    } catch (...) {
      return {id, AbnormalEnd::Kind::Panicked, std::nullopt};
    }
  }

  std::shared_ptr<State> st_;
};

}  // namespace velqor::async
