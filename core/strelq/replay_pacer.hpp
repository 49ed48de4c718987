// Spreads replayed subscriptions over time: a pause of 0.8 to 1.2 times the pace after every
// burst of frames, so thousands of subscriptions never leave at once.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/util/random.hpp"

namespace velqor::strelq {

class ReplayPacer {
 public:
  ReplayPacer(std::uint64_t pace_ms, std::uint32_t burst_size)
      : pace_ms_(pace_ms), burst_(burst_size == 0 ? 1 : burst_size) {}

  // Counts one replayed frame; true when it closes a burst (flush, then pause()).
  bool step() {
    if (++in_burst_ < burst_) return false;
    in_burst_ = 0;
    return true;
  }
  // The pause after a burst: none for a pace of 0.
  std::chrono::nanoseconds pause(RandomSource& random) const {
    if (pace_ms_ == 0) return std::chrono::nanoseconds(0);
    const double x = static_cast<double>(pace_ms_) / 1000.0;
    auto ns = [](double seconds) {
      return std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9 + 0.5));
    };
    return random_duration_between(random, ns(0.8 * x), ns(1.2 * x));
  }

 private:
  std::uint64_t pace_ms_;
  std::uint32_t burst_;
  std::uint32_t in_burst_ = 0;
};

}  // namespace velqor::strelq
