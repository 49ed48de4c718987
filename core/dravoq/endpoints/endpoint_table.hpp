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
// The helper chosen sets the presence, and the normaliser stays None unless given: R(P::Symbol) is
// {Symbol, Required, None}, while R(P::Date, Dt) is {Date, Required, DateText}. In every list
// below the required entries come before the rest.
constexpr ParamUse R(P p, N n = N::None) { return {p, Presence::Required, n}; }
// Records only the Defaulted mark; the default value itself is not held in these lists.
constexpr ParamUse D(P p, N n = N::None) { return {p, Presence::Defaulted, n}; }
// The name O stands for Output in namespace detail further down. The two do not clash because each
// is declared in its own namespace.
constexpr ParamUse O(P p, N n = N::None) { return {p, Presence::Optional, n}; }
// Every date entry below carries this normaliser, expiration included. Time of day, strike and
// right have normalisers of their own, while start, end and minimum times have none.
inline constexpr N Dt = N::DateText;

// Takes P::Symbols, a different parameter from the P::Symbol of the history lists, so it must pair
// with a layout field named "symbols". The four stock snapshot rows share this list, and an edit
// here changes all of them.
inline constexpr ParamUse kStockSnapshot[] = {R(P::Symbols), D(P::Venue), O(P::MinTime)};
// Shared by the end-of-day rows for stocks and indexes and by interest_rate_history_eod. Both
// dates are required and those rows set DC::StartAndEnd; rows whose dates are optional give no
// .dates at all.
inline constexpr ParamUse kHistoryEod[] = {R(P::Symbol), R(P::StartDate, Dt), R(P::EndDate, Dt)};
// Date, StartDate and EndDate are all optional, so the list does not say which form a call has to
// use. stock_history_quote uses this list as well as stock_history_ohlc.
inline constexpr ParamUse kStockHistoryOhlc[] = {
    R(P::Symbol),  O(P::Date, Dt), D(P::Interval),      D(P::StartTime),
    D(P::EndTime), D(P::Venue),    O(P::StartDate, Dt), O(P::EndDate, Dt)};
// The list above without Interval. It cannot be paired with the OHLC layout, because that layout's
// interval field would then have no parameter and the build check would fail.
inline constexpr ParamUse kStockHistoryTrade[] = {
    R(P::Symbol), O(P::Date, Dt),      D(P::StartTime),  D(P::EndTime),
    D(P::Venue),  O(P::StartDate, Dt), O(P::EndDate, Dt)};
// The trade list plus Exclusive, which the layout sends as an optional bool.
inline constexpr ParamUse kStockHistoryTradeQuote[] = {
    R(P::Symbol),    O(P::Date, Dt), D(P::StartTime),     D(P::EndTime),
    D(P::Exclusive), D(P::Venue),    O(P::StartDate, Dt), O(P::EndDate, Dt)};
// TimeOfDay ties this list to the at_time flag: a row using it must set .at_time = true, and a row
// without it must not, or at_time_matches_params stops the build.
inline constexpr ParamUse kStockAtTime[] = {R(P::Symbol), R(P::StartDate, Dt), R(P::EndDate, Dt),
                                            R(P::TimeOfDay, N::TimeOfDay), D(P::Venue)};
// Entries need not follow the order of the message fields. Date is second here because it is
// required, yet the layout has symbol at number 2 and date at number 3; the two sides are joined
// by name.
inline constexpr ParamUse kOptionListContracts[] = {R(P::RequestType), R(P::Date, Dt),
                                                    O(P::Symbol, N::SymbolList), O(P::MaxDte)};
// The last four entries together fill the layout's one contract field, as they do in the lists
// built from the macros below.
inline constexpr ParamUse kOptionListDates[] = {R(P::RequestType), R(P::Symbol),
                                                R(P::Expiration, Dt), D(P::Strike, N::Strike),
                                                D(P::Right, N::Right)};
// These are macros because one array cannot be spliced into the braces of another; they expand to
// plain entries. The four contract entries have no layout fields of their own names, and the build
// check excuses them only when the layout has a field of kind Contract.
#define VELQOR_CONTRACT \
  R(P::Symbol), R(P::Expiration, Dt), D(P::Strike, N::Strike), D(P::Right, N::Right)
// The dates stand between expiration and strike so that the required entries still come before the
// defaulted ones. A list that starts with this macro has six entries before its own additions.
#define VELQOR_CONTRACT_RANGE                                                 \
  R(P::Symbol), R(P::Expiration, Dt), R(P::StartDate, Dt), R(P::EndDate, Dt), \
      D(P::Strike, N::Strike), D(P::Right, N::Right)
// Expands to seven entries, the four of the contract and then the three named here. It serves the
// OHLC, quote, open interest and market value snapshots.
inline constexpr ParamUse kOptionSnapshot[] = {VELQOR_CONTRACT, O(P::MaxDte), O(P::StrikeRange),
                                               O(P::MinTime)};
// Trade snapshots take no MaxDte, so they need a list and a layout of their own, where
// strike_range is number 3 and not 4.
inline constexpr ParamUse kOptionSnapshotTrade[] = {VELQOR_CONTRACT, O(P::StrikeRange),
                                                    O(P::MinTime)};
// Serves five snapshot rows that differ only in name and tick kind. A parameter added here needs a
// field in the one layout they share, or the check fails for all five.
inline constexpr ParamUse kOptionSnapshotGreeks[] = {
    VELQOR_CONTRACT,  O(P::AnnualDividend), D(P::RateType), O(P::RateValue),
    O(P::StockPrice), D(P::Version),        O(P::MaxDte),   O(P::StrikeRange),
    O(P::MinTime),    D(P::UseMarketValue)};
inline constexpr ParamUse kOptionHistoryEod[] = {VELQOR_CONTRACT_RANGE, O(P::MaxDte),
                                                 O(P::StrikeRange)};
// Has no MaxDte, unlike the trade and quote lists below. Adding it here alone would fail the
// build, as the matching layout has no field of that name.
inline constexpr ParamUse kOptionHistoryOhlc[] = {
    VELQOR_CONTRACT, O(P::Date, Dt),    D(P::Interval),      D(P::StartTime),
    D(P::EndTime),   O(P::StrikeRange), O(P::StartDate, Dt), O(P::EndDate, Dt)};
inline constexpr ParamUse kOptionHistoryTrade[] = {
    VELQOR_CONTRACT, O(P::Date, Dt),    D(P::StartTime),     D(P::EndTime),
    O(P::MaxDte),    O(P::StrikeRange), O(P::StartDate, Dt), O(P::EndDate, Dt)};
// Has Interval like the OHLC list, but the two layouts number that field differently, 4 there and
// 6 here, so their rows must not swap layouts.
inline constexpr ParamUse kOptionHistoryQuote[] = {
    VELQOR_CONTRACT, O(P::Date, Dt),    D(P::Interval),      D(P::StartTime),  D(P::EndTime),
    O(P::MaxDte),    O(P::StrikeRange), O(P::StartDate, Dt), O(P::EndDate, Dt)};
inline constexpr ParamUse kOptionHistoryTradeQuote[] = {
    VELQOR_CONTRACT, O(P::Date, Dt),    D(P::StartTime),     D(P::EndTime),    D(P::Exclusive),
    O(P::MaxDte),    O(P::StrikeRange), O(P::StartDate, Dt), O(P::EndDate, Dt)};
// Takes dates but neither times nor an interval. Its row gives no shard rule, unlike the other
// option history rows whose dates are optional.
inline constexpr ParamUse kOptionHistoryOpenInterest[] = {VELQOR_CONTRACT,     O(P::Date, Dt),
                                                          O(P::MaxDte),        O(P::StrikeRange),
                                                          O(P::StartDate, Dt), O(P::EndDate, Dt)};
// Adds the dividend and rate inputs to a date range. UnderlyerUseNbbo appears in this list alone,
// and StockPrice is absent because only the greeks snapshots take it.
inline constexpr ParamUse kOptionHistoryGreeksEod[] = {
    VELQOR_CONTRACT_RANGE, O(P::AnnualDividend),   D(P::RateType), O(P::RateValue),
    D(P::Version),         D(P::UnderlyerUseNbbo), O(P::MaxDte),   O(P::StrikeRange)};
// Shared by the five interval-based greeks history rows. It has Interval and no MaxDte, while the
// trade greeks list below has MaxDte and no Interval.
inline constexpr ParamUse kOptionHistoryGreeks[] = {
    VELQOR_CONTRACT, O(P::Date, Dt),       D(P::Interval),      D(P::StartTime),
    D(P::EndTime),   O(P::AnnualDividend), D(P::RateType),      O(P::RateValue),
    D(P::Version),   O(P::StrikeRange),    O(P::StartDate, Dt), O(P::EndDate, Dt)};
inline constexpr ParamUse kOptionHistoryTradeGreeks[] = {
    VELQOR_CONTRACT,      O(P::Date, Dt),    D(P::StartTime),     D(P::EndTime),
    O(P::AnnualDividend), D(P::RateType),    O(P::RateValue),     D(P::Version),
    O(P::MaxDte),         O(P::StrikeRange), O(P::StartDate, Dt), O(P::EndDate, Dt)};
// Written out in full because TimeOfDay has to stand between the dates and Strike to keep the
// required entries first, and neither macro leaves room for it there. The two rows using this list
// are the only ones with SR::OptionChainOnly.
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
// The stock snapshot list without Venue, so min_time moves from number 3 to number 2 in the
// layout.
inline constexpr ParamUse kIndexSnapshot[] = {R(P::Symbols), O(P::MinTime)};
// Both dates are required and there is no single Date, unlike the price list below. That is why
// this row sets DC::StartAndEnd and the index_history_price row sets no date check.
inline constexpr ParamUse kIndexHistoryOhlc[] = {R(P::Symbol),      R(P::StartDate, Dt),
                                                 R(P::EndDate, Dt), D(P::Interval),
                                                 D(P::StartTime),   D(P::EndTime)};
inline constexpr ParamUse kIndexHistoryPrice[] = {
    R(P::Symbol),  O(P::Date, Dt),      D(P::Interval),   D(P::StartTime),
    D(P::EndTime), O(P::StartDate, Dt), O(P::EndDate, Dt)};
inline constexpr ParamUse kIndexAtTimePrice[] = {R(P::Symbol), R(P::StartDate, Dt),
                                                 R(P::EndDate, Dt), R(P::TimeOfDay, N::TimeOfDay)};
inline constexpr ParamUse kCalendarOnDate[] = {R(P::Date, Dt)};
// The year has no normaliser, and its row gives no .dates, so it is not handled as a date.
inline constexpr ParamUse kCalendarYear[] = {R(P::Year)};
// N::SymbolList goes with a repeated text field: symbol is number 2 of that kind in the layout.
inline constexpr ParamUse kStockListDates[] = {R(P::RequestType), R(P::Symbol, N::SymbolList)};
inline constexpr ParamUse kSymbolList[] = {R(P::Symbol, N::SymbolList)};
// Differs from kSymbolList only in its normaliser. option_list_expirations pairs this list with
// the layout called kSymbolList, so the message field is still repeated text while the value goes
// through SingleSymbol.
inline constexpr ParamUse kSingleSymbol[] = {R(P::Symbol, N::SingleSymbol)};
inline constexpr ParamUse kOptionListStrikes[] = {R(P::Symbol, N::SingleSymbol),
                                                  R(P::Expiration, Dt)};

// A function, because C++ has no arrays of length zero. Rows without parameters use it together
// with layouts::none(), and the build check passes since neither of its loops has anything to
// visit.
constexpr std::span<const ParamUse> none() { return {}; }
}  // namespace families

namespace detail {
using decode::TickKind;
namespace L = layouts;
namespace F = families;
using O = Output;
using DC = DateCheck;
using SR = ShardRule;

// Members must be named in the order EndpointRow declares them, and one left out takes its
// default. Rows with O::Strings give a .text_column and no tick; the others give a tick. After
// adding or removing a row, or changing list_endpoint, streamable or shard, update the counts
// asserted in endpoint_table.cpp: 60 rows, 7 list endpoints, 32 streamable, 25 with a shard rule
// other than Never. option_list_dates also returns strings but is not flagged as a list endpoint,
// and it alone sets normalise_before_count.
inline constexpr EndpointRow kRows[] = {
    {.name = "stock_snapshot_ohlc",
     .layout = L::kStockSnapshot,
     .params = F::kStockSnapshot,
     .tick = TickKind::Ohlc},
    {.name = "stock_snapshot_trade",
     .layout = L::kStockSnapshot,
     .params = F::kStockSnapshot,
     .tick = TickKind::Trade},
    {.name = "stock_snapshot_quote",
     .layout = L::kStockSnapshot,
     .params = F::kStockSnapshot,
     .tick = TickKind::Quote},
    {.name = "stock_snapshot_market_value",
     .layout = L::kStockSnapshot,
     .params = F::kStockSnapshot,
     .tick = TickKind::MarketValue},
    {.name = "stock_history_eod",
     .layout = L::kHistoryEod,
     .params = F::kHistoryEod,
     .tick = TickKind::Eod,
     .dates = DC::StartAndEnd,
     .streamable = true},
    {.name = "stock_history_ohlc",
     .layout = L::kStockHistoryOhlc,
     .params = F::kStockHistoryOhlc,
     .tick = TickKind::Ohlc,
     .shard = SR::History,
     .streamable = true},
    {.name = "stock_history_trade",
     .layout = L::kStockHistoryTrade,
     .params = F::kStockHistoryTrade,
     .tick = TickKind::Trade,
     .shard = SR::History,
     .streamable = true},
    {.name = "stock_history_quote",
     .layout = L::kStockHistoryOhlc,
     .params = F::kStockHistoryOhlc,
     .tick = TickKind::Quote,
     .shard = SR::History,
     .streamable = true},
    {.name = "stock_history_trade_quote",
     .layout = L::kStockHistoryTradeQuote,
     .params = F::kStockHistoryTradeQuote,
     .tick = TickKind::TradeQuote,
     .shard = SR::History,
     .streamable = true},
    {.name = "stock_at_time_trade",
     .layout = L::kStockAtTime,
     .params = F::kStockAtTime,
     .tick = TickKind::Trade,
     .dates = DC::StartAndEnd,
     .shard = SR::History,
     .streamable = true,
     .at_time = true},
    {.name = "stock_at_time_quote",
     .layout = L::kStockAtTime,
     .params = F::kStockAtTime,
     .tick = TickKind::Quote,
     .dates = DC::StartAndEnd,
     .shard = SR::History,
     .streamable = true,
     .at_time = true},
    {.name = "option_list_contracts",
     .layout = L::kOptionListContracts,
     .params = F::kOptionListContracts,
     .tick = TickKind::OptionContract,
     .dates = DC::Date,
     .streamable = true},
    {.name = "option_snapshot_ohlc",
     .layout = L::kOptionSnapshot,
     .params = F::kOptionSnapshot,
     .tick = TickKind::Ohlc},
    {.name = "option_snapshot_trade",
     .layout = L::kOptionSnapshotTrade,
     .params = F::kOptionSnapshotTrade,
     .tick = TickKind::Trade},
    {.name = "option_snapshot_quote",
     .layout = L::kOptionSnapshot,
     .params = F::kOptionSnapshot,
     .tick = TickKind::Quote},
    {.name = "option_snapshot_open_interest",
     .layout = L::kOptionSnapshot,
     .params = F::kOptionSnapshot,
     .tick = TickKind::OpenInterest},
    {.name = "option_snapshot_market_value",
     .layout = L::kOptionSnapshot,
     .params = F::kOptionSnapshot,
     .tick = TickKind::MarketValue},
    {.name = "option_snapshot_greeks_implied_volatility",
     .layout = L::kOptionSnapshotGreeks,
     .params = F::kOptionSnapshotGreeks,
     .tick = TickKind::Iv},
    {.name = "option_snapshot_greeks_all",
     .layout = L::kOptionSnapshotGreeks,
     .params = F::kOptionSnapshotGreeks,
     .tick = TickKind::GreeksAll},
    {.name = "option_snapshot_greeks_first_order",
     .layout = L::kOptionSnapshotGreeks,
     .params = F::kOptionSnapshotGreeks,
     .tick = TickKind::GreeksFirstOrder},
    {.name = "option_snapshot_greeks_second_order",
     .layout = L::kOptionSnapshotGreeks,
     .params = F::kOptionSnapshotGreeks,
     .tick = TickKind::GreeksSecondOrder},
    {.name = "option_snapshot_greeks_third_order",
     .layout = L::kOptionSnapshotGreeks,
     .params = F::kOptionSnapshotGreeks,
     .tick = TickKind::GreeksThirdOrder},
    {.name = "option_history_eod",
     .layout = L::kOptionHistoryEod,
     .params = F::kOptionHistoryEod,
     .tick = TickKind::Eod,
     .dates = DC::StartAndEnd,
     .streamable = true},
    {.name = "option_history_ohlc",
     .layout = L::kOptionHistoryOhlc,
     .params = F::kOptionHistoryOhlc,
     .tick = TickKind::Ohlc,
     .shard = SR::History,
     .streamable = true},
    {.name = "option_history_trade",
     .layout = L::kOptionHistoryTrade,
     .params = F::kOptionHistoryTrade,
     .tick = TickKind::Trade,
     .shard = SR::History,
     .streamable = true},
    {.name = "option_history_quote",
     .layout = L::kOptionHistoryQuote,
     .params = F::kOptionHistoryQuote,
     .tick = TickKind::Quote,
     .shard = SR::History,
     .streamable = true},
    {.name = "option_history_trade_quote",
     .layout = L::kOptionHistoryTradeQuote,
     .params = F::kOptionHistoryTradeQuote,
     .tick = TickKind::TradeQuote,
     .shard = SR::History,
     .streamable = true},
    {.name = "option_history_open_interest",
     .layout = L::kOptionHistoryOpenInterest,
     .params = F::kOptionHistoryOpenInterest,
     .tick = TickKind::OpenInterest,
     .streamable = true},
    {.name = "option_history_greeks_eod",
     .layout = L::kOptionHistoryGreeksEod,
     .params = F::kOptionHistoryGreeksEod,
     .tick = TickKind::GreeksEod,
     .dates = DC::StartAndEnd,
     .streamable = true},
    {.name = "option_history_greeks_all",
     .layout = L::kOptionHistoryGreeks,
     .params = F::kOptionHistoryGreeks,
     .tick = TickKind::GreeksAll,
     .shard = SR::History,
     .streamable = true},
    {.name = "option_history_trade_greeks_all",
     .layout = L::kOptionHistoryTradeGreeks,
     .params = F::kOptionHistoryTradeGreeks,
     .tick = TickKind::TradeGreeksAll,
     .shard = SR::History,
     .streamable = true},
    {.name = "option_history_greeks_first_order",
     .layout = L::kOptionHistoryGreeks,
     .params = F::kOptionHistoryGreeks,
     .tick = TickKind::GreeksFirstOrder,
     .shard = SR::History,
     .streamable = true},
    {.name = "option_history_trade_greeks_first_order",
     .layout = L::kOptionHistoryTradeGreeks,
     .params = F::kOptionHistoryTradeGreeks,
     .tick = TickKind::TradeGreeksFirstOrder,
     .shard = SR::History,
     .streamable = true},
    {.name = "option_history_greeks_second_order",
     .layout = L::kOptionHistoryGreeks,
     .params = F::kOptionHistoryGreeks,
     .tick = TickKind::GreeksSecondOrder,
     .shard = SR::History,
     .streamable = true},
    {.name = "option_history_trade_greeks_second_order",
     .layout = L::kOptionHistoryTradeGreeks,
     .params = F::kOptionHistoryTradeGreeks,
     .tick = TickKind::TradeGreeksSecondOrder,
     .shard = SR::History,
     .streamable = true},
    {.name = "option_history_greeks_third_order",
     .layout = L::kOptionHistoryGreeks,
     .params = F::kOptionHistoryGreeks,
     .tick = TickKind::GreeksThirdOrder,
     .shard = SR::History,
     .streamable = true},
    {.name = "option_history_trade_greeks_third_order",
     .layout = L::kOptionHistoryTradeGreeks,
     .params = F::kOptionHistoryTradeGreeks,
     .tick = TickKind::TradeGreeksThirdOrder,
     .shard = SR::History,
     .streamable = true},
    {.name = "option_history_greeks_implied_volatility",
     .layout = L::kOptionHistoryGreeks,
     .params = F::kOptionHistoryGreeks,
     .tick = TickKind::Iv,
     .shard = SR::History,
     .streamable = true},
    {.name = "option_history_trade_greeks_implied_volatility",
     .layout = L::kOptionHistoryTradeGreeks,
     .params = F::kOptionHistoryTradeGreeks,
     .tick = TickKind::TradeGreeksImpliedVolatility,
     .shard = SR::History,
     .streamable = true},
    {.name = "option_at_time_trade",
     .layout = L::kOptionAtTime,
     .params = F::kOptionAtTime,
     .tick = TickKind::Trade,
     .dates = DC::StartAndEnd,
     .shard = SR::OptionChainOnly,
     .streamable = true,
     .at_time = true},
    {.name = "option_at_time_quote",
     .layout = L::kOptionAtTime,
     .params = F::kOptionAtTime,
     .tick = TickKind::Quote,
     .dates = DC::StartAndEnd,
     .shard = SR::OptionChainOnly,
     .streamable = true,
     .at_time = true},
    {.name = "index_snapshot_ohlc",
     .layout = L::kIndexSnapshot,
     .params = F::kIndexSnapshot,
     .tick = TickKind::Ohlc},
    {.name = "index_snapshot_price",
     .layout = L::kIndexSnapshot,
     .params = F::kIndexSnapshot,
     .tick = TickKind::Price},
    {.name = "index_snapshot_market_value",
     .layout = L::kIndexSnapshot,
     .params = F::kIndexSnapshot,
     .tick = TickKind::MarketValue},
    {.name = "index_history_eod",
     .layout = L::kHistoryEod,
     .params = F::kHistoryEod,
     .tick = TickKind::Eod,
     .dates = DC::StartAndEnd,
     .streamable = true},
    {.name = "index_history_ohlc",
     .layout = L::kIndexHistoryOhlc,
     .params = F::kIndexHistoryOhlc,
     .tick = TickKind::Ohlc,
     .dates = DC::StartAndEnd,
     .shard = SR::History,
     .streamable = true},
    {.name = "index_history_price",
     .layout = L::kIndexHistoryPrice,
     .params = F::kIndexHistoryPrice,
     .tick = TickKind::Price,
     .shard = SR::History,
     .streamable = true},
    {.name = "index_at_time_price",
     .layout = L::kIndexAtTimePrice,
     .params = F::kIndexAtTimePrice,
     .tick = TickKind::IndexPriceAtTime,
     .dates = DC::StartAndEnd,
     .shard = SR::History,
     .streamable = true,
     .at_time = true},
    {.name = "calendar_open_today",
     .layout = L::none(),
     .params = F::none(),
     .tick = TickKind::CalendarDay},
    {.name = "calendar_on_date",
     .layout = L::kCalendarOnDate,
     .params = F::kCalendarOnDate,
     .tick = TickKind::CalendarDay,
     .dates = DC::Date},
    {.name = "calendar_year",
     .layout = L::kCalendarYear,
     .params = F::kCalendarYear,
     .tick = TickKind::CalendarDay},
    {.name = "interest_rate_history_eod",
     .layout = L::kHistoryEod,
     .params = F::kHistoryEod,
     .tick = TickKind::InterestRate,
     .dates = DC::StartAndEnd,
     .streamable = true},
    {.name = "stock_list_symbols",
     .layout = L::none(),
     .params = F::none(),
     .output = O::Strings,
     .text_column = "symbol",
     .list_endpoint = true},
    {.name = "stock_list_dates",
     .layout = L::kStockListDates,
     .params = F::kStockListDates,
     .output = O::Strings,
     .text_column = "date",
     .list_endpoint = true},
    {.name = "option_list_symbols",
     .layout = L::none(),
     .params = F::none(),
     .output = O::Strings,
     .text_column = "symbol",
     .list_endpoint = true},
    {.name = "option_list_expirations",
     .layout = L::kSymbolList,
     .params = F::kSingleSymbol,
     .output = O::Strings,
     .text_column = "expiration",
     .list_endpoint = true},
    {.name = "option_list_strikes",
     .layout = L::kOptionListStrikes,
     .params = F::kOptionListStrikes,
     .output = O::Strings,
     .text_column = "strike",
     .list_endpoint = true},
    {.name = "index_list_symbols",
     .layout = L::none(),
     .params = F::none(),
     .output = O::Strings,
     .text_column = "symbol",
     .list_endpoint = true},
    {.name = "index_list_dates",
     .layout = L::kSymbolList,
     .params = F::kSymbolList,
     .output = O::Strings,
     .text_column = "date",
     .list_endpoint = true},
    {.name = "option_list_dates",
     .layout = L::kOptionListDates,
     .params = F::kOptionListDates,
     .output = O::Strings,
     .text_column = "date",
     .normalise_before_count = true},
};

template <std::size_t... I>
constexpr auto complete_all(std::index_sequence<I...>) {
  // The pack supplies both the length and the elements, so the two cannot disagree. The elements
  // are built in place, which spares EndpointSpec the need for a default constructor.
  return std::array<EndpointSpec, sizeof...(I)>{complete(kRows[I])...};
}
}  // namespace detail

// Being a compile-time constant, the table can be checked by static_assert and needs no set-up
// before a lookup. Being inline, it is one object across all source files, so an element has the
// same address everywhere.
inline constexpr auto kEndpoints =
    detail::complete_all(std::make_index_sequence<std::size(detail::kRows)>{});
// Doubles as the not-found value of endpoint_index, since it is one past the last valid index:
// with 60 rows the valid ones are 0 to 59.
inline constexpr std::size_t kEndpointCount = kEndpoints.size();

// The index of the endpoint of that name, or kEndpointCount.
constexpr std::size_t endpoint_index(std::string_view name) {
  // A linear scan with exact comparison: "stock_snapshot_ohlc" gives 0, "stock_history_eod" gives
  // 4, and an unknown name stops at 60. The bound is tested before the element is read, so the
  // scan does not run past the end. The build check on duplicate names makes the first match the
  // only one.
  std::size_t i = 0;
  while (i < kEndpointCount && kEndpoints[i].name != name) ++i;
  return i;
}

// Turns the not-found index into nullptr, which the caller must test for. Any other result points
// into kEndpoints, so it stays valid for the whole run and must not be deleted.
constexpr const EndpointSpec* find_endpoint(std::string_view name) {
  const std::size_t i = endpoint_index(name);
  return i < kEndpointCount ? &kEndpoints[i] : nullptr;
}

// Compile-time lookup for code that names an endpoint it knows.
consteval const EndpointSpec& endpoint(std::string_view name) {
  const std::size_t i = endpoint_index(name);
  // A consteval call has to be a constant expression, and reaching a throw prevents that. A
  // misspelt name is therefore a compile error, and nothing is thrown at run time.
  if (i == kEndpointCount) throw "unknown endpoint";
  // Refers to the static table and not to a local copy, so the reference may be kept.
  return kEndpoints[i];
}

}  // namespace velqor::endpoints
