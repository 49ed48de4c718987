#include "core/util/process_joiner.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "core/util/process.hpp"

namespace velqor {
namespace {

struct JoinerState {
  std::mutex mutex;
  std::vector<LibraryThread> threads;
};

// Never destroyed: an adopted thread may outlive static destruction. A forked child starts over
// with an empty one and leaves the parent's list (and its possibly held mutex) untouched.
std::atomic<JoinerState*> g_joiner{nullptr};

void on_fork_child() { g_joiner.store(new JoinerState, std::memory_order_release); }

// Made, with its fork handler, at load: made by its first user, a fork while that one was at it
// would leave the child the making (a function-local static's guard) in progress for good, and
// the child's first adopted thread, or its exit, waiting for it. After the process's handler, as
// every child handler of the library; it takes no lock, so its place among the others is free.
[[maybe_unused]] const int g_joiner_at_load = [] {
  detail::register_process_fork_handler();
  on_fork_child();
  return pthread_atfork(nullptr, nullptr, &on_fork_child);
}();

JoinerState& joiner() { return *g_joiner.load(std::memory_order_acquire); }

}  // namespace

// The mutex is held. The calling thread may be one of them, so it is never joined here (try_join).
void ProcessJoiner::reap(std::vector<LibraryThread>& threads) noexcept {
  std::erase_if(threads, [](LibraryThread& t) { return t.try_join() || !t.joinable(); });
}

void ProcessJoiner::adopt(LibraryThread thread) noexcept {
  JoinerState& j = joiner();
  std::lock_guard lock(j.mutex);
  try {
    j.threads.push_back(std::move(thread));
  } catch (const std::bad_alloc&) {
    // No room to keep it: it ends by itself, its end record held by the thread to its last step.
    thread.thread_.detach();
    thread.end_.reset();
  }
  reap(j.threads);
}

bool ProcessJoiner::join_finished(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    JoinerState& j = joiner();
    {
      std::lock_guard lock(j.mutex);
      reap(j.threads);
      if (std::ranges::all_of(j.threads, [](const LibraryThread& t) { return t.end_->parked(); })) {
        return true;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::size_t ProcessJoiner::adopted_count() {
  JoinerState& j = joiner();
  std::lock_guard lock(j.mutex);
  return j.threads.size();
}

}  // namespace velqor
