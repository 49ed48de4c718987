// What the feed delivers: one StreamEvent per frame (data events, control events) or Empty for a
// frame that gives the user nothing. The ring, the consumers, the Python classes and the Arrow
// rows all share this one enumeration; the order of the alternatives is fixed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/strelq/contract.hpp"
#include "core/strelq/disconnect_reason.hpp"

namespace velqor::strelq {

enum class ReqResult : std::uint8_t {
  Subscribed = 0,
  Error = 1,
  MaxStreamsReached = 2,
  InvalidPerms = 3
};
// "Subscribed", "Error", "MaxStreamsReached", "InvalidPerms".
std::string_view req_result_name(ReqResult r);

namespace events {

struct Empty {};

// Data events: prices are already scaled; ms_of_day and date are passed on as the feed sent them.
struct Quote {
  std::int32_t ms_of_day, bid_size, bid_exchange;
  double bid;
  std::int32_t bid_condition, ask_size, ask_exchange;
  double ask;
  std::int32_t ask_condition, date;
  std::uint64_t received_at_ns;
  ContractRef contract;
  // Made from a history row by a subscription that starts in the past (DESIGN.md "History to
  // the live edge"); never set by the feed's decoder.
  bool from_history = false;
};
struct Trade {
  std::int32_t ms_of_day, sequence, condition, size, exchange;
  double price;
  std::int32_t date;
  std::uint64_t received_at_ns;
  ContractRef contract;
  bool from_history = false;  // as Quote's
};
struct OpenInterest {
  std::int32_t ms_of_day, open_interest, date;
  std::uint64_t received_at_ns;
  ContractRef contract;
};
struct Ohlcvc {
  std::int32_t ms_of_day;
  double open, high, low, close;
  std::uint64_t volume, count;
  std::int32_t date;
  std::uint64_t received_at_ns;
  ContractRef contract;
};
struct MarketValue {
  std::int32_t ms_of_day;
  double market_bid, market_ask, market_price;
  std::int32_t date;
  std::uint64_t received_at_ns;
  ContractRef contract;
};
// An index's market value is moved by a random offset before it is scaled: 0.01 to 0.05 up or
// down for price types 1 to 8, none from type 9 on, and never below one raw unit.
struct IndexMarketValue {
  std::int32_t ms_of_day;
  double market_price;
  std::int32_t date;
  std::uint64_t received_at_ns;
  ContractRef contract;
};

// Control events.
struct LoginSuccess {
  std::string permissions;
};
struct ContractAssigned {
  std::int32_t id;
  ContractRef contract;
};
struct ReqResponse {
  std::int32_t req_id;
  ReqResult result;
};
struct MarketOpen {};
struct MarketClose {};
struct ServerError {
  std::string message;
};
struct Disconnected {
  DisconnectReason reason;
};
struct Reconnecting {
  DisconnectReason reason;
  std::uint32_t attempt;  // from 1
  std::uint64_t delay_ms;
};
struct Reconnected {};
struct ReconnectsExhausted {
  DisconnectReason reason;
  std::uint32_t attempts;
};
struct ParseError {
  std::string message;
};
struct UnknownFrame {
  std::uint8_t code;
  std::vector<std::uint8_t> payload;
};
struct Connected {};
struct Ping {
  std::vector<std::uint8_t> payload;
};
struct ReconnectedServer {};
struct Restart {};
// The recorder's own reports (recorder_tap.hpp), delivered by the dispatcher after a pass: its queue
// was full and the dispatcher waited for it (`waits` so far), or an event has waited longer than
// the flush to be written; or a write failed and the recording ended.
struct RecordingBehind {
  std::uint64_t waits;
  // How long, at least, the oldest event not yet written had waited (0: not past the flush).
  std::uint64_t unwritten_ms;
};
struct RecordingError {
  std::string message;
};

}  // namespace events

using StreamEvent =
    std::variant<events::Empty, events::Quote, events::Trade, events::OpenInterest, events::Ohlcvc,
                 events::MarketValue, events::IndexMarketValue, events::LoginSuccess,
                 events::ContractAssigned, events::ReqResponse, events::MarketOpen,
                 events::MarketClose, events::ServerError, events::Disconnected,
                 events::Reconnecting, events::Reconnected, events::ReconnectsExhausted,
                 events::ParseError, events::UnknownFrame, events::Connected, events::Ping,
                 events::ReconnectedServer, events::Restart,
                 events::RecordingBehind, events::RecordingError>;

// Index of the first control alternative; alternatives 1 to 6 are the data events.
inline constexpr std::size_t kFirstControlEvent = 7;

inline bool is_empty(const StreamEvent& e) { return e.index() == 0; }
inline bool is_data_event(const StreamEvent& e) {
  return e.index() >= 1 && e.index() < kFirstControlEvent;
}

// The event's class name as the Python surface shows it ("Quote", "ReconnectsExhausted", ...;
// "Empty" for Empty).
std::string_view event_class_name(const StreamEvent& e);
// The contract of a data event or ContractAssigned, else null.
const ContractRef* event_contract(const StreamEvent& e);

}  // namespace velqor::strelq
