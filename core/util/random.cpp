#include "core/util/random.hpp"

#include <random>

namespace velqor {
namespace {

class ThreadRandom final : public RandomSource {
 public:
  ThreadRandom() : gen_(std::random_device{}()) {}
  std::uint64_t next_u64() override { return gen_(); }

 private:
  std::mt19937_64 gen_;
};

// The standard distributions take a bit generator; this adapts any source to one.
struct Bits {
  using result_type = std::uint64_t;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }
  RandomSource& src;
  result_type operator()() { return src.next_u64(); }
};

std::uint64_t saturating_ns(std::chrono::nanoseconds d) {
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count());
}

}  // namespace

RandomSource& thread_random() {
  thread_local ThreadRandom source;
  return source;
}

std::uint64_t uniform_u64(RandomSource& src, std::uint64_t lo, std::uint64_t hi) {
  if (hi <= lo) return lo;
  if (lo == 0 && hi == std::numeric_limits<std::uint64_t>::max()) return src.next_u64();
  Bits bits{src};
  return std::uniform_int_distribution<std::uint64_t>(lo, hi)(bits);
}

std::chrono::nanoseconds random_duration_between(RandomSource& src, std::chrono::nanoseconds min,
                                                 std::chrono::nanoseconds max) {
  if (!(min < max)) return min;
  const std::uint64_t lo = saturating_ns(min);
  const std::uint64_t hi = saturating_ns(max);
  if (lo >= hi) return min;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(uniform_u64(src, lo, hi)));
}

}  // namespace velqor
