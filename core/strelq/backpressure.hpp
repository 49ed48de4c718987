// What a batch stream does when its reader falls behind, and the texts `batches(backpressure=)`
// takes for each (any ASCII letter case), in the enumeration's order.
#pragma once

#include <cstdint>
#include <string_view>

namespace velqor::strelq {

enum class Backpressure : std::uint8_t { Block, DropOldest };

inline constexpr std::string_view kBackpressureNames[] = {"block", "drop_oldest"};

}  // namespace velqor::strelq
