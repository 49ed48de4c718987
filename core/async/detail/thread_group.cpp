#include "core/async/detail/thread_group.hpp"

#include <pthread.h>

#include <fmt/format.h>

#include "core/util/tls_threads.hpp"

namespace velqor::runtime::detail {
namespace {
thread_local const void* t_owner = nullptr;
}  // namespace

ThreadGroup::ThreadGroup(std::string prefix, std::size_t threads, const void* owner,
                         void (*on_start)())
    : prefix_(std::move(prefix)),
      owner_(owner),
      on_start_(on_start),
      max_size_(threads),
      ctx_(static_cast<int>(threads)),
      guard_(asio::make_work_guard(ctx_)) {
  std::lock_guard lock(mutex_);
  threads_.reserve(threads);
  try {
    for (std::size_t i = 0; i < threads; ++i) {
      start_thread(threads == 1 ? prefix_ : fmt::format("{}{}", prefix_, i));
    }
  } catch (...) {
    guard_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
    throw;
  }
}

ThreadGroup::ThreadGroup(std::string prefix, Growing growing, const void* owner)
    : prefix_(std::move(prefix)),
      owner_(owner),
      on_start_(nullptr),
      max_size_(growing.max_threads),
      // More than one thread may run it: no single-thread shortcuts.
      ctx_(static_cast<int>(std::max<std::size_t>(growing.max_threads, 2))),
      guard_(asio::make_work_guard(ctx_)) {}

bool ThreadGroup::add_thread() {
  std::lock_guard lock(mutex_);
  if (joined_ || threads_.size() >= max_size_) return false;
  start_thread(fmt::format("{}{}", prefix_, threads_.size()));
  return true;
}

void ThreadGroup::start_thread(const std::string& name) {
  const ThreadStep start;
  threads_.emplace_back([this] {
    const TlsThreadLife tls;
    t_owner = owner_;
    if (on_start_ != nullptr) on_start_();
    ctx_.run();
  });
  // Named from here, so the name is there as soon as the thread is counted.
  pthread_setname_np(threads_.back().native_handle(), name.substr(0, 15).c_str());
  size_.store(threads_.size(), std::memory_order_release);
}

void ThreadGroup::stop_and_join() {
  guard_.reset();
  ctx_.stop();
  join_all();
}

void ThreadGroup::finish_and_join() {
  guard_.reset();
  join_all();
}

void ThreadGroup::join_all() {
  std::lock_guard lock(mutex_);
  joined_ = true;
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

const void* ThreadGroup::owner_of_this_thread() { return t_owner; }

}  // namespace velqor::runtime::detail
