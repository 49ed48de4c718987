// The waits of the streaming controls, each answering Ctrl-C through the signal-checking driver
// (blocking.hpp). A login, a stop that joins a dispatcher, a reconnect or the opening of a batch
// reader runs as a feed step on a thread of its own while the caller waits for it in turns of
// 20 ms; a signal handler that raises ends the wait, and the step runs on to its end there, where
// `abandoned` gets its result (a start given up that way stops the session it made). `interrupt`
// runs when the wait is given up, to cut short what the step waits for (the login of a start,
// which holds the start lock the next start needs). The drain wait polls the stopped sessions'
// markers on the calling thread, one turn at a time.
//
// A thread of the runtime must not wait in the driver (an asynchronous close runs on the
// blocking pool), nor a thread that already waits in it (a signal handler that stops streaming
// while the main thread waits): there the step and the drain run inline, with the lock released
// and no signal checks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "runtime/blocking.hpp"
#include "core/async/foreign_caller.hpp"
#include "core/strelq/owned_thread.hpp"
#include "core/util/exit_edge.hpp"
#include "core/util/forced_unwind.hpp"

namespace velqor::strelq {
class StreamingState;
}

namespace velqor::py {

namespace detail {

// How a feed step fails whose thread Python code it ran ended.
inline constexpr std::string_view kFeedStepThreadEnded =
    "the feed step's thread was ended inside Python code it ran (pthread_exit or pthread_cancel "
    "in a log handler)";

// A feed step on a thread of its own, seen by run_blocking as a call: its outcome is the step's
// Result, never an error of the call itself, so that a caller tells "the step failed" (it rolls
// back and raises the mapped error) from "the wait was given up" (the step cleans up after
// itself). A step that waits on a peer (one with an `interrupt`) is given up by the exit's edge
// too, as by Ctrl-C: its thread may be parked for good (core/util/exit_edge.hpp).
template <class T>
class FeedJob {
 public:
  using Outcome = std::expected<Result<Result<T>>, async::AbnormalEnd>;
  using Step = std::move_only_function<Result<T>()>;
  using Abandoned = std::move_only_function<void(Result<T>)>;
  using Interrupt = std::move_only_function<void()>;

  // A step no thread can be started for runs here (the lock is released), without the signal
  // checks: a stop must still stop, and a start still starts or fails as it would.
  static FeedJob start(Step step, Abandoned abandoned, Interrupt interrupt) {
    FeedJob job;
    auto shared = job.shared_;
    if (interrupt) {
      shared->interrupt = std::move(interrupt);
      shared->edge.emplace(&Shared::end_at_edge, shared.get());
    }
    auto body = std::make_shared<std::move_only_function<void()>>(
        [shared, step = std::move(step),
         abandoned = std::move(abandoned)]() mutable VELQOR_CATCHES_FORCED_UNWIND {
          std::optional<Result<T>> result;
          std::optional<std::string> fault;
          const auto failed = [&] {
            {
              std::lock_guard lock(shared->mutex);
              if (!shared->given_up) {
                shared->outcome.emplace(std::unexpected(
                    async::AbnormalEnd{0, async::AbnormalEnd::Kind::Panicked, std::move(fault)}));
              }
            }
            shared->done.notify_all();
          };
          try {
            result.emplace(step());
          } catch (const std::exception& e) {
            fault = e.what();
          } catch (const abi::__forced_unwind&) {
            // A thread being ended unwinds to its end (binding/unwind_stop.cpp): Python code the
            // step ran (a log handler) ended it. The step failed, and its caller's wait ends.
            fault.emplace(kFeedStepThreadEnded);
            failed();
            throw;
          } catch (...) {
            fault.emplace("feed step failed");
          }
          if (!result) return failed();
          bool given_up;
          {
            std::lock_guard lock(shared->mutex);
            given_up = shared->given_up;
            if (!given_up) shared->outcome.emplace(Result<Result<T>>(std::move(*result)));
          }
          shared->done.notify_all();
          if (given_up && abandoned) abandoned(std::move(*result));
        });
    auto thread = strelq::OwnedThread::spawn("velqor-feed-job", [body]() mutable {
      (*body)();
      body.reset();  // what the step captured is released on its own thread
    });
    if (thread) {
      job.thread_ = std::move(*thread);
    } else {
      (*body)();
    }
    return job;
  }

  FeedJob(FeedJob&&) noexcept = default;
  FeedJob& operator=(FeedJob&&) noexcept = default;
  ~FeedJob() = default;  // the thread has handed over its outcome (or was given up): a short join

  bool wait_for(std::chrono::milliseconds period) const {
    std::unique_lock lock(shared_->mutex);
    return shared_->done.wait_for(lock, period, [&] { return shared_->outcome.has_value(); });
  }
  Outcome take() {
    std::unique_lock lock(shared_->mutex);
    shared_->done.wait(lock, [&] { return shared_->outcome.has_value(); });
    return std::move(*shared_->outcome);
  }
  // The wait was given up: the step keeps its result and cleans up after itself.
  void cancel() {
    bool given_up;
    {
      std::lock_guard lock(shared_->mutex);
      given_up = !shared_->outcome;
      if (given_up) shared_->given_up = true;
    }
    if (given_up && shared_->interrupt) shared_->interrupt();
    thread_.release_to_joiner();
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Outcome> outcome;
    bool given_up = false;
    Interrupt interrupt;  // set before the step starts
    // Last, so that it goes first: the edge's wake runs no more once it is gone.
    std::optional<EdgeCallback> edge;

    static void end_at_edge(void* context) noexcept {
      auto* shared = static_cast<Shared*>(context);
      {
        std::lock_guard lock(shared->mutex);
        if (shared->outcome) return;
        shared->given_up = true;
        shared->outcome.emplace(
            std::unexpected(async::AbnormalEnd{0, async::AbnormalEnd::Kind::PastExitEdge, {}}));
      }
      shared->done.notify_all();
      shared->interrupt();
    }
  };
  FeedJob() : shared_(std::make_shared<Shared>()) {}
  std::shared_ptr<Shared> shared_;
  strelq::OwnedThread thread_;
};

}  // namespace detail

// Runs `step` with the interpreter lock released and waits for it, answering Ctrl-C. The step's
// Result (errors unmapped), or Raised with the exception set when the wait was given up (a
// signal handler raised; `abandoned` then gets the result once the step ends) or could not be
// made. `here`: run it inline on the calling thread (a stop called on the dispatcher, which must
// not wait for a thread that waits for it).
template <class T>
PyResult<Result<T>> feed_step(bool here, std::move_only_function<Result<T>()> step,
                              std::move_only_function<void(Result<T>)> abandoned = {},
                              std::move_only_function<void()> interrupt = {}) {
  if (here || runtime::on_runtime_thread() || detail::already_waiting()) {
    std::optional<Result<T>> result;
    {
      gil::Release unlocked;
      result.emplace(step());
    }
    return std::move(*result);
  }
  return run_blocking([&] {
    return detail::FeedJob<T>::start(std::move(step), std::move(abandoned), std::move(interrupt));
  });
}

// Waits until no stopped session of `state` can still be running its consumer, at most
// `timeout`, answering Ctrl-C: true when drained, false on time-out, Raised on an interrupt.
PyResult<bool> drain_wait(std::shared_ptr<strelq::StreamingState> state,
                          std::chrono::milliseconds timeout);

}  // namespace velqor::py
