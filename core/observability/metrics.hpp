// Metrics facade: named counters and histograms with optional labels, recorded in process.
// There is no exporter; tests and diagnostics read a snapshot.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velqor::metrics {

using Labels = std::vector<std::pair<std::string, std::string>>;

void counter_add(std::string_view name, std::uint64_t n = 1, const Labels& labels = {});
void histogram_record(std::string_view name, double value, const Labels& labels = {});

// A counter resolved once, for hot paths: add() is one relaxed atomic increment of the same
// value counter_add() and counter_value() see.
class Counter {
 public:
  explicit Counter(std::string_view name, const Labels& labels = {});
  void add(std::uint64_t n = 1) const noexcept { cell_->fetch_add(n, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t>* cell_;
};

// Current value of a counter (0 when never touched).
std::uint64_t counter_value(std::string_view name, const Labels& labels = {});
// Every value a histogram received, in order.
std::vector<double> histogram_values(std::string_view name, const Labels& labels = {});

namespace detail {
// Registers the fork handlers of the registry's lock, once, after the sink's; a lock whose holder
// may count registers its own after calling this. Called at load.
void register_registry_fork_handlers();
}  // namespace detail

}  // namespace velqor::metrics
