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
  const std::uint64_t range = hi - lo + 1;  // 0 when [lo, hi] covers every value
  if (range == 0) return src.next_u64();
  // Multiply-shift: a draw x maps to floor(x * range / 2^64), so draws map to the range in
  // order and a scripted source picks its values. The bias is below range / 2^64.
  const unsigned __int128 m = static_cast<unsigned __int128>(src.next_u64()) * range;
  return lo + static_cast<std::uint64_t>(m >> 64);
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
