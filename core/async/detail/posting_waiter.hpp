// A coroutine parked in one of the runtime's own waiting queues (the fair queue, the wake), as
// the base `Base` its queue keeps: completed once, through the coroutine's own executor and
// never inline, since whoever completes it may hold a lock or be a coroutine on its way.
// Includes asio: only .cpp files include this.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/defer.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>

#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

namespace velqor::async::detail {

// How the waiter's completion reaches its executor. Post: at once, on any worker (a waker that
// goes on working, such as a lock's releaser going on to its next chunk, must not hold up the
// woken coroutine). Defer: from a runtime worker, on that worker once its current handler returns,
// without waking another worker for it (a waker that is about to return, such as a connection's
// strand telling a stream's reader that frames came); from any other thread a plain post.
enum class Completion { Post, Defer };

// `Base` declares `virtual void complete(std::error_code) = 0`.
template <class Base, class Handler, Completion How = Completion::Post>
struct PostingWaiter final : Base {
  explicit PostingWaiter(Handler&& h) : handler(std::move(h)) {}
  void complete(std::error_code ec) override {
    auto ex = asio::get_associated_executor(handler);
    auto run = [h = std::move(handler), ec]() mutable { std::move(h)(ec); };
    if constexpr (How == Completion::Defer) {
      asio::defer(ex, std::move(run));
    } else {
      asio::post(ex, std::move(run));
    }
  }
  Handler handler;
};

// Has a cancellation emitted on `slot` take the parked waiter out of its queue through
// `queue->cancel(waiter)`. Both are held weakly: a cancellation that comes once the queue has
// ended, or once the waiter was completed and dropped, finds nothing to do.
template <class Slot, class Queue, class Base>
void cancel_through(Slot& slot, std::weak_ptr<Queue> queue, std::weak_ptr<Base> waiter) {
  slot.assign([q = std::move(queue), w = std::move(waiter)](asio::cancellation_type type) {
    if (type == asio::cancellation_type::none) return;
    auto self = q.lock();
    auto parked = w.lock();
    if (self && parked) self->cancel(parked);
  });
}

// A queue's cancel of a parked waiter: it leaves `queue` (its `queued` and `pos` guarded by
// `mu`) and ends its wait as cut short, unless it was completed first.
template <class Queue, class Waiter>
void abort_parked(std::mutex& mu, Queue& queue, const std::shared_ptr<Waiter>& waiter) {
  {
    std::lock_guard lock(mu);
    if (!waiter->queued) return;  // completed already
    waiter->queued = false;
    queue.erase(waiter->pos);
  }
  waiter->complete(asio::error::operation_aborted);
}

}  // namespace velqor::async::detail
