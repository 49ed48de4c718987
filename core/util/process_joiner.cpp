#include "core/util/process_joiner.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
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
  JoinerState& j = joiner();
  // Waits on the condition each thread's end notifies until every adopted thread has made its
  // last step or parked (its end record says so), never polling. The joiner's lock is taken
  // inside that condition's lock here, and the condition's never inside the joiner's.
  const bool settled = wait_for_thread_ends(
      [](void* state) {
        auto& joined = *static_cast<JoinerState*>(state);
        std::lock_guard lock(joined.mutex);
        reap(joined.threads);
        return std::ranges::all_of(joined.threads, [](const LibraryThread& t) {
          return t.end_->exited() || t.end_->parked();
        });
      },
      &j, deadline);
  // The ones that made their last step have only the C library's end of the thread left, which
  // parks nowhere: joined outside the lock (a join waits on that condition).
  std::vector<LibraryThread> gone;
  bool parked_only = false;
  {
    std::lock_guard lock(j.mutex);
    for (auto it = j.threads.begin(); it != j.threads.end();) {
      if (it->end_->exited()) {
        gone.push_back(std::move(*it));
        it = j.threads.erase(it);
      } else {
        ++it;
      }
    }
    parked_only = std::ranges::all_of(j.threads,
                                      [](const LibraryThread& t) { return t.end_->parked(); });
  }
  for (LibraryThread& t : gone) (void)t.join();
  return settled && parked_only;
}

std::size_t ProcessJoiner::adopted_count() {
  JoinerState& j = joiner();
  std::lock_guard lock(j.mutex);
  return j.threads.size();
}

}  // namespace velqor
