#include "core/observability/metrics.hpp"

#include <pthread.h>

#include <mutex>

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
  // Never destroyed: metrics may be recorded during exit. Its lock is held across fork(), so a
  // child never inherits it held by a thread it does not have.
  static Registry* const r = [] {
    auto* made = new Registry;
    pthread_atfork([] { registry().mutex.lock(); }, [] { registry().mutex.unlock(); },
                   [] { registry().mutex.unlock(); });
    return made;
  }();
  return *r;
}

// Made at load, so that its fork handler comes before the library's others and this leaf lock is
// taken last.
[[maybe_unused]] Registry& g_made_at_load = registry();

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
