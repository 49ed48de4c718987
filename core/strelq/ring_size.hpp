// The event ring's capacity rule, shared by the streaming client and the settings validation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velqor::strelq {

inline constexpr std::uint64_t kMinRingSize = 64;
inline constexpr std::uint64_t kMaxRingSize = 16'777'216;

// Nothing when `slots` is a power of two from 64 to 16,777,216; otherwise the reason it is not.
std::optional<std::string> check_ring_size(std::uint64_t slots);

}  // namespace velqor::strelq
