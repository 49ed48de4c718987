#include "core/util/process.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace velqor {
namespace {

// 0 until the library's static initialisation has run.
std::atomic<pid_t> g_pid{0};

void refresh_in_child() { g_pid.store(::getpid(), std::memory_order_relaxed); }

}  // namespace

namespace detail {

// First of the library's fork handlers, so that the child knows itself before any other child
// handler runs (they run in the order of registration).
void register_process_fork_handler() {
  static const int registered = [] {
    refresh_in_child();
    return pthread_atfork(nullptr, nullptr, &refresh_in_child);
  }();
  (void)registered;
}

}  // namespace detail

namespace {
[[maybe_unused]] const bool g_registered_at_load = (detail::register_process_fork_handler(), true);
}  // namespace

pid_t this_process() noexcept {
  const pid_t pid = g_pid.load(std::memory_order_relaxed);
  return pid != 0 ? pid : ::getpid();
}

bool forked_since(pid_t owner) noexcept { return owner != 0 && owner != this_process(); }

}  // namespace velqor
