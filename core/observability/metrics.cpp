#include "core/observability/metrics.hpp"

#include <pthread.h>

#include <mutex>

#include "core/observability/log.hpp"

namespace velqor::metrics {
namespace {

using Key = std::pair<std::string, Labels>;

struct Registry {
  std::mutex mutex;
  // Nodes of a map never move, so a Counter may keep a pointer to its cell.
  std::map<Key, std::atomic<std::uint64_t>> counters;
  std::map<Key, std::vector<double>> histograms;
};

Registry& registry() {
  // Never destroyed: metrics may be recorded during exit.
  static Registry* const r = new Registry;
  return *r;
}

// Its lock is held across fork(), so a child never inherits it held by a thread it does not have.
void lock_for_fork() { registry().mutex.lock(); }
void unlock_after_fork() { registry().mutex.unlock(); }

}  // namespace

namespace detail {

// After the sink's, before every lock whose holder may count: a fork takes this lock after those,
// and nothing waits while holding it.
void register_registry_fork_handlers() {
  static const int registered = [] {
    obs::detail::register_sink_fork_handlers();
    (void)registry();  // made before any fork can need it
    return pthread_atfork(&lock_for_fork, &unlock_after_fork, &unlock_after_fork);
  }();
  (void)registered;
}

}  // namespace detail

namespace {

[[maybe_unused]] const bool g_registered_at_load =
    (detail::register_registry_fork_handlers(), true);

// Histograms keep a bounded window so that a long-running process does not grow without end.
constexpr std::size_t kHistogramWindow = 4096;

}  // namespace

void counter_add(std::string_view name, std::uint64_t n, const Labels& labels) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.counters[Key{std::string(name), labels}].fetch_add(n, std::memory_order_relaxed);
}

Counter::Counter(std::string_view name, const Labels& labels) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  cell_ = &r.counters[Key{std::string(name), labels}];
}

void histogram_record(std::string_view name, double value, const Labels& labels) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto& v = r.histograms[Key{std::string(name), labels}];
  if (v.size() >= kHistogramWindow) v.erase(v.begin(), v.begin() + kHistogramWindow / 2);
  v.push_back(value);
}

std::uint64_t counter_value(std::string_view name, const Labels& labels) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.counters.find(Key{std::string(name), labels});
  return it == r.counters.end() ? 0 : it->second.load(std::memory_order_relaxed);
}

std::vector<double> histogram_values(std::string_view name, const Labels& labels) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.histograms.find(Key{std::string(name), labels});
  return it == r.histograms.end() ? std::vector<double>{} : it->second;
}

}  // namespace velqor::metrics
