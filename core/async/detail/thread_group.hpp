// Named threads that run one io_context, owned and joined by this object (like std::jthread):
// the runtime's I/O workers, its blocking pools and its completion thread are each one group.
// Includes asio: only for .cpp files.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velqor::runtime::detail {

class ThreadGroup {
 public:
  // Starts `threads` threads named "<prefix><i>" (cut to the 15 characters a thread name
  // holds), or "<prefix>" alone for a single thread. `owner` tags them for owner_of_this_thread.
  // Throws std::system_error when a thread cannot be started; those already started are joined.
  // `on_start`, when given, runs first on each thread, before any of its handlers.
  ThreadGroup(std::string prefix, std::size_t threads, const void* owner,
              void (*on_start)() = nullptr);
  // A group that starts with no thread and grows by add_thread(), up to `max_threads`, each
  // named "<prefix><i>".
  struct Growing {
    std::size_t max_threads;
  };
  ThreadGroup(std::string prefix, Growing growing, const void* owner);
  ~ThreadGroup() { stop_and_join(); }
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  asio::io_context& context() { return ctx_; }
  asio::io_context::executor_type executor() { return ctx_.get_executor(); }
  std::size_t size() const { return size_.load(std::memory_order_acquire); }

  // Starts one more thread; false when the group is at its maximum or has been stopped. Throws
  // std::system_error when the thread cannot be started.
  bool add_thread();

  // Stops at once: handlers running finish, queued ones never start. Joins every thread.
  void stop_and_join();
  // Runs everything queued (and what that queues) to the end, then joins every thread.
  void finish_and_join();

  // The owner tag of the group the calling thread belongs to; nullptr on other threads.
  static const void* owner_of_this_thread();

 private:
  void join_all();
  void start_thread(const std::string& name);  // under mutex_

  const std::string prefix_;
  const void* const owner_;
  void (*const on_start_)();
  const std::size_t max_size_;
  asio::io_context ctx_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::mutex mutex_;
  bool joined_ = false;               // guarded by mutex_
  std::vector<std::jthread> threads_;  // guarded by mutex_
  std::atomic<std::size_t> size_{0};
};

}  // namespace velqor::runtime::detail
