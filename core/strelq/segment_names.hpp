// The names of a recording's segment files: "segment-0000000001-20261230T231942.123456789Z.arrows",
// the sequence number from 1, then the first event's receive time (UTC), so that the names sort
// in order; and the hidden name a segment is made under where it cannot be made without one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velqor::strelq {

std::string segment_name(std::uint64_t sequence, std::uint64_t first_ns);
// The sequence number of a segment's file name, or nothing for another file.
std::optional<std::uint64_t> segment_sequence(const std::string& name);
// The first event's receive time a segment's file name gives, or nothing for a name that is not
// one segment_name() makes.
std::optional<std::uint64_t> segment_first_ns(const std::string& name);

// ".segment-...arrows.part" of a segment's name, and whether a name is such a one.
std::string staged_segment_name(const std::string& segment);
bool is_staged_segment_name(const std::string& name);

}  // namespace velqor::strelq
