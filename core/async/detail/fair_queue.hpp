// The one waiting queue behind AsyncMutex, AsyncRwLock and AsyncSemaphore: a weighted counting
// semaphore whose waiters are served strictly in arrival order. A waiter asks for a weight (1 for
// a permit or a read, the whole capacity for exclusive access) and is granted only when it is at
// the head of the queue and that many units are free, so a waiting writer holds back every
// later reader. Includes asio: only .cpp files include this.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>

#include <asio/awaitable.hpp>

namespace velqor::async::detail {

class FairQueue : public std::enable_shared_from_this<FairQueue> {
 public:
  // Holds `weight` units of a queue and gives them back on destruction (or release()).
  class Lease {
   public:
    Lease() = default;
    Lease(std::shared_ptr<FairQueue> queue, std::size_t weight)
        : queue_(std::move(queue)), weight_(weight) {}
    Lease(Lease&& o) noexcept : queue_(std::move(o.queue_)), weight_(o.weight_) {}
    Lease& operator=(Lease&& o) noexcept {
      if (this != &o) {
        release();
        queue_ = std::move(o.queue_);
        weight_ = o.weight_;
      }
      return *this;
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { release(); }

    // Gives the units back now; later calls do nothing.
    void release() noexcept {
      if (auto q = std::move(queue_)) q->release(weight_);
    }
    bool owns() const noexcept { return queue_ != nullptr; }
    explicit operator bool() const noexcept { return owns(); }

   private:
    std::shared_ptr<FairQueue> queue_;
    std::size_t weight_ = 0;
  };

  static std::shared_ptr<FairQueue> create(std::size_t capacity);
  // Waiters still queued (possible only when nothing can cancel them) end with operation_aborted.
  ~FairQueue();

  // Takes `weight` units without waiting, only when nobody is queued and they are free.
  bool try_acquire(std::size_t weight);
  // Waits in arrival order for `weight` units. A waiter cancelled through its cancellation slot
  // leaves the queue and the coroutine sees operation_aborted (as asio::system_error); it never
  // holds units it did not get.
  static asio::awaitable<Lease> acquire(std::shared_ptr<FairQueue> self, std::size_t weight);
  void release(std::size_t weight) noexcept;

  std::size_t available() const;
  std::size_t waiting() const;
  std::size_t capacity() const { return capacity_; }

  // Type-erased completion of one queued waiter (defined in the .cpp).
  struct Waiter;

 private:
  explicit FairQueue(std::size_t capacity) : capacity_(capacity), available_(capacity) {}

  template <class Handler>
  void enqueue(std::size_t weight, Handler&& handler);
  void cancel(const std::shared_ptr<Waiter>& waiter);
  // Pops every head waiter that can now be served; called with mu_ held. The popped waiters are
  // completed by the caller after unlocking.
  void grant_locked(std::list<std::shared_ptr<Waiter>>& granted);

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::size_t available_;                     // guarded by mu_
  std::list<std::shared_ptr<Waiter>> queue_;  // guarded by mu_
};

using Lease = FairQueue::Lease;

}  // namespace velqor::async::detail
