// A fair asynchronous reader-writer lock for coroutines. Access is handed out in arrival order:
// a waiting writer holds back readers that arrive after it, and readers queued behind a writer
// enter together once it leaves. Cancelled waiters leave the queue; guards unlock on
// destruction. Includes asio: include only from .cpp files.
#pragma once

#include <limits>
#include <optional>

#include "core/async/detail/fair_queue.hpp"

namespace velqor::async {

class AsyncRwLock {
 public:
  using ReadGuard = detail::Lease;
  using WriteGuard = detail::Lease;

  AsyncRwLock() : q_(detail::FairQueue::create(kAll)) {}

  asio::awaitable<ReadGuard> read() { return detail::FairQueue::acquire(q_, 1); }
  asio::awaitable<WriteGuard> write() { return detail::FairQueue::acquire(q_, kAll); }
  std::optional<ReadGuard> try_read() {
    if (!q_->try_acquire(1)) return std::nullopt;
    return ReadGuard(q_, 1);
  }
  std::optional<WriteGuard> try_write() {
    if (!q_->try_acquire(kAll)) return std::nullopt;
    return WriteGuard(q_, kAll);
  }
  std::size_t waiting() const { return q_->waiting(); }

 private:
  // A writer takes every unit, a reader one: readers are practically unbounded.
  static constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max() / 2;
  std::shared_ptr<detail::FairQueue> q_;
};

}  // namespace velqor::async
