// C entries for the test-only module built beside the extension (tests/python/native), found
// there with dlsym; not on the module's Python surface, and only in a build with the test hooks
// (VELQOR_TEST_HOOKS, python/CMakeLists.txt): the portable wheel has none.
#if defined(VELQOR_TEST_HOOKS)
#include <atomic>
#include <chrono>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "binding/gil.hpp"
#include "core/observability/metrics.hpp"
#include "core/util/exit_edge.hpp"
#include "core/util/fault_points.hpp"
#include "core/util/library_thread.hpp"

namespace {

std::atomic<bool> g_churning{false};
std::vector<velqor::LibraryThread> g_churners;  // touched with the interpreter lock held

// Starts library threads one after the other, each taking the interpreter lock once (which makes
// its thread state) and ending (which gives it back and leaves its stack to the C library's
// cache), as feed sessions do in a busy program, only as fast as threads can start.
void churn() {
  while (g_churning.load(std::memory_order_relaxed)) {
    auto t = velqor::LibraryThread::start("velqor-churned",
                                          [] { (void)velqor::py::gil::locked([] {}); });
    if (!t) return;
  }
}

}  // namespace

// Arms one of the library's fault points (core/util/fault_points.hpp): 0, or -1 for a name it
// does not know.
extern "C" __attribute__((visibility("default"))) int velqor_testing_arm_fault(const char* name) {
  if (name == nullptr) return -1;
  const auto point = velqor::fault_points::named(name);
  if (!point) return -1;
  velqor::fault_points::arm(*point);
  return 0;
}

// Arms one of the library's hold points to hold the next thread that passes it: 0, or -1 for a
// name it does not know.
extern "C" __attribute__((visibility("default"))) int velqor_testing_arm_hold(const char* name) {
  if (name == nullptr) return -1;
  const auto point = velqor::fault_points::named(name);
  if (!point) return -1;
  velqor::fault_points::arm_hold(*point);
  return 0;
}

// 1 once a thread is held at the point (waiting up to `timeout_ms` for one), 0 when none came,
// -1 for a name it does not know. Without the interpreter lock.
extern "C" __attribute__((visibility("default"))) int velqor_testing_wait_held(const char* name,
                                                                                int timeout_ms) {
  if (name == nullptr) return -1;
  const auto point = velqor::fault_points::named(name);
  if (!point) return -1;
  return velqor::fault_points::wait_held(*point, std::chrono::milliseconds(timeout_ms)) ? 1 : 0;
}

// 1 when it let a thread held at the point go, 0 when none was held there, -1 for a name it
// does not know.
extern "C" __attribute__((visibility("default"))) int velqor_testing_let_go(const char* name) {
  if (name == nullptr) return -1;
  const auto point = velqor::fault_points::named(name);
  if (!point) return -1;
  return velqor::fault_points::let_go(*point) ? 1 : 0;
}

// on != 0 starts two threads that churn library threads as above; 0 stops and joins them. With
// the interpreter lock held. 0, or -1 when they are already running or none can start.
extern "C" __attribute__((visibility("default"))) int velqor_testing_thread_churn(int on) {
  if (on == 0) {
    g_churning.store(false, std::memory_order_relaxed);
    {
      const velqor::py::gil::Release unlocked;  // the churned threads take the lock to end
      for (velqor::LibraryThread& t : g_churners) (void)t.join();
    }
    g_churners.clear();
    return 0;
  }
  if (!g_churners.empty()) return -1;
  g_churning.store(true, std::memory_order_relaxed);
  try {
    for (int i = 0; i < 2; ++i) {
      auto t = velqor::LibraryThread::start("velqor-churner", &churn);
      if (!t) throw t.error();
      g_churners.push_back(std::move(*t));
    }
  } catch (const std::exception&) {
    (void)velqor_testing_thread_churn(0);
    return -1;
  }
  return 0;
}

// 1 on a thread the library started as a library thread (core/util/library_thread.hpp), which
// holds its end record for its owner; 0 on any other.
extern "C" __attribute__((visibility("default"))) int velqor_testing_on_library_thread() {
  return velqor::detail::this_threads_end() != nullptr ? 1 : 0;
}

// The value of one of the library's counters (core/observability/metrics.hpp) without labels; 0
// for one never counted, as for a null name.
extern "C" __attribute__((visibility("default"))) unsigned long long velqor_testing_counter(
    const char* name) {
  return name == nullptr ? 0 : velqor::metrics::counter_value(name);
}

// How many threads the interpreter's exit would wait for now (binding/gil.hpp): those running
// Python code the library called, outside a blocking wait, and those on their way into the lock.
extern "C" __attribute__((visibility("default"))) int velqor_testing_exit_wait_count() {
  return velqor::py::gil::detail::counted_for_exit();
}

namespace {

struct CountsItsEnd {
  volatile int* ended;
  ~CountsItsEnd() { *ended = *ended + 1; }
};

[[gnu::noinline]] void throw_through_a_cleanup(volatile int* ended) {
  const CountsItsEnd cleanup{ended};
  throw std::runtime_error("thrown through a cleanup");
}

}  // namespace

// Throws a C++ exception through a frame of the module with a cleanup and catches it, so that a
// test's watch of the module's unwind steps (tests/python/native/unwind_watch_shim.cpp) can show
// it sees them: 1 once the cleanup ran and the handler caught it.
extern "C" __attribute__((visibility("default"))) int velqor_testing_unwind_through_a_cleanup() {
  volatile int ended = 0;
  try {
    throw_through_a_cleanup(&ended);
  } catch (const std::runtime_error&) {
    return ended;
  }
  return 0;
}

// One value of std::random_device with the source `token` names ("arc4random": the C library's,
// which the portable module links in from third_party/glibc_compat.c), as the library's own
// generators seed themselves on machines without RDRAND: 0 with the value in *out, -1 when the
// C++ library has no such source.
extern "C" __attribute__((visibility("default"))) int velqor_testing_random_device(
    const char* token, unsigned* out) {
  if (token == nullptr || out == nullptr) return -1;
  try {
    std::random_device source(token);
    *out = source();
  } catch (const std::exception&) {
    return -1;
  }
  return 0;
}

#endif  // defined(VELQOR_TEST_HOOKS)
