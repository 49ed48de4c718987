// The rows from which the Python event classes and the Arrow schema of streamed batches are
// generated: the twenty-seven classes in registration order with their attributes, and the
// thirty-two batch columns with the event kinds that fill them. Each attribute and column reads
// its value from a StreamEvent through its row, so no class or column is written out by hand.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <variant>

#include "core/strelq/events.hpp"

namespace velqor::strelq {

// One attribute or cell value; monostate is None / null.
using AttrValue = std::variant<std::monostate, std::int64_t, std::uint64_t, double,
                               std::string_view, std::span<const std::uint8_t>, const Contract*>;

// Tells how an attribute is to be presented, not which AttrValue alternative holds it: to_attr
// widens I32, U8 and Bool fields to int64_t, while unsigned 64-bit fields stay uint64_t whatever
// the tag says. Code that reads a value has to look at the alternative as well as at the tag.
enum class AttrType : std::uint8_t { I32, I64, U64, U8, F64, Str, Bytes, Contract, Bool, Error };

// A row pairs a name with a plain function pointer, so a table can be a constexpr array and one
// loop can serve any class. get is null throughout the ContractRef and HistoryFailed tables and
// must not be called for them. What it returns may point into the event it was given.
struct EventAttribute {
  std::string_view name;
  AttrType type;
  bool in_repr;  // shown by __repr__, in attribute order
  bool quoted;   // a text shown between double quotes in __repr__
  AttrValue (*get)(const StreamEvent&);
};

// Ties a Python class to an alternative of StreamEvent. events.cpp inverts these rows into an
// array indexed by alternative, so two rows must not name the same one: the later would replace
// the earlier.
struct EventClassRow {
  std::string_view name;  // Python class name
  std::string_view kind;  // value of the `kind` property; empty for ContractRef
  // The StreamEvent alternative this class converts from; nullopt for ContractRef, the
  // never-produced UnknownControl and HistoryFailed (which the Python layer alone makes).
  std::optional<std::size_t> alternative;
  // Views one of the static attribute arrays, so the row owns nothing. It is empty for classes
  // that carry no fields, such as Connected and MarketOpen.
  std::span<const EventAttribute> attributes;
};

// Has no entry for bytes, contracts or booleans: a batch spreads the contract over the symbol,
// sec_type, expiration, strike and right columns and leaves out from_history.
enum class ArrowType : std::uint8_t { Utf8, Int32, Int64, UInt64, Float64 };

// One column over the six data kinds. A column whose kinds mask leaves out a kind has to be
// nullable, since its getter gives monostate for an event of that kind; bid, for example, is null
// in a Trade row. The reverse does not hold: expiration, strike and right cover all six kinds and
// are nullable too.
struct BatchColumn {
  std::string_view name;
  ArrowType type;
  bool nullable;
  std::uint8_t kinds;  // bit i: filled by data alternative i + 1 (Quote .. IndexMarketValue)
  // Has the same signature as EventAttribute::get, so the member template serves both tables;
  // first_of, the contract getters and event_kind_text cover the columns that member cannot.
  AttrValue (*get)(const StreamEvent&);
};

namespace detail {

// Declared without a body, so a getter instantiated with something that is not a pointer to member
// fails to compile.
template <class M>
struct member_of;
// Splits a pointer to member into its class and field type: for &Quote::bid, C is Quote and T is
// double. The getters take the class from here, so a row names only the field, and the event
// alternative to look for follows from it.
template <class C, class T>
struct member_of<T C::*> {
  using cls = C;
  using type = T;
};

// Maps a field to the AttrValue alternative that can hold it, choosing the branch at compile time
// from the field's type. Text, bytes and contracts are handed on as views or raw pointers, with no
// copy and no share in ownership, so the result must be used while the event is still alive and
// unchanged.
template <class T>
constexpr AttrValue to_attr(const T& v) {
  if constexpr (std::is_same_v<T, double>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    // AttrValue has no bool alternative, so true becomes 1 and false 0; only the Bool tag of the
    // row tells it from a number.
    return static_cast<std::int64_t>(v ? 1 : 0);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return std::string_view(v);
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    return std::span<const std::uint8_t>(v);
  } else if constexpr (std::is_same_v<T, ContractRef>) {
    return static_cast<const Contract*>(v.get());
  } else if constexpr (std::is_enum_v<T>) {
    return static_cast<std::int64_t>(v);
  } else if constexpr (std::is_unsigned_v<T> && sizeof(T) == 8) {
    // Kept unsigned, since a cast to int64_t would turn values from 2^63 up into negative numbers.
    return v;
  } else {
    // Takes the narrower integers, such as the int32_t fields and the one-byte code of
    // UnknownFrame, which int64_t holds without loss.
    return static_cast<std::int64_t>(v);
  }
}

// The value of member M of the event, or null when the event is of another alternative.
template <auto M>
AttrValue member(const StreamEvent& e) {
  using C = typename member_of<decltype(M)>::cls;
  // Looks the alternative up by type, which compiles only while C occurs once in StreamEvent. A
  // mismatch gives a null pointer here, where std::get would throw.
  const C* p = std::get_if<C>(&e);
  if (!p) return std::monostate{};
  return to_attr(p->*M);
}

// A 32-bit count shown capped at 2^31 - 1.
template <auto M>
AttrValue capped(const StreamEvent& e) {
  using C = typename member_of<decltype(M)>::cls;
  const C* p = std::get_if<C>(&e);
  if (!p) return std::monostate{};
  // attempt and attempts are uint32_t but their rows are tagged I32, so a count of 3,000,000,000
  // is shown as 2,147,483,647 instead of overflowing a signed 32-bit value; counts below the cap
  // pass unchanged.
  return static_cast<std::int64_t>(std::min<std::uint32_t>(p->*M, 2'147'483'647u));
}

// Gives the name of a disconnect reason where member gives its number. The event stores the reason
// once and both rows read that same field, so number and name cannot disagree.
template <auto M>
AttrValue reason_name_of(const StreamEvent& e) {
  using C = typename member_of<decltype(M)>::cls;
  const C* p = std::get_if<C>(&e);
  if (!p) return std::monostate{};
  return reason_name(p->*M);
}

// Defined in events.cpp, which includes contract_columns.hpp so that this header need not. The
// tables below can still be constexpr, because the address of a function is a constant even where
// only its declaration is visible. The five contract getters give null when the event has no
// contract.
AttrValue contract_symbol(const StreamEvent& e);
AttrValue contract_sec_type(const StreamEvent& e);
AttrValue contract_expiration(const StreamEvent& e);
AttrValue contract_strike(const StreamEvent& e);
AttrValue contract_right(const StreamEvent& e);
AttrValue event_kind_text(const StreamEvent& e);

using namespace events;
constexpr AttrType I32 = AttrType::I32, I64 = AttrType::I64, U64 = AttrType::U64, U8 = AttrType::U8,
                   F64 = AttrType::F64, STR = AttrType::Str, BYTES = AttrType::Bytes,
                   CONTRACT = AttrType::Contract, BOOL = AttrType::Bool;

// clang-format off
inline constexpr EventAttribute kQuoteAttrs[] = {
    {"ms_of_day", I32, true, false, member<&Quote::ms_of_day>},
    {"bid_size", I32, true, false, member<&Quote::bid_size>},
    {"bid_exchange", I32, true, false, member<&Quote::bid_exchange>},
    {"bid", F64, true, false, member<&Quote::bid>},
    {"bid_condition", I32, true, false, member<&Quote::bid_condition>},
    {"ask_size", I32, true, false, member<&Quote::ask_size>},
    {"ask_exchange", I32, false, false, member<&Quote::ask_exchange>},
    {"ask", F64, false, false, member<&Quote::ask>},
    {"ask_condition", I32, false, false, member<&Quote::ask_condition>},
    {"date", I32, false, false, member<&Quote::date>},
    {"received_at_ns", U64, false, false, member<&Quote::received_at_ns>},
    {"contract", CONTRACT, false, false, member<&Quote::contract>},
    {"from_history", BOOL, false, false, member<&Quote::from_history>},
};
inline constexpr EventAttribute kTradeAttrs[] = {
    {"ms_of_day", I32, true, false, member<&Trade::ms_of_day>},
    {"sequence", I32, true, false, member<&Trade::sequence>},
    {"condition", I32, true, false, member<&Trade::condition>},
    {"size", I32, true, false, member<&Trade::size>},
    {"exchange", I32, true, false, member<&Trade::exchange>},
    {"price", F64, true, false, member<&Trade::price>},
    {"date", I32, false, false, member<&Trade::date>},
    {"received_at_ns", U64, false, false, member<&Trade::received_at_ns>},
    {"contract", CONTRACT, false, false, member<&Trade::contract>},
    {"from_history", BOOL, false, false, member<&Trade::from_history>},
};
// Shows date in the repr, unlike the quote and trade tables, and has no from_history, since only
// Quote and Trade carry that field.
inline constexpr EventAttribute kOpenInterestAttrs[] = {
    {"ms_of_day", I32, true, false, member<&OpenInterest::ms_of_day>},
    {"open_interest", I32, true, false, member<&OpenInterest::open_interest>},
    {"date", I32, true, false, member<&OpenInterest::date>},
    {"received_at_ns", U64, false, false, member<&OpenInterest::received_at_ns>},
    {"contract", CONTRACT, false, false, member<&OpenInterest::contract>},
};
// volume and count are uint64_t in the event, so to_attr passes them on unsigned although the tag
// says I64.
inline constexpr EventAttribute kOhlcvcAttrs[] = {
    {"ms_of_day", I32, true, false, member<&Ohlcvc::ms_of_day>},
    {"open", F64, true, false, member<&Ohlcvc::open>},
    {"high", F64, true, false, member<&Ohlcvc::high>},
    {"low", F64, true, false, member<&Ohlcvc::low>},
    {"close", F64, true, false, member<&Ohlcvc::close>},
    {"volume", I64, true, false, member<&Ohlcvc::volume>},
    {"count", I64, false, false, member<&Ohlcvc::count>},
    {"date", I32, false, false, member<&Ohlcvc::date>},
    {"received_at_ns", U64, false, false, member<&Ohlcvc::received_at_ns>},
    {"contract", CONTRACT, false, false, member<&Ohlcvc::contract>},
};
inline constexpr EventAttribute kMarketValueAttrs[] = {
    {"ms_of_day", I32, true, false, member<&MarketValue::ms_of_day>},
    {"market_bid", F64, true, false, member<&MarketValue::market_bid>},
    {"market_ask", F64, true, false, member<&MarketValue::market_ask>},
    {"market_price", F64, true, false, member<&MarketValue::market_price>},
    {"date", I32, true, false, member<&MarketValue::date>},
    {"received_at_ns", U64, false, false, member<&MarketValue::received_at_ns>},
    {"contract", CONTRACT, false, false, member<&MarketValue::contract>},
};
// An index event has no market_bid or market_ask, so in a batch those two columns are null for it,
// and market_price is the one price column it shares with MarketValue.
inline constexpr EventAttribute kIndexMarketValueAttrs[] = {
    {"ms_of_day", I32, true, false, member<&IndexMarketValue::ms_of_day>},
    {"market_price", F64, true, false, member<&IndexMarketValue::market_price>},
    {"date", I32, true, false, member<&IndexMarketValue::date>},
    {"received_at_ns", U64, false, false, member<&IndexMarketValue::received_at_ns>},
    {"contract", CONTRACT, false, false, member<&IndexMarketValue::contract>},
};
// A control event that carries a contract, so event_contract finds one here too; it is still not a
// data event, and no kinds mask has a bit for it.
inline constexpr EventAttribute kContractAssignedAttrs[] = {
    {"id", I32, true, false, member<&ContractAssigned::id>},
    {"contract", CONTRACT, false, false, member<&ContractAssigned::contract>},
};
inline constexpr EventAttribute kLoginSuccessAttrs[] = {
    {"permissions", STR, true, true, member<&LoginSuccess::permissions>},
};
inline constexpr EventAttribute kReqResponseAttrs[] = {
    {"req_id", I32, true, false, member<&ReqResponse::req_id>},
    {"result", I32, true, false, member<&ReqResponse::result>},
};
inline constexpr EventAttribute kServerErrorAttrs[] = {
    {"message", STR, true, true, member<&ServerError::message>},
};
inline constexpr EventAttribute kDisconnectedAttrs[] = {
    {"reason", I32, true, false, member<&Disconnected::reason>},
    {"reason_name", STR, false, false, reason_name_of<&Disconnected::reason>},
};
inline constexpr EventAttribute kReconnectingAttrs[] = {
    {"reason", I32, true, false, member<&Reconnecting::reason>},
    {"attempt", I32, true, false, capped<&Reconnecting::attempt>},
    {"delay_ms", U64, true, false, member<&Reconnecting::delay_ms>},
    {"reason_name", STR, false, false, reason_name_of<&Reconnecting::reason>},
};
inline constexpr EventAttribute kReconnectsExhaustedAttrs[] = {
    {"reason", I32, true, false, member<&ReconnectsExhausted::reason>},
    {"attempts", I32, true, false, capped<&ReconnectsExhausted::attempts>},
    {"reason_name", STR, false, false, reason_name_of<&ReconnectsExhausted::reason>},
};
inline constexpr EventAttribute kParseErrorAttrs[] = {
    {"message", STR, true, true, member<&ParseError::message>},
};
// The payload is a view of the event's own bytes, and it stays out of the repr, which shows just
// the code.
inline constexpr EventAttribute kUnknownFrameAttrs[] = {
    {"code", U8, true, false, member<&UnknownFrame::code>},
    {"payload", BYTES, false, false, member<&UnknownFrame::payload>},
};
inline constexpr EventAttribute kRecordingBehindAttrs[] = {
    {"waits", U64, true, false, member<&RecordingBehind::waits>},
    {"unwritten_ms", U64, true, false, member<&RecordingBehind::unwritten_ms>},
};
inline constexpr EventAttribute kRecordingErrorAttrs[] = {
    {"message", STR, true, true, member<&RecordingError::message>},
};
inline constexpr EventAttribute kPingAttrs[] = {
    {"payload", BYTES, false, false, member<&Ping::payload>},
};
// ContractRef: read from a Contract, not an event; the Python layer fills these itself.
inline constexpr EventAttribute kContractRefAttrs[] = {
    {"symbol", STR, true, true, nullptr},
    {"sec_type", STR, true, true, nullptr},
    {"expiration", I32, true, false, nullptr},
    {"right", STR, true, true, nullptr},
    {"strike", F64, true, false, nullptr},
    {"strike_thousandths", I32, true, false, nullptr},
};
// HistoryFailed: made by the Python layer from a failed history pull of a subscription that
// starts in the past (DESIGN.md "History to the live edge"), not from the feed; `error` is the
// library's exception, and date, start_ms and end_ms the window that could not be pulled.
inline constexpr EventAttribute kHistoryFailedAttrs[] = {
    {"contract", CONTRACT, false, false, nullptr},
    {"error", AttrType::Error, true, false, nullptr},
    {"date", I32, true, false, nullptr},
    {"start_ms", I32, true, false, nullptr},
    {"end_ms", I32, true, false, nullptr},
};
// clang-format on

template <class E>
constexpr std::size_t alt() {
  // Finds the position of E in StreamEvent at compile time by comparing it with each alternative:
  // alt<events::Trade>() is 2 and alt<events::Connected>() is 19. The class rows therefore follow
  // the variant if alternatives are added or moved. The kinds masks and kDataKinds do not follow
  // and depend on positions 1 to 6.
  return []<std::size_t... I>(std::index_sequence<I...>) {
    // Stays 0, the index of Empty, when E is not an alternative; no error is raised for it.
    std::size_t r = 0;
    ((std::is_same_v<E, std::variant_alternative_t<I, StreamEvent>> ? (r = I) : 0), ...);
    return r;
  }(std::make_index_sequence<std::variant_size_v<StreamEvent>>{});
}

}  // namespace detail

// Registration order of the Python classes.
inline constexpr std::array<EventClassRow, 27> kEventClasses = {{
    {"ContractRef", "", std::nullopt, detail::kContractRefAttrs},
    {"Connected", "connected", detail::alt<events::Connected>(), {}},
    {"ContractAssigned", "contract_assigned", detail::alt<events::ContractAssigned>(),
     detail::kContractAssignedAttrs},
    {"Disconnected", "disconnected", detail::alt<events::Disconnected>(),
     detail::kDisconnectedAttrs},
    {"HistoryFailed", "history_failed", std::nullopt, detail::kHistoryFailedAttrs},
    {"IndexMarketValue", "index_market_value", detail::alt<events::IndexMarketValue>(),
     detail::kIndexMarketValueAttrs},
    {"LoginSuccess", "login_success", detail::alt<events::LoginSuccess>(),
     detail::kLoginSuccessAttrs},
    {"MarketClose", "market_close", detail::alt<events::MarketClose>(), {}},
    {"MarketOpen", "market_open", detail::alt<events::MarketOpen>(), {}},
    {"MarketValue", "market_value", detail::alt<events::MarketValue>(), detail::kMarketValueAttrs},
    {"Ohlcvc", "ohlcvc", detail::alt<events::Ohlcvc>(), detail::kOhlcvcAttrs},
    {"OpenInterest", "open_interest", detail::alt<events::OpenInterest>(),
     detail::kOpenInterestAttrs},
    {"ParseError", "parse_error", detail::alt<events::ParseError>(), detail::kParseErrorAttrs},
    {"Ping", "ping", detail::alt<events::Ping>(), detail::kPingAttrs},
    {"Quote", "quote", detail::alt<events::Quote>(), detail::kQuoteAttrs},
    {"Reconnected", "reconnected", detail::alt<events::Reconnected>(), {}},
    {"ReconnectedServer", "reconnected_server", detail::alt<events::ReconnectedServer>(), {}},
    {"Reconnecting", "reconnecting", detail::alt<events::Reconnecting>(),
     detail::kReconnectingAttrs},
    {"ReconnectsExhausted", "reconnects_exhausted", detail::alt<events::ReconnectsExhausted>(),
     detail::kReconnectsExhaustedAttrs},
    {"RecordingBehind", "recording_behind", detail::alt<events::RecordingBehind>(),
     detail::kRecordingBehindAttrs},
    {"RecordingError", "recording_error", detail::alt<events::RecordingError>(),
     detail::kRecordingErrorAttrs},
    {"ReqResponse", "req_response", detail::alt<events::ReqResponse>(), detail::kReqResponseAttrs},
    {"Restart", "restart", detail::alt<events::Restart>(), {}},
    {"ServerError", "server_error", detail::alt<events::ServerError>(), detail::kServerErrorAttrs},
    {"Trade", "trade", detail::alt<events::Trade>(), detail::kTradeAttrs},
    {"UnknownControl", "unknown_control", std::nullopt, {}},
    {"UnknownFrame", "unknown_frame", detail::alt<events::UnknownFrame>(),
     detail::kUnknownFrameAttrs},
}};

// The row of the class an event converts to; null for Empty.
const EventClassRow* event_class_of(const StreamEvent& e);

namespace detail {
// Bit i stands for alternative i + 1, so an event is matched by kinds >> (index - 1) & 1: a Trade
// has index 2 and matches bit 1. ALL is the six bits together, 1 + 2 + 4 + 8 + 16 + 32 = 63, and
// market_price takes 16 | 32 = 48. A uint8_t leaves room for two more data kinds.
inline constexpr std::uint8_t Q = 1 << 0, TR = 1 << 1, OI = 1 << 2, OH = 1 << 3, MV = 1 << 4,
                              IMV = 1 << 5, ALL = 0x3F;
constexpr ArrowType UTF8 = ArrowType::Utf8, INT32 = ArrowType::Int32, INT64 = ArrowType::Int64,
                    UINT64 = ArrowType::UInt64, FLOAT64 = ArrowType::Float64;

// A field present under the same name in several data events.
template <auto... M>
AttrValue first_of(const StreamEvent& e) {
  // Starts as monostate, the first alternative of AttrValue, which lets the first getter run and
  // is also the answer when no member fits. For a Trade and the ms_of_day column, the Quote getter
  // gives monostate, the Trade getter gives the number, and the rest are skipped. With one member
  // per event type at most one can match, so the order of M does not affect the result.
  AttrValue v;
  ((std::holds_alternative<std::monostate>(v) ? (v = member<M>(e), 0) : 0), ...);
  return v;
}
}  // namespace detail

// clang-format off
inline constexpr std::array<BatchColumn, 32> kBatchColumns = {{
    {"event_type", detail::UTF8, false, detail::ALL, detail::event_kind_text},
    {"symbol", detail::UTF8, false, detail::ALL, detail::contract_symbol},
    {"sec_type", detail::INT32, false, detail::ALL, detail::contract_sec_type},
    {"expiration", detail::INT32, true, detail::ALL, detail::contract_expiration},
    {"strike", detail::FLOAT64, true, detail::ALL, detail::contract_strike},
    {"right", detail::UTF8, true, detail::ALL, detail::contract_right},
    {"ms_of_day", detail::INT32, false, detail::ALL,
     detail::first_of<&events::Quote::ms_of_day, &events::Trade::ms_of_day,
                      &events::OpenInterest::ms_of_day, &events::Ohlcvc::ms_of_day,
                      &events::MarketValue::ms_of_day, &events::IndexMarketValue::ms_of_day>},
    {"date", detail::INT32, false, detail::ALL,
     detail::first_of<&events::Quote::date, &events::Trade::date, &events::OpenInterest::date,
                      &events::Ohlcvc::date, &events::MarketValue::date,
                      &events::IndexMarketValue::date>},
    {"received_at_ns", detail::UINT64, false, detail::ALL,
     detail::first_of<&events::Quote::received_at_ns, &events::Trade::received_at_ns,
                      &events::OpenInterest::received_at_ns, &events::Ohlcvc::received_at_ns,
                      &events::MarketValue::received_at_ns,
                      &events::IndexMarketValue::received_at_ns>},
    {"bid", detail::FLOAT64, true, detail::Q, detail::member<&events::Quote::bid>},
    {"bid_size", detail::INT32, true, detail::Q, detail::member<&events::Quote::bid_size>},
    {"bid_exchange", detail::INT32, true, detail::Q, detail::member<&events::Quote::bid_exchange>},
    {"bid_condition", detail::INT32, true, detail::Q, detail::member<&events::Quote::bid_condition>},
    {"ask", detail::FLOAT64, true, detail::Q, detail::member<&events::Quote::ask>},
    {"ask_size", detail::INT32, true, detail::Q, detail::member<&events::Quote::ask_size>},
    {"ask_exchange", detail::INT32, true, detail::Q, detail::member<&events::Quote::ask_exchange>},
    {"ask_condition", detail::INT32, true, detail::Q, detail::member<&events::Quote::ask_condition>},
    {"price", detail::FLOAT64, true, detail::TR, detail::member<&events::Trade::price>},
    {"size", detail::INT32, true, detail::TR, detail::member<&events::Trade::size>},
    {"exchange", detail::INT32, true, detail::TR, detail::member<&events::Trade::exchange>},
    {"sequence", detail::INT32, true, detail::TR, detail::member<&events::Trade::sequence>},
    {"condition", detail::INT32, true, detail::TR, detail::member<&events::Trade::condition>},
    {"open_interest", detail::INT32, true, detail::OI,
     detail::member<&events::OpenInterest::open_interest>},
    {"open", detail::FLOAT64, true, detail::OH, detail::member<&events::Ohlcvc::open>},
    {"high", detail::FLOAT64, true, detail::OH, detail::member<&events::Ohlcvc::high>},
    {"low", detail::FLOAT64, true, detail::OH, detail::member<&events::Ohlcvc::low>},
    {"close", detail::FLOAT64, true, detail::OH, detail::member<&events::Ohlcvc::close>},
    {"volume", detail::INT64, true, detail::OH, detail::member<&events::Ohlcvc::volume>},
    {"count", detail::INT64, true, detail::OH, detail::member<&events::Ohlcvc::count>},
    {"market_bid", detail::FLOAT64, true, detail::MV, detail::member<&events::MarketValue::market_bid>},
    {"market_ask", detail::FLOAT64, true, detail::MV, detail::member<&events::MarketValue::market_ask>},
    {"market_price", detail::FLOAT64, true, detail::MV | detail::IMV,
     detail::first_of<&events::MarketValue::market_price, &events::IndexMarketValue::market_price>},
}};
// clang-format on

}  // namespace velqor::strelq
