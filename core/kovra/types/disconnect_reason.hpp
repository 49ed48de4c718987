// Why a server of the vendor ended a session: the reason a DISCONNECTED frame carries, shared by
// both socket protocols (the real-time feed and the flat-file session). Each reason has a name and
// three rules: whether the feed gives up on it, and whether a flat-file pull retries it and stops
// trying further servers. Unknown wire values read as -1, Unspecified.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace velqor::kovra {

using DisconnectReason = std::int16_t;
inline constexpr DisconnectReason kUnspecified = -1;
inline constexpr DisconnectReason kTimedOut = 4;
inline constexpr DisconnectReason kAccountAlreadyConnected = 6;
inline constexpr DisconnectReason kTooManyRequests = 12;
inline constexpr DisconnectReason kServerRestarting = 15;

struct DisconnectReasonRow {
  DisconnectReason value;
  std::string_view name;
  bool permanent;         // the feed does not reconnect after it
  bool flatfile_retry;    // a flat-file pull tries again after its backoff
  bool ends_server_walk;  // a flat-file login refused with it tries no further server
};

inline constexpr std::array<DisconnectReasonRow, 18> kDisconnectReasons = {{
    {-1, "Unspecified", false, true, false},
    {0, "InvalidCredentials", true, false, true},
    {1, "InvalidLoginValues", true, false, true},
    {2, "InvalidLoginSize", true, false, true},
    {3, "GeneralValidationError", false, false, true},
    {4, "TimedOut", false, true, false},
    {5, "ClientForcedDisconnect", false, true, false},
    {6, "AccountAlreadyConnected", true, false, true},
    {7, "SessionTokenExpired", false, true, false},
    {8, "InvalidSessionToken", false, true, false},
    {9, "FreeAccount", true, false, true},
    {12, "TooManyRequests", false, true, true},
    {13, "NoStartDate", false, false, true},
    {14, "LoginTimedOut", false, true, false},
    {15, "ServerRestarting", false, true, false},
    {16, "SessionTokenNotFound", false, true, false},
    {17, "ServerUserDoesNotExist", true, false, true},
    {18, "InvalidCredentialsNullUser", true, false, true},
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

// The row of a wire value; Unspecified's for a value outside the table.
constexpr const DisconnectReasonRow& reason_row(std::uint16_t raw) {
  return *find_reason(reason_from_wire(raw));
}

// Display name; any value outside the table reads "Unspecified".
constexpr std::string_view reason_name(DisconnectReason r) {
  const auto* row = find_reason(r);
  return row ? row->name : kDisconnectReasons[0].name;
}

constexpr bool is_permanent(DisconnectReason r) {
  return r >= 0 && r <= 18 && ((kPermanentReasonMask >> r) & 1u) != 0;
}

}  // namespace velqor::kovra
