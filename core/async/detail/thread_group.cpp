#include "core/async/detail/thread_group.hpp"

#include <fmt/format.h>

#include "core/util/fault_points.hpp"

namespace velqor::runtime::detail {
namespace {
thread_local const void* t_owner = nullptr;
}  // namespace

ThreadGroup::ThreadGroup(std::string prefix, std::size_t threads, const void* owner,
                         void (*on_start)())
    : prefix_(std::move(prefix)),
      owner_(owner),
      on_start_(on_start),
      idle_end_(0),
      ctx_(static_cast<int>(threads)),
      guard_(asio::make_work_guard(ctx_)) {
  std::unique_lock lock(mutex_);
  try {
    for (std::size_t i = 0; i < threads; ++i) {
      start_thread(threads == 1 ? prefix_ : fmt::format("{}{}", prefix_, i), false);
    }
  } catch (...) {
    lock.unlock();
    stop_and_join();
    throw;
  }
}

ThreadGroup::ThreadGroup(std::string prefix, Growing growing, const void* owner)
    : prefix_(std::move(prefix)),
      owner_(owner),
      on_start_(nullptr),
      idle_end_(growing.idle_end),
      // More than one thread runs it: no single-thread shortcuts.
      ctx_(2),
      guard_(asio::make_work_guard(ctx_)) {}

std::expected<void, std::error_code> ThreadGroup::claim() {
  std::lock_guard lock(mutex_);
  if (stopped_) return std::unexpected(std::make_error_code(std::errc::operation_canceled));
  if (idle_ > 0) {
    --idle_;
    return {};
  }
  try {
    if (fault_points::fires(fault_points::Point::PoolThreadSpawn)) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    start_thread(fmt::format("{}{}", prefix_, started_), true);  // claimed from its start
  } catch (const std::system_error& e) {
    return std::unexpected(e.code());
  }
  return {};
}

void ThreadGroup::unclaim() {
  std::lock_guard lock(mutex_);
  ++idle_;
}

void ThreadGroup::start_thread(const std::string& name, bool growing) {
  const std::uint64_t serial = started_;
  // The place first: nothing may fail once the thread runs (it would be joined while it waits
  // for mutex_). The new thread takes mutex_ only once this has returned.
  const auto slot = threads_.try_emplace(serial).first;
  auto started = LibraryThread::start(name, [this, serial, growing] {
    t_owner = owner_;
    if (on_start_ != nullptr) on_start_();
    if (growing) {
      run_growing(serial);
    } else {
      ctx_.run();
    }
  });
  if (!started) {
    threads_.erase(slot);
    throw started.error();
  }
  slot->second = std::move(*started);
  ++started_;
  size_.store(threads_.size(), std::memory_order_release);
}

void ThreadGroup::run_growing(std::uint64_t serial) {
  while (true) {
    const std::size_t ran = ctx_.run_one_for(idle_end_);
    if (ctx_.stopped()) break;
    if (ran == 0) {
      std::lock_guard lock(mutex_);
      if (end_if_idle()) break;
    }
  }
  leave(serial);
}

// Under mutex_: an idle thread of the pool ends; while every thread is claimed (a job is on its
// way) none does.
bool ThreadGroup::end_if_idle() {
  if (idle_ == 0) return false;
  --idle_;
  return true;
}

void ThreadGroup::leave(std::uint64_t serial) {
  std::vector<Member> before;
  {
    std::lock_guard lock(mutex_);
    const auto self = threads_.find(serial);
    if (self == threads_.end()) return;  // a stop is joining it
    before.swap(ended_);
    ended_.push_back(std::move(self->second));
    threads_.erase(self);
    size_.store(threads_.size(), std::memory_order_release);
    left_.notify_all();
  }
  // Threads that have left run nothing but their end: joined at once, outside the fork fence.
  for (Member& m : before) (void)m.join();
}

void ThreadGroup::stop_and_join() {
  guard_.reset();
  ctx_.stop();
  join_all();
}

void ThreadGroup::stop_and_join_idle(std::chrono::milliseconds grace) {
  guard_.reset();
  ctx_.stop();
  std::vector<Member> ended;
  {
    std::unique_lock lock(mutex_);
    stopped_ = true;
    left_.wait_for(lock, grace, [this] { return threads_.empty(); });
    ended.swap(ended_);
  }
  for (Member& m : ended) (void)m.join();
}

void ThreadGroup::finish_and_join() {
  guard_.reset();
  join_all();
}

void ThreadGroup::join_all() {
  std::map<std::uint64_t, Member> running;
  std::vector<Member> ended;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    running.swap(threads_);
    ended.swap(ended_);
  }
  // Outside the lock: a thread of a growing pool takes it on its way out.
  for (auto& [serial, m] : running) (void)m.join();
  for (Member& m : ended) (void)m.join();
  size_.store(0, std::memory_order_release);
}

const void* ThreadGroup::owner_of_this_thread() { return t_owner; }

}  // namespace velqor::runtime::detail
