// What a subscribe or unsubscribe names, the table of what the feed publishes per security type,
// and the request payloads: per contract (request id, contract record) and full stream (request
// id, security type).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error/error.hpp"
#include "core/strelq/contract.hpp"

namespace velqor::strelq {

enum class SubscriptionKind : std::uint8_t {
  Quote = 0,
  Trade = 1,
  OpenInterest = 2,
  MarketValue = 3
};
enum class FullStreamKind : std::uint8_t { Trades = 0, OpenInterest = 1 };

// "Quote", "Trade", "OpenInterest", "MarketValue".
std::string_view kind_name(SubscriptionKind k);
// "Trades", "OpenInterest".
std::string_view full_kind_name(FullStreamKind k);
// The list kind a full stream is kept under: Trades as Trade, OpenInterest as OpenInterest.
SubscriptionKind list_kind(FullStreamKind k);

struct Subscription {
  struct PerContract {
    SubscriptionKind kind;
    ContractRef contract;
  };
  struct FullStream {
    FullStreamKind kind;
    SecType sec_type;
  };
  std::variant<PerContract, FullStream> scope;

  static Subscription per_contract(SubscriptionKind kind, Contract contract);
  static Subscription per_contract(SubscriptionKind kind, ContractRef contract) {
    return {PerContract{kind, std::move(contract)}};
  }
  static Subscription full(FullStreamKind kind, SecType sec_type) {
    return {FullStream{kind, sec_type}};
  }
  // (Quote, Contract { ... }) or (Trades, Stock): the form error lists show.
  std::string debug() const;

  friend bool operator==(const Subscription& a, const Subscription& b);
};

// A session's subscriptions as a caller would pass them to subscribe, each list in the order
// its entries were made.
struct SubscriptionLists {
  std::vector<Subscription> per_contract, full;
  bool empty() const { return per_contract.empty() && full.empty(); }
};

// Message codes: the data code of the kind to subscribe (25 for market values), kind + 51 to
// unsubscribe, in both scopes.
std::uint8_t subscribe_code(SubscriptionKind k);
std::uint8_t unsubscribe_code(SubscriptionKind k);

// Whether the feed publishes this per-contract stream; a refusal is the Config error on
// "Subscription::contract" naming what the type does publish.
Status check_published(SubscriptionKind kind, SecType sec_type);
// Unknown types are refused for both directions; other refusals only when subscribing.
Status check_full_stream(FullStreamKind kind, SecType sec_type, bool unsubscribe);
// Empty: MissingField "contract.symbol"; longer than 16 bytes: InvalidValue.
Status check_symbol(const Contract& c);

// A request id: the previous counter value, 31 bits.
inline std::uint32_t request_id_from_counter(std::uint64_t previous) {
  return static_cast<std::uint32_t>(previous & 0x7fffffffu);
}

// Request id (big-endian) then the contract record; the symbol checks above come first.
Result<std::vector<std::uint8_t>> subscription_payload(std::uint32_t request_id, const Contract& c);
std::array<std::uint8_t, 5> full_stream_payload(std::uint32_t request_id, SecType sec_type);

}  // namespace velqor::strelq
