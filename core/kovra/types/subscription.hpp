// What a subscribe or unsubscribe of the real-time feed names: one stream of one contract, or a
// full stream of every contract of a security type. A plain value; copies share the contract's
// symbol text.
#pragma once

#include <cstdint>
#include <variant>

#include "core/kovra/types/contract.hpp"

namespace velqor::types {

enum class SubscriptionKind : std::uint8_t {
  Quote = 0,
  Trade = 1,
  OpenInterest = 2,
  MarketValue = 3
};
enum class FullStreamKind : std::uint8_t { Trades = 0, OpenInterest = 1 };

struct Subscription {
  struct PerContract {
    SubscriptionKind kind;
    Contract contract;
  };
  struct FullStream {
    FullStreamKind kind;
    SecType sec_type;
  };
  std::variant<PerContract, FullStream> scope;
};

}  // namespace velqor::types
