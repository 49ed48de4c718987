/*
 * Tests a slot count against the minimum, the maximum and the power-of-two rule in that order, and
 * reports the first one broken.
 */
#include "core/config/ring_size.hpp"

#include <fmt/format.h>

#include <bit>

namespace velqor::config {

std::optional<std::string> check_ring_size(std::uint64_t slots) {
  if (slots < kMinRingSize) {
    return fmt::format("ring_size {} is below the minimum of {}", slots, kMinRingSize);
  }
  if (slots > kMaxRingSize) {
    return fmt::format("ring_size {} is above the maximum of {}", slots, kMaxRingSize);
  }
  // Zero never gets here, and both limits pass this test themselves.
  if (!std::has_single_bit(slots)) {
    return fmt::format("ring_size {} must be a power of two; nearest valid value is {}", slots,
                       std::bit_ceil(slots));
  }
  return std::nullopt;
}

}  // namespace velqor::config
