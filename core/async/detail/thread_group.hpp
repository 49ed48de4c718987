// Named threads that run one io_context, owned and joined by this object (like std::jthread):
// the runtime's I/O workers, its blocking pools and its completion thread are each one group.
// Includes asio: only for .cpp files.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <cstddef>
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
  ~ThreadGroup() { stop_and_join(); }
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  asio::io_context& context() { return ctx_; }
  asio::io_context::executor_type executor() { return ctx_.get_executor(); }
  std::size_t size() const { return size_; }

  // Stops at once: handlers running finish, queued ones never start. Joins every thread.
  void stop_and_join();
  // Runs everything queued (and what that queues) to the end, then joins every thread.
  void finish_and_join();

  // The owner tag of the group the calling thread belongs to; nullptr on other threads.
  static const void* owner_of_this_thread();

 private:
  void join_all();

  asio::io_context ctx_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::size_t size_;
  std::vector<std::jthread> threads_;
};

}  // namespace velqor::runtime::detail
