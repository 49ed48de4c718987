// A fair asynchronous counting semaphore for coroutines: n permits, waiters served first come
// first served (a released permit goes to the head of the queue), cancelled waiters leave the
// queue without a permit, and a Permit returns itself on destruction. Includes asio: include
// only from .cpp files.
#pragma once

#include <optional>

#include "core/async/detail/fair_queue.hpp"

namespace velqor::async {

class AsyncSemaphore {
 public:
  using Permit = detail::Lease;

  explicit AsyncSemaphore(std::size_t permits) : q_(detail::FairQueue::create(permits)) {}

  asio::awaitable<Permit> acquire() { return detail::FairQueue::acquire(q_, 1); }
  // A permit without waiting, or nothing when none is free or others are already queued.
  std::optional<Permit> try_acquire() {
    if (!q_->try_acquire(1)) return std::nullopt;
    return Permit(q_, 1);
  }
  std::size_t available() const { return q_->available(); }
  std::size_t waiting() const { return q_->waiting(); }
  std::size_t capacity() const { return q_->capacity(); }
  // Identity shared by every handle on this semaphore's state.
  const void* identity() const { return q_.get(); }

 private:
  std::shared_ptr<detail::FairQueue> q_;
};

}  // namespace velqor::async
