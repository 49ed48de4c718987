// The one-byte message codes of the feed: one table row per code with its display name and
// direction. Every other part of the feed names a code through this table.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace velqor::strelq {

enum class MessageCode : std::uint8_t {
  Credentials = 0,
  SessionToken = 1,
  Info = 2,
  Metadata = 3,
  Connected = 4,
  Ping = 10,
  Error = 11,
  Disconnected = 12,
  Reconnected = 13,
  Contract = 20,
  Quote = 21,
  Trade = 22,
  OpenInterest = 23,
  Ohlcvc = 24,
  MarketValue = 25,
  Start = 30,
  Restart = 31,
  Stop = 32,
  ReqResponse = 40,
  RemoveQuote = 51,
  RemoveTrade = 52,
  RemoveOpenInterest = 53,
  RemoveMarketValue = 54,
};

enum class Direction : std::uint8_t { ClientToServer, ServerToClient, Both, Neither };

struct MessageCodeRow {
  MessageCode code;
  std::string_view name;
  Direction direction;
};

inline constexpr std::array<MessageCodeRow, 23> kMessageCodes = {{
    {MessageCode::Credentials, "Credentials", Direction::ClientToServer},
    {MessageCode::SessionToken, "SessionToken", Direction::Neither},
    {MessageCode::Info, "Info", Direction::Neither},
    {MessageCode::Metadata, "Metadata", Direction::ServerToClient},
    {MessageCode::Connected, "Connected", Direction::ServerToClient},
    {MessageCode::Ping, "Ping", Direction::Both},
    {MessageCode::Error, "Error", Direction::ServerToClient},
    {MessageCode::Disconnected, "Disconnected", Direction::ServerToClient},
    {MessageCode::Reconnected, "Reconnected", Direction::ServerToClient},
    {MessageCode::Contract, "Contract", Direction::ServerToClient},
    {MessageCode::Quote, "Quote", Direction::Both},
    {MessageCode::Trade, "Trade", Direction::Both},
    {MessageCode::OpenInterest, "OpenInterest", Direction::Both},
    {MessageCode::Ohlcvc, "Ohlcvc", Direction::ServerToClient},
    {MessageCode::MarketValue, "MarketValue", Direction::Both},
    {MessageCode::Start, "Start", Direction::ServerToClient},
    {MessageCode::Restart, "Restart", Direction::ServerToClient},
    {MessageCode::Stop, "Stop", Direction::Both},
    {MessageCode::ReqResponse, "ReqResponse", Direction::ServerToClient},
    {MessageCode::RemoveQuote, "RemoveQuote", Direction::ClientToServer},
    {MessageCode::RemoveTrade, "RemoveTrade", Direction::ClientToServer},
    {MessageCode::RemoveOpenInterest, "RemoveOpenInterest", Direction::ClientToServer},
    {MessageCode::RemoveMarketValue, "RemoveMarketValue", Direction::ClientToServer},
}};

// Bit `code` is set for every code of the table (all of them are at most 54).
inline constexpr std::uint64_t kKnownCodeMask = 0x780101C3F03C1F;

constexpr bool is_known_code(std::uint8_t code) {
  return code <= 54 && ((kKnownCodeMask >> code) & 1u) != 0;
}

namespace detail {
consteval bool mask_matches_table() {
  std::uint64_t mask = 0;
  for (const MessageCodeRow& r : kMessageCodes)
    mask |= std::uint64_t{1} << static_cast<int>(r.code);
  return mask == kKnownCodeMask;
}
static_assert(mask_matches_table(), "the known-code mask must list exactly the table's codes");
}  // namespace detail

// The display name of a known code; "" for any other value.
constexpr std::string_view code_name(std::uint8_t code) {
  for (const MessageCodeRow& r : kMessageCodes) {
    if (static_cast<std::uint8_t>(r.code) == code) return r.name;
  }
  return {};
}

constexpr std::uint8_t code_byte(MessageCode c) { return static_cast<std::uint8_t>(c); }

}  // namespace velqor::strelq
