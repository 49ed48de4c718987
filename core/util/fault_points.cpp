#include "core/util/fault_points.hpp"

#include <array>
#include <atomic>
#include <utility>

namespace velqor::fault_points {
namespace {

constexpr std::array<std::pair<std::string_view, Point>, 8> kNames = {{
    {"dispatcher_spawn", Point::DispatcherSpawn},
    {"thread_spawn", Point::ThreadSpawn},
    {"pool_thread_spawn", Point::PoolThreadSpawn},
    {"dispatcher_loop", Point::DispatcherLoop},
    {"dispatcher_end", Point::DispatcherEnd},
    {"blocking_job", Point::BlockingJob},
    {"pending_call", Point::PendingCall},
    {"stop_write_delay", Point::StopWriteDelay},
}};

std::array<std::atomic<std::uint32_t>, kNames.size()> g_armed{};

std::atomic<std::uint32_t>& armed(Point point) { return g_armed[static_cast<std::size_t>(point)]; }

}  // namespace

std::optional<Point> named(std::string_view name) {
  for (const auto& [n, p] : kNames) {
    if (n == name) return p;
  }
  return std::nullopt;
}

void arm(Point point) noexcept { armed(point).fetch_add(1, std::memory_order_relaxed); }

bool fires(Point point) noexcept {
  auto& a = armed(point);
  std::uint32_t n = a.load(std::memory_order_relaxed);
  while (n > 0) {
    if (a.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

}  // namespace velqor::fault_points
