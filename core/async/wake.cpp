#include "core/async/wake.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>

#include <list>
#include <mutex>
#include <system_error>
#include <type_traits>
#include <utility>

#include "core/async/detail/posting_waiter.hpp"

namespace velqor::async {

struct Wake::State : std::enable_shared_from_this<State> {
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void complete(std::error_code ec) = 0;
    bool queued = false;                               // guarded by mu
    std::list<std::shared_ptr<Waiter>>::iterator pos;  // valid while queued
  };

  // A queued wait keeps the state alive (its coroutine's frame holds it), so the state never
  // ends under one: a wait ends by a notify() or by the cancellation of its coroutine, also
  // once every copy of the wake is gone.

  template <class Handler>
  void park(Handler&& handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    // Deferred: a notify() comes from whoever changed the state and is about to return (a
    // connection's strand with new frames, a call's end), so the waiter runs on that worker
    // next instead of waking another for it.
    auto waiter = std::make_shared<
        detail::PostingWaiter<Waiter, std::decay_t<Handler>, detail::Completion::Defer>>(
        std::move(handler));
    {
      std::unique_lock lock(mu);
      if (pending) {
        pending = false;
        lock.unlock();
        waiter->complete({});
        return;
      }
      // Assigned before the waiter is queued: the cancellation is emitted on the waiter's own
      // strand, which is running this. The handler stays installed after a wake (the coroutine
      // reassigns the slot for its next operation) and then finds nothing to cancel.
      if (slot.is_connected()) {
        detail::cancel_through(slot, weak_from_this(), std::weak_ptr<Waiter>(waiter));
      }
      waiter->queued = true;
      waiter->pos = waiters.insert(waiters.end(), waiter);
    }
  }

  // Takes the waiter out without touching `pending`: a notify() that comes later is kept.
  void cancel(const std::shared_ptr<Waiter>& waiter) { detail::abort_parked(mu, waiters, waiter); }

  std::mutex mu;
  bool pending = false;                       // guarded by mu
  std::list<std::shared_ptr<Waiter>> waiters;  // guarded by mu
};

Wake::Wake() : st_(std::make_shared<State>()) {}

void Wake::notify() {
  std::list<std::shared_ptr<State::Waiter>> woken;
  {
    std::lock_guard lock(st_->mu);
    if (st_->waiters.empty()) {
      st_->pending = true;
      return;
    }
    woken.swap(st_->waiters);
    for (auto& w : woken) w->queued = false;
  }
  for (auto& w : woken) w->complete({});
}

void Wake::forget_kept() const {
  std::lock_guard lock(st_->mu);
  st_->pending = false;
}

asio::awaitable<void> Wake::wait() const {
  std::shared_ptr<State> st = st_;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(
      [&st](auto handler) { st->park(std::move(handler)); }, asio::use_awaitable);
}

}  // namespace velqor::async
