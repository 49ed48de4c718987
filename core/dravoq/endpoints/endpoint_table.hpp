// THE endpoint table: the sixty methods of the historical service, in the order the service
// declares them. Everything that differs between endpoints is a column here.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "core/dravoq/endpoints/endpoint.hpp"
#include "core/dravoq/endpoints/layouts.hpp"

namespace velqor::endpoints {

namespace families {
using P = Param;
using N = Normaliser;
constexpr ParamUse R(P p, N n = N::None) { return {p, Presence::Required, n}; }
constexpr ParamUse D(P p, N n = N::None) { return {p, Presence::Defaulted, n}; }
constexpr ParamUse O(P p, N n = N::None) { return {p, Presence::Optional, n}; }
inline constexpr N Dt = N::DateText;

inline constexpr ParamUse kStockSnapshot[] = {R(P::Symbols), D(P::Venue), O(P::MinTime)};
inline constexpr ParamUse kHistoryEod[] = {R(P::Symbol), R(P::StartDate, Dt), R(P::EndDate, Dt)};
inline constexpr ParamUse kStockHistoryOhlc[] = {
    R(P::Symbol),  O(P::Date, Dt), D(P::Interval),      D(P::StartTime),
    D(P::EndTime), D(P::Venue),    O(P::StartDate, Dt), O(P::EndDate, Dt)};
inline constexpr ParamUse kStockHistoryTrade[] = {
    R(P::Symbol), O(P::Date, Dt),      D(P::StartTime),  D(P::EndTime),
    D(P::Venue),  O(P::StartDate, Dt), O(P::EndDate, Dt)};
inline constexpr ParamUse kStockHistoryTradeQuote[] = {
    R(P::Symbol),    O(P::Date, Dt), D(P::StartTime),     D(P::EndTime),
    D(P::Exclusive), D(P::Venue),    O(P::StartDate, Dt), O(P::EndDate, Dt)};
inline constexpr ParamUse kStockAtTime[] = {R(P::Symbol), R(P::StartDate, Dt), R(P::EndDate, Dt),
                                            R(P::TimeOfDay, N::TimeOfDay), D(P::Venue)};
inline constexpr ParamUse kOptionListContracts[] = {R(P::RequestType), R(P::Date, Dt),
                                                    O(P::Symbol, N::SymbolList), O(P::MaxDte)};
inline constexpr ParamUse kOptionListDates[] = {R(P::RequestType), R(P::Symbol),
                                                R(P::Expiration, Dt), D(P::Strike, N::Strike),
                                                D(P::Right, N::Right)};
#define VELQOR_CONTRACT \
  R(P::Symbol), R(P::Expiration, Dt), D(P::Strike, N::Strike), D(P::Right, N::Right)
#define VELQOR_CONTRACT_RANGE                                                 \
  R(P::Symbol), R(P::Expiration, Dt), R(P::StartDate, Dt), R(P::EndDate, Dt), \
      D(P::Strike, N::Strike), D(P::Right, N::Right)
inline constexpr ParamUse kOptionSnapshot[] = {VELQOR_CONTRACT, O(P::MaxDte), O(P::StrikeRange),
                                               O(P::MinTime)};
inline constexpr ParamUse kOptionSnapshotTrade[] = {VELQOR_CONTRACT, O(P::StrikeRange),
                                                    O(P::MinTime)};
inline constexpr ParamUse kOptionSnapshotGreeks[] = {
    VELQOR_CONTRACT,  O(P::AnnualDividend), D(P::RateType), O(P::RateValue),
    O(P::StockPrice), D(P::Version),        O(P::MaxDte),   O(P::StrikeRange),
    O(P::MinTime),    D(P::UseMarketValue)};
inline constexpr ParamUse kOptionHistoryEod[] = {VELQOR_CONTRACT_RANGE, O(P::MaxDte),
                                                 O(P::StrikeRange)};
inline constexpr ParamUse kOptionHistoryOhlc[] = {
    VELQOR_CONTRACT, O(P::Date, Dt),    D(P::Interval),      D(P::StartTime),
    D(P::EndTime),   O(P::StrikeRange), O(P::StartDate, Dt), O(P::EndDate, Dt)};
inline constexpr ParamUse kOptionHistoryTrade[] = {
    VELQOR_CONTRACT, O(P::Date, Dt),    D(P::StartTime),     D(P::EndTime),
    O(P::MaxDte),    O(P::StrikeRange), O(P::StartDate, Dt), O(P::EndDate, Dt)};
inline constexpr ParamUse kOptionHistoryQuote[] = {
    VELQOR_CONTRACT, O(P::Date, Dt),    D(P::Interval),      D(P::StartTime),  D(P::EndTime),
    O(P::MaxDte),    O(P::StrikeRange), O(P::StartDate, Dt), O(P::EndDate, Dt)};
inline constexpr ParamUse kOptionHistoryTradeQuote[] = {
    VELQOR_CONTRACT, O(P::Date, Dt),    D(P::StartTime),     D(P::EndTime),    D(P::Exclusive),
    O(P::MaxDte),    O(P::StrikeRange), O(P::StartDate, Dt), O(P::EndDate, Dt)};
inline constexpr ParamUse kOptionHistoryOpenInterest[] = {VELQOR_CONTRACT,     O(P::Date, Dt),
                                                          O(P::MaxDte),        O(P::StrikeRange),
                                                          O(P::StartDate, Dt), O(P::EndDate, Dt)};
inline constexpr ParamUse kOptionHistoryGreeksEod[] = {
    VELQOR_CONTRACT_RANGE, O(P::AnnualDividend),   D(P::RateType), O(P::RateValue),
    D(P::Version),         D(P::UnderlyerUseNbbo), O(P::MaxDte),   O(P::StrikeRange)};
inline constexpr ParamUse kOptionHistoryGreeks[] = {
    VELQOR_CONTRACT, O(P::Date, Dt),       D(P::Interval),      D(P::StartTime),
    D(P::EndTime),   O(P::AnnualDividend), D(P::RateType),      O(P::RateValue),
    D(P::Version),   O(P::StrikeRange),    O(P::StartDate, Dt), O(P::EndDate, Dt)};
inline constexpr ParamUse kOptionHistoryTradeGreeks[] = {
    VELQOR_CONTRACT,      O(P::Date, Dt),    D(P::StartTime),     D(P::EndTime),
    O(P::AnnualDividend), D(P::RateType),    O(P::RateValue),     D(P::Version),
    O(P::MaxDte),         O(P::StrikeRange), O(P::StartDate, Dt), O(P::EndDate, Dt)};
inline constexpr ParamUse kOptionAtTime[] = {R(P::Symbol),
                                             R(P::Expiration, Dt),
                                             R(P::StartDate, Dt),
                                             R(P::EndDate, Dt),
                                             R(P::TimeOfDay, N::TimeOfDay),
                                             D(P::Strike, N::Strike),
                                             D(P::Right, N::Right),
                                             O(P::MaxDte),
                                             O(P::StrikeRange)};
#undef VELQOR_CONTRACT
#undef VELQOR_CONTRACT_RANGE
inline constexpr ParamUse kIndexSnapshot[] = {R(P::Symbols), O(P::MinTime)};
inline constexpr ParamUse kIndexHistoryOhlc[] = {R(P::Symbol),      R(P::StartDate, Dt),
                                                 R(P::EndDate, Dt), D(P::Interval),
                                                 D(P::StartTime),   D(P::EndTime)};
inline constexpr ParamUse kIndexHistoryPrice[] = {
    R(P::Symbol),  O(P::Date, Dt),      D(P::Interval),   D(P::StartTime),
    D(P::EndTime), O(P::StartDate, Dt), O(P::EndDate, Dt)};
inline constexpr ParamUse kIndexAtTimePrice[] = {R(P::Symbol), R(P::StartDate, Dt),
                                                 R(P::EndDate, Dt), R(P::TimeOfDay, N::TimeOfDay)};
inline constexpr ParamUse kCalendarOnDate[] = {R(P::Date, Dt)};
inline constexpr ParamUse kCalendarYear[] = {R(P::Year)};
inline constexpr ParamUse kStockListDates[] = {R(P::RequestType), R(P::Symbol, N::SymbolList)};
inline constexpr ParamUse kSymbolList[] = {R(P::Symbol, N::SymbolList)};
inline constexpr ParamUse kSingleSymbol[] = {R(P::Symbol, N::SingleSymbol)};
inline constexpr ParamUse kOptionListStrikes[] = {R(P::Symbol, N::SingleSymbol),
                                                  R(P::Expiration, Dt)};

constexpr std::span<const ParamUse> none() { return {}; }
}  // namespace families

namespace detail {
using decode::TickKind;
namespace L = layouts;
namespace F = families;
using O = Output;
using DC = DateCheck;
using SR = ShardRule;

inline constexpr EndpointRow kRows[] = {
    // name, layout, params, output, tick, text column, dates, shard, streamable, list
    {"stock_snapshot_ohlc", L::kStockSnapshot, F::kStockSnapshot, O::Ticks, TickKind::Ohlc},
    {"stock_snapshot_trade", L::kStockSnapshot, F::kStockSnapshot, O::Ticks, TickKind::Trade},
    {"stock_snapshot_quote", L::kStockSnapshot, F::kStockSnapshot, O::Ticks, TickKind::Quote},
    {"stock_snapshot_market_value", L::kStockSnapshot, F::kStockSnapshot, O::Ticks,
     TickKind::MarketValue},
    {"stock_history_eod",
     L::kHistoryEod,
     F::kHistoryEod,
     O::Ticks,
     TickKind::Eod,
     {},
     DC::StartAndEnd,
     SR::Never,
     true},
    {"stock_history_ohlc",
     L::kStockHistoryOhlc,
     F::kStockHistoryOhlc,
     O::Ticks,
     TickKind::Ohlc,
     {},
     DC::None,
     SR::History,
     true},
    {"stock_history_trade",
     L::kStockHistoryTrade,
     F::kStockHistoryTrade,
     O::Ticks,
     TickKind::Trade,
     {},
     DC::None,
     SR::History,
     true},
    {"stock_history_quote",
     L::kStockHistoryOhlc,
     F::kStockHistoryOhlc,
     O::Ticks,
     TickKind::Quote,
     {},
     DC::None,
     SR::History,
     true},
    {"stock_history_trade_quote",
     L::kStockHistoryTradeQuote,
     F::kStockHistoryTradeQuote,
     O::Ticks,
     TickKind::TradeQuote,
     {},
     DC::None,
     SR::History,
     true},
    {"stock_at_time_trade",
     L::kStockAtTime,
     F::kStockAtTime,
     O::Ticks,
     TickKind::Trade,
     {},
     DC::StartAndEnd,
     SR::History,
     true},
    {"stock_at_time_quote",
     L::kStockAtTime,
     F::kStockAtTime,
     O::Ticks,
     TickKind::Quote,
     {},
     DC::StartAndEnd,
     SR::History,
     true},
    {"option_list_contracts",
     L::kOptionListContracts,
     F::kOptionListContracts,
     O::Ticks,
     TickKind::OptionContract,
     {},
     DC::Date,
     SR::Never,
     true},
    {"option_snapshot_ohlc", L::kOptionSnapshot, F::kOptionSnapshot, O::Ticks, TickKind::Ohlc},
    {"option_snapshot_trade", L::kOptionSnapshotTrade, F::kOptionSnapshotTrade, O::Ticks,
     TickKind::Trade},
    {"option_snapshot_quote", L::kOptionSnapshot, F::kOptionSnapshot, O::Ticks, TickKind::Quote},
    {"option_snapshot_open_interest", L::kOptionSnapshot, F::kOptionSnapshot, O::Ticks,
     TickKind::OpenInterest},
    {"option_snapshot_market_value", L::kOptionSnapshot, F::kOptionSnapshot, O::Ticks,
     TickKind::MarketValue},
    {"option_snapshot_greeks_implied_volatility", L::kOptionSnapshotGreeks,
     F::kOptionSnapshotGreeks, O::Ticks, TickKind::Iv},
    {"option_snapshot_greeks_all", L::kOptionSnapshotGreeks, F::kOptionSnapshotGreeks, O::Ticks,
     TickKind::GreeksAll},
    {"option_snapshot_greeks_first_order", L::kOptionSnapshotGreeks, F::kOptionSnapshotGreeks,
     O::Ticks, TickKind::GreeksFirstOrder},
    {"option_snapshot_greeks_second_order", L::kOptionSnapshotGreeks, F::kOptionSnapshotGreeks,
     O::Ticks, TickKind::GreeksSecondOrder},
    {"option_snapshot_greeks_third_order", L::kOptionSnapshotGreeks, F::kOptionSnapshotGreeks,
     O::Ticks, TickKind::GreeksThirdOrder},
    {"option_history_eod",
     L::kOptionHistoryEod,
     F::kOptionHistoryEod,
     O::Ticks,
     TickKind::Eod,
     {},
     DC::StartAndEnd,
     SR::Never,
     true},
    {"option_history_ohlc",
     L::kOptionHistoryOhlc,
     F::kOptionHistoryOhlc,
     O::Ticks,
     TickKind::Ohlc,
     {},
     DC::None,
     SR::History,
     true},
    {"option_history_trade",
     L::kOptionHistoryTrade,
     F::kOptionHistoryTrade,
     O::Ticks,
     TickKind::Trade,
     {},
     DC::None,
     SR::History,
     true},
    {"option_history_quote",
     L::kOptionHistoryQuote,
     F::kOptionHistoryQuote,
     O::Ticks,
     TickKind::Quote,
     {},
     DC::None,
     SR::History,
     true},
    {"option_history_trade_quote",
     L::kOptionHistoryTradeQuote,
     F::kOptionHistoryTradeQuote,
     O::Ticks,
     TickKind::TradeQuote,
     {},
     DC::None,
     SR::History,
     true},
    {"option_history_open_interest",
     L::kOptionHistoryOpenInterest,
     F::kOptionHistoryOpenInterest,
     O::Ticks,
     TickKind::OpenInterest,
     {},
     DC::None,
     SR::Never,
     true},
    {"option_history_greeks_eod",
     L::kOptionHistoryGreeksEod,
     F::kOptionHistoryGreeksEod,
     O::Ticks,
     TickKind::GreeksEod,
     {},
     DC::StartAndEnd,
     SR::Never,
     true},
    {"option_history_greeks_all",
     L::kOptionHistoryGreeks,
     F::kOptionHistoryGreeks,
     O::Ticks,
     TickKind::GreeksAll,
     {},
     DC::None,
     SR::History,
     true},
    {"option_history_trade_greeks_all",
     L::kOptionHistoryTradeGreeks,
     F::kOptionHistoryTradeGreeks,
     O::Ticks,
     TickKind::TradeGreeksAll,
     {},
     DC::None,
     SR::History,
     true},
    {"option_history_greeks_first_order",
     L::kOptionHistoryGreeks,
     F::kOptionHistoryGreeks,
     O::Ticks,
     TickKind::GreeksFirstOrder,
     {},
     DC::None,
     SR::History,
     true},
    {"option_history_trade_greeks_first_order",
     L::kOptionHistoryTradeGreeks,
     F::kOptionHistoryTradeGreeks,
     O::Ticks,
     TickKind::TradeGreeksFirstOrder,
     {},
     DC::None,
     SR::History,
     true},
    {"option_history_greeks_second_order",
     L::kOptionHistoryGreeks,
     F::kOptionHistoryGreeks,
     O::Ticks,
     TickKind::GreeksSecondOrder,
     {},
     DC::None,
     SR::History,
     true},
    {"option_history_trade_greeks_second_order",
     L::kOptionHistoryTradeGreeks,
     F::kOptionHistoryTradeGreeks,
     O::Ticks,
     TickKind::TradeGreeksSecondOrder,
     {},
     DC::None,
     SR::History,
     true},
    {"option_history_greeks_third_order",
     L::kOptionHistoryGreeks,
     F::kOptionHistoryGreeks,
     O::Ticks,
     TickKind::GreeksThirdOrder,
     {},
     DC::None,
     SR::History,
     true},
    {"option_history_trade_greeks_third_order",
     L::kOptionHistoryTradeGreeks,
     F::kOptionHistoryTradeGreeks,
     O::Ticks,
     TickKind::TradeGreeksThirdOrder,
     {},
     DC::None,
     SR::History,
     true},
    {"option_history_greeks_implied_volatility",
     L::kOptionHistoryGreeks,
     F::kOptionHistoryGreeks,
     O::Ticks,
     TickKind::Iv,
     {},
     DC::None,
     SR::History,
     true},
    {"option_history_trade_greeks_implied_volatility",
     L::kOptionHistoryTradeGreeks,
     F::kOptionHistoryTradeGreeks,
     O::Ticks,
     TickKind::TradeGreeksImpliedVolatility,
     {},
     DC::None,
     SR::History,
     true},
    {"option_at_time_trade",
     L::kOptionAtTime,
     F::kOptionAtTime,
     O::Ticks,
     TickKind::Trade,
     {},
     DC::StartAndEnd,
     SR::OptionChainOnly,
     true},
    {"option_at_time_quote",
     L::kOptionAtTime,
     F::kOptionAtTime,
     O::Ticks,
     TickKind::Quote,
     {},
     DC::StartAndEnd,
     SR::OptionChainOnly,
     true},
    {"index_snapshot_ohlc", L::kIndexSnapshot, F::kIndexSnapshot, O::Ticks, TickKind::Ohlc},
    {"index_snapshot_price", L::kIndexSnapshot, F::kIndexSnapshot, O::Ticks, TickKind::Price},
    {"index_snapshot_market_value", L::kIndexSnapshot, F::kIndexSnapshot, O::Ticks,
     TickKind::MarketValue},
    {"index_history_eod",
     L::kHistoryEod,
     F::kHistoryEod,
     O::Ticks,
     TickKind::Eod,
     {},
     DC::StartAndEnd,
     SR::Never,
     true},
    {"index_history_ohlc",
     L::kIndexHistoryOhlc,
     F::kIndexHistoryOhlc,
     O::Ticks,
     TickKind::Ohlc,
     {},
     DC::StartAndEnd,
     SR::History,
     true},
    {"index_history_price",
     L::kIndexHistoryPrice,
     F::kIndexHistoryPrice,
     O::Ticks,
     TickKind::Price,
     {},
     DC::None,
     SR::History,
     true},
    {"index_at_time_price",
     L::kIndexAtTimePrice,
     F::kIndexAtTimePrice,
     O::Ticks,
     TickKind::IndexPriceAtTime,
     {},
     DC::StartAndEnd,
     SR::History,
     true},
    {"calendar_open_today", L::none(), F::none(), O::Ticks, TickKind::CalendarDay},
    {"calendar_on_date",
     L::kCalendarOnDate,
     F::kCalendarOnDate,
     O::Ticks,
     TickKind::CalendarDay,
     {},
     DC::Date},
    {"calendar_year", L::kCalendarYear, F::kCalendarYear, O::Ticks, TickKind::CalendarDay},
    {"interest_rate_history_eod",
     L::kHistoryEod,
     F::kHistoryEod,
     O::Ticks,
     TickKind::InterestRate,
     {},
     DC::StartAndEnd,
     SR::Never,
     true},
    {"stock_list_symbols",
     L::none(),
     F::none(),
     O::Strings,
     {},
     "symbol",
     DC::None,
     SR::Never,
     false,
     true},
    {"stock_list_dates",
     L::kStockListDates,
     F::kStockListDates,
     O::Strings,
     {},
     "date",
     DC::None,
     SR::Never,
     false,
     true},
    {"option_list_symbols",
     L::none(),
     F::none(),
     O::Strings,
     {},
     "symbol",
     DC::None,
     SR::Never,
     false,
     true},
    {"option_list_expirations",
     L::kSymbolList,
     F::kSingleSymbol,
     O::Strings,
     {},
     "expiration",
     DC::None,
     SR::Never,
     false,
     true},
    {"option_list_strikes",
     L::kOptionListStrikes,
     F::kOptionListStrikes,
     O::Strings,
     {},
     "strike",
     DC::None,
     SR::Never,
     false,
     true},
    {"index_list_symbols",
     L::none(),
     F::none(),
     O::Strings,
     {},
     "symbol",
     DC::None,
     SR::Never,
     false,
     true},
    {"index_list_dates",
     L::kSymbolList,
     F::kSymbolList,
     O::Strings,
     {},
     "date",
     DC::None,
     SR::Never,
     false,
     true},
    {"option_list_dates",
     L::kOptionListDates,
     F::kOptionListDates,
     O::Strings,
     {},
     "date",
     DC::None,
     SR::Never,
     false,
     false,
     true},
};

template <std::size_t... I>
constexpr auto complete_all(std::index_sequence<I...>) {
  return std::array<EndpointSpec, sizeof...(I)>{complete(kRows[I])...};
}
}  // namespace detail

inline constexpr auto kEndpoints =
    detail::complete_all(std::make_index_sequence<std::size(detail::kRows)>{});
inline constexpr std::size_t kEndpointCount = kEndpoints.size();

// The index of the endpoint of that name, or kEndpointCount.
constexpr std::size_t endpoint_index(std::string_view name) {
  std::size_t i = 0;
  while (i < kEndpointCount && kEndpoints[i].name != name) ++i;
  return i;
}

constexpr const EndpointSpec* find_endpoint(std::string_view name) {
  const std::size_t i = endpoint_index(name);
  return i < kEndpointCount ? &kEndpoints[i] : nullptr;
}

// Compile-time lookup for code that names an endpoint it knows.
consteval const EndpointSpec& endpoint(std::string_view name) {
  const std::size_t i = endpoint_index(name);
  if (i == kEndpointCount) throw "unknown endpoint";
  return kEndpoints[i];
}

}  // namespace velqor::endpoints
