#include "core/async/detail/fair_queue.hpp"

#include <type_traits>
#include <utility>

#include "core/async/detail/posting_waiter.hpp"

namespace velqor::async::detail {

struct FairQueue::Waiter {
  virtual ~Waiter() = default;
  // Hands the result to the waiting coroutine (detail::PostingWaiter).
  virtual void complete(std::error_code ec) = 0;

  std::size_t weight = 0;
  bool queued = false;                               // guarded by the queue's mutex
  std::list<std::shared_ptr<Waiter>>::iterator pos;  // valid while queued
};

std::shared_ptr<FairQueue> FairQueue::create(std::size_t capacity) {
  return std::shared_ptr<FairQueue>(new FairQueue(capacity));
}

FairQueue::~FairQueue() {
  for (auto& w : queue_) {
    w->queued = false;
    w->complete(asio::error::operation_aborted);
  }
}

bool FairQueue::try_acquire(std::size_t weight) {
  std::lock_guard lock(mu_);
  if (!queue_.empty() || available_ < weight) return false;
  available_ -= weight;
  return true;
}

template <class Handler>
void FairQueue::enqueue(std::size_t weight, Handler&& handler) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto waiter = std::make_shared<PostingWaiter<Waiter, std::decay_t<Handler>>>(std::move(handler));
  waiter->weight = weight;
  {
    std::unique_lock lock(mu_);
    if (queue_.empty() && available_ >= weight) {
      available_ -= weight;
      lock.unlock();
      waiter->complete({});
      return;
    }
    // The slot is assigned before the waiter can be granted, so the coroutine cannot have
    // moved on to reuse the slot meanwhile. The handler stays installed after a grant (the
    // coroutine reassigns the slot for its next operation); it then finds nothing to cancel.
    if (slot.is_connected()) {
      slot.assign([self = shared_from_this(),
                   w = std::weak_ptr<Waiter>(waiter)](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        if (auto waiter = w.lock()) self->cancel(waiter);
      });
    }
    waiter->queued = true;
    waiter->pos = queue_.insert(queue_.end(), waiter);
  }
}

asio::awaitable<FairQueue::Lease> FairQueue::acquire(std::shared_ptr<FairQueue> self,
                                                     std::size_t weight) {
  if (!self->try_acquire(weight)) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(
        [&self, weight](auto handler) { self->enqueue(weight, std::move(handler)); },
        asio::use_awaitable);
  }
  co_return Lease(std::move(self), weight);
}

void FairQueue::cancel(const std::shared_ptr<Waiter>& waiter) {
  std::list<std::shared_ptr<Waiter>> granted;
  {
    std::lock_guard lock(mu_);
    if (!waiter->queued) return;  // already granted: the coroutine owns its units
    waiter->queued = false;
    queue_.erase(waiter->pos);
    // A cancelled head may have been holding back waiters that fit now.
    grant_locked(granted);
  }
  waiter->complete(asio::error::operation_aborted);
  for (auto& w : granted) w->complete({});
}

void FairQueue::release(std::size_t weight) noexcept {
  std::list<std::shared_ptr<Waiter>> granted;
  {
    std::lock_guard lock(mu_);
    available_ += weight;
    grant_locked(granted);
  }
  for (auto& w : granted) w->complete({});
}

void FairQueue::grant_locked(std::list<std::shared_ptr<Waiter>>& granted) {
  while (!queue_.empty() && queue_.front()->weight <= available_) {
    auto& head = queue_.front();
    available_ -= head->weight;
    head->queued = false;
    granted.splice(granted.end(), queue_, queue_.begin());
  }
}

std::size_t FairQueue::available() const {
  std::lock_guard lock(mu_);
  return available_;
}

std::size_t FairQueue::waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

}  // namespace velqor::async::detail
