// The checksum of each message of a segment from the recording's format version 2 on: a CRC-32C
// of the message's bytes (its prefix, its metadata and its body), the checksum's own eight digits
// taken as '0's, kept as eight lower-case hexadecimal digits under kChecksumKey in the message's
// custom metadata, where the format keeps what a writer adds to a message (a reader of Arrow
// streams passes it over, so a segment stays a stream any such reader reads). It covers what the
// reader's checks of a message's structure cannot see: values, bitmaps and counts that are
// damaged yet well formed. From version 3 on, each message also carries its place, the segment's
// number and the message's ordinal in it (the schema's 0), under kPlaceKey beside the checksum and
// so under it: a sound message out of place (duplicated, swapped, or another segment's) is damage
// too. DESIGN.md ("Recording the feed") gives the rules.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/arrow/ipc_stream.hpp"

namespace velqor::strelq {

inline constexpr std::string_view kChecksumKey = "velqor.crc32c";
inline constexpr std::string_view kPlaceKey = "velqor.place";

// Where a message belongs: message `message` of segment `segment` (its schema is message 0).
struct Place {
  std::uint64_t segment = 0;
  std::uint64_t message = 0;
  bool operator==(const Place&) const = default;
};

// The custom metadata of a message the writer will give its checksum: the key, and its value's
// eight digits as '0's until set_checksum puts them there.
const arrow::ipc::KeyValues& checksum_metadata();
// The custom metadata of a message the writer writes from version 3 on: its place ("3:7"), and
// room for its checksum, as checksum_metadata()'s; a schema's also the number of messages the
// segment before it ended with (its schema and batches, under kPreviousKey), where one did: what
// a segment that lost its last batches, its end-of-stream marker kept, cannot say of itself; and
// the receive time of the segment's first event (under kFirstKey), which its file's name gives
// too: a segment that holds no batch (one a crash cut right after its schema) has nothing else
// to bind its schema to its own name, so another segment's schema in its place is told.
inline constexpr std::string_view kPreviousKey = "velqor.previous";
inline constexpr std::string_view kFirstKey = "velqor.first";
arrow::ipc::KeyValues placed_metadata(Place place, std::uint64_t previous_messages = 0,
                                      std::optional<std::uint64_t> first_ns = std::nullopt);

// Puts the checksum of the message whose prefix and metadata are `head` (made with
// checksum_metadata()) and whose body is `body`, in order, into its place in `head`.
void set_checksum(std::span<std::uint8_t> head,
                  std::span<const std::span<const std::uint8_t>> body = {});

enum class Checksum : unsigned char {
  None,   // the message carries none
  Sound,  // its bytes are those it was taken of
  Wrong,  // they are not, or what it carries is no checksum
};
// Whether the whole message `message` (as read_message took it) carries a checksum, and whether
// its bytes are those it was taken of.
Checksum checksum_of(std::span<const std::uint8_t> message);

// The place a whole message carries: none (no kPlaceKey), or what it says, unless that is no
// place as the writer writes one (then `found` without `place`).
struct PlaceRead {
  bool found = false;
  std::optional<Place> place;
};
PlaceRead place_of(std::span<const std::uint8_t> message);
// The number of messages a schema says the segment before it ended with: none where it says none
// (or what it says is no number).
std::optional<std::uint64_t> previous_messages_of(std::span<const std::uint8_t> message);
// The first event's receive time a schema says its segment begins with: none where it says none
// (or what it says is no number).
std::optional<std::uint64_t> first_received_of(std::span<const std::uint8_t> message);

}  // namespace velqor::strelq
