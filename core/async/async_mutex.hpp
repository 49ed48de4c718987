// A fair asynchronous mutex for coroutines: waiters are served in arrival order, a waiter
// cancelled through asio cancellation leaves the queue, and the guard unlocks on destruction.
// Includes asio: include only from .cpp files.
#pragma once

#include <optional>

#include "core/async/detail/fair_queue.hpp"

namespace velqor::async {

class AsyncMutex {
 public:
  using Guard = detail::Lease;

  AsyncMutex() : q_(detail::FairQueue::create(1)) {}

  asio::awaitable<Guard> lock() { return detail::FairQueue::acquire(q_, 1); }
  std::optional<Guard> try_lock() {
    if (!q_->try_acquire(1)) return std::nullopt;
    return Guard(q_, 1);
  }
  bool locked() const { return q_->available() == 0; }
  std::size_t waiting() const { return q_->waiting(); }

 private:
  std::shared_ptr<detail::FairQueue> q_;
};

}  // namespace velqor::async
