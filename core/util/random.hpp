// Uniform random draws from a source that callers can replace: production code draws from the
// calling thread's own generator, tests hand in a scripted source to make jitter repeatable.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

namespace velqor {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // 64 uniformly random bits.
  virtual std::uint64_t next_u64() = 0;
};

// The calling thread's generator (seeded from the system once per thread).
RandomSource& thread_random();

// Uniform in [lo, hi]; lo when hi <= lo.
std::uint64_t uniform_u64(RandomSource& src, std::uint64_t lo, std::uint64_t hi);

// A duration drawn uniformly from [min, max] at nanosecond resolution; min when min >= max.
std::chrono::nanoseconds random_duration_between(RandomSource& src, std::chrono::nanoseconds min,
                                                 std::chrono::nanoseconds max);

}  // namespace velqor
