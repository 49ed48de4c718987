#include "core/strelq/segment_checksum.hpp"

#include <charconv>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/util/crc32c.hpp"

namespace velqor::strelq {
namespace {

constexpr std::string_view kUnset = "00000000";
constexpr char kDigits[] = "0123456789abcdef";

// Where the checksum's digits begin in a message's bytes: nothing when it carries none, or when
// what it carries under the key is not eight digits' room (then `found` is set).
std::optional<std::size_t> digits_at(std::span<const std::uint8_t> message, bool& found) {
  found = false;
  std::optional<std::size_t> at;
  for (const arrow::ipc::MessageKeyValue& kv : arrow::ipc::message_metadata(message)) {
    if (kv.key != kChecksumKey) continue;
    // A writer gives a message one checksum; a second one is no message of its.
    if (found || kv.value.size() != kUnset.size() || kv.value_at > message.size() - 8) {
      found = true;
      return std::nullopt;
    }
    found = true;
    at = kv.value_at;
  }
  return at;
}

// The CRC of `head`, its digits at `at` taken as '0's, and of `body` after it.
std::uint32_t crc_of(std::span<const std::uint8_t> head, std::size_t at,
                     std::span<const std::span<const std::uint8_t>> body) {
  static constexpr std::uint8_t kZeros[8] = {'0', '0', '0', '0', '0', '0', '0', '0'};
  std::uint32_t crc = crc32c(head.first(at));
  crc = crc32c(kZeros, crc);
  crc = crc32c(head.subspan(at + kUnset.size()), crc);
  for (std::span<const std::uint8_t> part : body) crc = crc32c(part, crc);
  return crc;
}

}  // namespace

const arrow::ipc::KeyValues& checksum_metadata() {
  static const arrow::ipc::KeyValues metadata = {{std::string(kChecksumKey), std::string(kUnset)}};
  return metadata;
}

arrow::ipc::KeyValues placed_metadata(Place place, std::uint64_t previous_messages,
                                      std::optional<std::uint64_t> first_ns) {
  arrow::ipc::KeyValues out = {
      {std::string(kPlaceKey), fmt::format("{}:{}", place.segment, place.message)}};
  if (previous_messages != 0) {
    out.emplace_back(std::string(kPreviousKey), fmt::format("{}", previous_messages));
  }
  if (first_ns) out.emplace_back(std::string(kFirstKey), fmt::format("{}", *first_ns));
  out.emplace_back(std::string(kChecksumKey), std::string(kUnset));
  return out;
}

namespace {
// Made at load, not by its first user (the writer's thread): a fork while that one was at it
// would leave the child the static's guard held.
[[maybe_unused]] const bool g_metadata_at_load = (checksum_metadata(), true);
}  // namespace

void set_checksum(std::span<std::uint8_t> head,
                  std::span<const std::span<const std::uint8_t>> body) {
  bool found = false;
  const std::optional<std::size_t> at = digits_at(head, found);
  if (!at) return;  // made without checksum_metadata(): a reader finds none
  std::uint32_t crc = crc_of(head, *at, body);
  for (std::size_t i = kUnset.size(); i-- != 0; crc >>= 4) head[*at + i] = kDigits[crc & 0xF];
}

Checksum checksum_of(std::span<const std::uint8_t> message) {
  bool found = false;
  const std::optional<std::size_t> at = digits_at(message, found);
  if (!found) return Checksum::None;
  if (!at) return Checksum::Wrong;
  std::uint32_t kept = 0;
  for (std::size_t i = 0; i < kUnset.size(); ++i) {
    const std::uint8_t c = message[*at + i];
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return Checksum::Wrong;
    kept = kept << 4 | static_cast<std::uint32_t>(digit);
  }
  return crc_of(message, *at, {}) == kept ? Checksum::Sound : Checksum::Wrong;
}

namespace {
// A number as the writer writes one: decimal digits, no sign, no leading zero but 0's own.
std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}
}  // namespace

std::optional<std::uint64_t> previous_messages_of(std::span<const std::uint8_t> message) {
  for (const arrow::ipc::MessageKeyValue& kv : arrow::ipc::message_metadata(message)) {
    if (kv.key == kPreviousKey) return number(kv.value);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> first_received_of(std::span<const std::uint8_t> message) {
  for (const arrow::ipc::MessageKeyValue& kv : arrow::ipc::message_metadata(message)) {
    if (kv.key == kFirstKey) return number(kv.value);
  }
  return std::nullopt;
}

PlaceRead place_of(std::span<const std::uint8_t> message) {
  PlaceRead out;
  for (const arrow::ipc::MessageKeyValue& kv : arrow::ipc::message_metadata(message)) {
    if (kv.key != kPlaceKey) continue;
    // A writer gives a message one place; a second one is no message of its.
    if (out.found) return PlaceRead{true, std::nullopt};
    out.found = true;
    const std::size_t colon = kv.value.find(':');
    const auto segment = number(kv.value.substr(0, colon));
    const auto ordinal =
        colon == std::string_view::npos ? std::nullopt : number(kv.value.substr(colon + 1));
    if (segment && ordinal) out.place = Place{*segment, *ordinal};
  }
  return out;
}

}  // namespace velqor::strelq
