// Why the server ended a session: a signed 16-bit reason with a name and a flag saying whether
// reconnecting can help. Unknown wire values read as -1, Unspecified.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace velqor::strelq {

using DisconnectReason = std::int16_t;
inline constexpr DisconnectReason kUnspecified = -1;
inline constexpr DisconnectReason kTimedOut = 4;
inline constexpr DisconnectReason kAccountAlreadyConnected = 6;
inline constexpr DisconnectReason kTooManyRequests = 12;
inline constexpr DisconnectReason kServerRestarting = 15;

struct DisconnectReasonRow {
  DisconnectReason value;
  std::string_view name;
  bool permanent;
};

inline constexpr std::array<DisconnectReasonRow, 18> kDisconnectReasons = {{
    {-1, "Unspecified", false},
    {0, "InvalidCredentials", true},
    {1, "InvalidLoginValues", true},
    {2, "InvalidLoginSize", true},
    {3, "GeneralValidationError", false},
    {4, "TimedOut", false},
    {5, "ClientForcedDisconnect", false},
    {6, "AccountAlreadyConnected", true},
    {7, "SessionTokenExpired", false},
    {8, "InvalidSessionToken", false},
    {9, "FreeAccount", true},
    {12, "TooManyRequests", false},
    {13, "NoStartDate", false},
    {14, "LoginTimedOut", false},
    {15, "ServerRestarting", false},
    {16, "SessionTokenNotFound", false},
    {17, "ServerUserDoesNotExist", true},
    {18, "InvalidCredentialsNullUser", true},
}};

// Bit r is set for each permanent reason r of 0..18.
inline constexpr std::uint32_t kPermanentReasonMask = 0x60247;

namespace detail {
consteval bool permanent_mask_matches_table() {
  std::uint32_t mask = 0;
  for (const auto& r : kDisconnectReasons) {
    if (r.permanent) mask |= std::uint32_t{1} << r.value;
  }
  return mask == kPermanentReasonMask;
}
static_assert(permanent_mask_matches_table());
}  // namespace detail

constexpr const DisconnectReasonRow* find_reason(DisconnectReason r) {
  for (const auto& row : kDisconnectReasons) {
    if (row.value == r) return &row;
  }
  return nullptr;
}

// The reason of a wire value: 10, 11 and values above 18 are Unspecified.
constexpr DisconnectReason reason_from_wire(std::uint16_t raw) {
  const auto* row = raw <= 18 ? find_reason(static_cast<DisconnectReason>(raw)) : nullptr;
  return row ? row->value : kUnspecified;
}

// The reason carried by a DISCONNECTED payload (big-endian; shorter than 2 bytes: Unspecified).
constexpr DisconnectReason reason_from_payload(std::span<const std::uint8_t> payload) {
  if (payload.size() < 2) return kUnspecified;
  return reason_from_wire(static_cast<std::uint16_t>((payload[0] << 8) | payload[1]));
}

// Display name; any value outside the table reads "Unspecified".
constexpr std::string_view reason_name(DisconnectReason r) {
  const auto* row = find_reason(r);
  return row ? row->name : kDisconnectReasons[0].name;
}

constexpr bool is_permanent(DisconnectReason r) {
  return r >= 0 && r <= 18 && ((kPermanentReasonMask >> r) & 1u) != 0;
}

}  // namespace velqor::strelq
