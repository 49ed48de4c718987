// The twenty-three kinds of typed rows a historical response decodes into.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/util/name_table.hpp"

namespace velqor::decode {

// The values run from 0 without gaps because they serve as indexes into kTickClassNames,
// kKindSpecs and the alternatives of AnyRows: Iv is 10, and so is the place of "IvTick". A new
// kind goes to the same position in each table.
enum class TickKind : std::uint8_t {
  Trade,
  Quote,
  TradeQuote,
  Ohlc,
  Eod,
  OpenInterest,
  MarketValue,
  Price,
  IndexPriceAtTime,
  InterestRate,
  Iv,
  CalendarDay,
  OptionContract,
  GreeksAll,
  GreeksEod,
  GreeksFirstOrder,
  GreeksSecondOrder,
  GreeksThirdOrder,
  TradeGreeksAll,
  TradeGreeksFirstOrder,
  TradeGreeksSecondOrder,
  TradeGreeksThirdOrder,
  TradeGreeksImpliedVolatility,
};
// Kept by hand, and sizes both the name array and kKindSpecs; too small a count rejects the extra
// initializers at compile time.
inline constexpr std::size_t kTickKindCount = 23;

// The Python class name of the kind's rows ("TradeTick", "CalendarDay", ...).
inline constexpr std::array<std::string_view, kTickKindCount> kTickClassNames = {
    "TradeTick",
    "QuoteTick",
    "TradeQuoteTick",
    "OhlcTick",
    "EodTick",
    "OpenInterestTick",
    "MarketValueTick",
    "PriceTick",
    "IndexPriceAtTimeTick",
    "InterestRateTick",
    "IvTick",
    "CalendarDay",
    "OptionContract",
    "GreeksAllTick",
    "GreeksEodTick",
    "GreeksFirstOrderTick",
    "GreeksSecondOrderTick",
    "GreeksThirdOrderTick",
    "TradeGreeksAllTick",
    "TradeGreeksFirstOrderTick",
    "TradeGreeksSecondOrderTick",
    "TradeGreeksThirdOrderTick",
    "TradeGreeksImpliedVolatilityTick"};

// Must stay constexpr: the static_assert in tick_rows.hpp compares this name with each kind's row
// type.
constexpr std::string_view tick_class_name(TickKind k) {
  return table_name(kTickClassNames, k, "UnknownTick");
}

}  // namespace velqor::decode
