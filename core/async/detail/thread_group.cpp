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
    : ctx_(static_cast<int>(threads)), guard_(asio::make_work_guard(ctx_)), size_(threads) {
  threads_.reserve(threads);
  try {
    for (std::size_t i = 0; i < threads; ++i) {
      const std::string name = threads == 1 ? prefix : fmt::format("{}{}", prefix, i);
      threads_.emplace_back([this, owner, on_start] {
        const TlsThreadLife tls;
        t_owner = owner;
        if (on_start != nullptr) on_start();
        ctx_.run();
      });
      // Named from here, so the name is there as soon as the constructor returns.
      pthread_setname_np(threads_.back().native_handle(), name.substr(0, 15).c_str());
    }
  } catch (...) {
    stop_and_join();
    throw;
  }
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
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

const void* ThreadGroup::owner_of_this_thread() { return t_owner; }

}  // namespace velqor::runtime::detail
