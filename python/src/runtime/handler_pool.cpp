#include "runtime/handler_pool.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/util/fault_points.hpp"
#include "core/util/library_thread.hpp"

namespace velqor::py {
namespace {

class HandlerPool {
 public:
  // The reason when the job needs a new thread and none can start (or there is no memory for
  // its place in the queue): it is not queued then.
  std::optional<std::string> post(std::move_only_function<void()> job) {
    std::lock_guard lock(mu_);
    try {
      if (jobs_.size() >= idle_) {
        if (fault_points::fires(fault_points::Point::HandlerThreadStart)) {
          return std::string("Resource temporarily unavailable (a test's fault)");
        }
        // Everything that may fail comes before the start, so a thread once started is kept.
        threads_.reserve(threads_.size() + 1);
        auto idle = std::make_shared<bool>(false);
        auto started = LibraryThread::start("velqor-handler", [this, idle] { run(*idle); });
        if (!started) return std::string(started.error().what());
        threads_.push_back({std::move(*started), idle});
      }
      jobs_.push_back(std::move(job));
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    cv_.notify_one();
    return std::nullopt;
  }

  // Ends every idle thread and joins it. A thread still inside a handler is let go to the process
  // joiner: a handler may never return, and one the interpreter ended at its exit stays parked
  // for good.
  void shut_down() {
    std::vector<Worker> workers;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      workers.swap(threads_);
      for (Worker& w : workers) {
        if (!*w.idle) w.thread.release_to_joiner();
      }
    }
    cv_.notify_all();
    for (Worker& w : workers) (void)w.thread.join();
  }

 private:
  struct Worker {
    LibraryThread thread;
    std::shared_ptr<bool> idle;  // guarded by mu_
  };

  void run(bool& idle) {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      idle = true;
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;
      idle = false;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // what the job holds goes before the next wait
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<Worker> threads_;
};

// Never destroyed: a forked child replaces it (its parent's threads do not exist there, and its
// lock may have been held by one of them), and at exit it is only shut down.
HandlerPool* g_pool = nullptr;
std::mutex g_pool_mu;

void shut_down_at_exit() {
  HandlerPool* pool;
  {
    std::lock_guard lock(g_pool_mu);
    pool = g_pool;
  }
  if (pool) pool->shut_down();
}

void lock_for_fork() { g_pool_mu.lock(); }
void unlock_after_fork() { g_pool_mu.unlock(); }
void reset_in_child() {
  g_pool = nullptr;
  g_pool_mu.unlock();
}

// At load, not by the first handler job: that job made them inside a function-local static, and
// a fork meanwhile would leave the child the static's making in progress for good, and the
// child's own first job waiting for it. After the core runtime's, and so after every fork handler
// of the core that takes a lock (the feed's child-only handlers, which take none, may come
// later): a fork takes this lock before theirs, whose holders never wait for it, and nothing
// waits while holding it. The shutdown runs at the exit's edge, before the TLS fence closes (see
// core/util/exit_edge.hpp): the threads it joins take their leave of the TLS library under the
// fence, and no interpreter runs by then whose lock an ending thread would wait for.
[[maybe_unused]] const int g_fork_handlers = [] {
  runtime::detail::register_fork_handlers();
  velqor::detail::at_exit_edge(velqor::detail::EdgeAction::JoinHandlerPool, &shut_down_at_exit);
  return pthread_atfork(&lock_for_fork, &unlock_after_fork, &reset_in_child);
}();

HandlerPool& pool() {
  std::lock_guard lock(g_pool_mu);
  if (!g_pool) g_pool = new HandlerPool();
  return *g_pool;
}

}  // namespace

std::optional<std::string> post_handler_job(std::move_only_function<void()> job) {
  return pool().post(std::move(job));
}

}  // namespace velqor::py
