// The feed's event ring capacity rule: the settings validation checks streaming.ring_size with
// it, and the feed sizes its ring by the same limits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velqor::config {

inline constexpr std::uint64_t kMinRingSize = 64;
inline constexpr std::uint64_t kMaxRingSize = 16'777'216;

// Nothing when `slots` is a power of two from 64 to 16,777,216; otherwise the reason it is not.
std::optional<std::string> check_ring_size(std::uint64_t slots);

}  // namespace velqor::config
