// Named threads that run one io_context, owned and joined by this object (like std::jthread):
// the runtime's I/O workers, its blocking pools, its lookup pool and its completion thread are
// each one group. Includes asio: only for .cpp files.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/util/library_thread.hpp"

namespace velqor::runtime::detail {

class ThreadGroup {
 public:
  // Starts `threads` threads named "<prefix><i>" (cut to the 15 characters a thread name
  // holds), or "<prefix>" alone for a single thread. `owner` tags them for owner_of_this_thread.
  // Throws std::system_error when a thread cannot be started; those already started are joined,
  // so a group is never made under a lock that a fork handler takes: `on_start` may wait for a
  // fork in progress.
  // `on_start`, when given, runs first on each thread, before any of its handlers.
  ThreadGroup(std::string prefix, std::size_t threads, const void* owner,
              void (*on_start)() = nullptr);
  // A pool that gives every job a thread of its own: it starts with no thread, claim() takes an
  // idle one or starts one more (there is no cap: a job must never wait behind jobs that block
  // for good), and a thread that has had no job for `idle_end` ends.
  struct Growing {
    std::chrono::milliseconds idle_end;
  };
  ThreadGroup(std::string prefix, Growing growing, const void* owner);
  ~ThreadGroup() { stop_and_join(); }
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  asio::io_context& context() { return ctx_; }
  // For a growing pool, post only jobs that hold a claim until they end.
  asio::io_context::executor_type executor() { return ctx_.get_executor(); }
  // Threads running now.
  std::size_t size() const { return size_.load(std::memory_order_acquire); }

  // Growing pools: a thread for one more job, an idle one or else a new one, held until
  // unclaim(). The error when a thread is needed and cannot be started, or once the pool is
  // stopped (operation_canceled); nothing is held then.
  std::expected<void, std::error_code> claim();
  // The claimed job has ended, or never will run: its thread is free again.
  void unclaim();

  // Stops at once: handlers running finish, queued ones never start. Joins every thread.
  void stop_and_join();
  // Stops at once and joins every thread but those still running a job `grace` after the stop
  // (a name lookup in a resolver that does not answer cannot be cut short): those stay the
  // group's, and end when their job returns, joined by the next thread of the group that ends or
  // by the destructor.
  void stop_and_join_idle(std::chrono::milliseconds grace);
  // Runs everything queued (and what that queues) to the end, then joins every thread.
  void finish_and_join();

  // The owner tag of the group the calling thread belongs to; nullptr on other threads.
  static const void* owner_of_this_thread();

 private:
  // A thread of the group: joined once it has ended, let go once it parked at the exit
  // (core/util/library_thread.hpp).
  using Member = LibraryThread;
  void join_all();
  void start_thread(const std::string& name, bool growing);  // under mutex_
  void run_growing(std::uint64_t serial);
  bool end_if_idle();
  void leave(std::uint64_t serial);

  const std::string prefix_;
  const void* const owner_;
  void (*const on_start_)();
  const std::chrono::milliseconds idle_end_;  // growing pools only
  // Before the context: destroying it destroys the jobs left in it, which unclaim.
  std::mutex mutex_;
  std::condition_variable left_;  // a thread has left threads_
  bool stopped_ = false;          // guarded by mutex_
  std::uint64_t started_ = 0;     // guarded by mutex_: the threads ever started, for names
  // Growing pools: threads that no claim holds. Every running thread is idle or claimed, so a
  // claimed job always finds a thread that runs nothing else.
  std::size_t idle_ = 0;                     // guarded by mutex_
  std::map<std::uint64_t, Member> threads_;  // guarded by mutex_: running, by serial
  // Threads of a growing pool that ended on their own, joined by the next one that ends (or the
  // stop): at most one stays unjoined.
  std::vector<Member> ended_;  // guarded by mutex_
  std::atomic<std::size_t> size_{0};
  asio::io_context ctx_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
};

}  // namespace velqor::runtime::detail
