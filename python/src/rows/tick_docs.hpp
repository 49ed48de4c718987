// What the Python classes of the tick rows add to the tick-kind table: each class's description
// and whether it has `is_cancelled`. One entry per kind, in TickKind order; the compiler checks
// the entries against the table's class names, so the two cannot drift apart.
#pragma once

#include <array>
#include <string_view>

#include "core/dravoq/decode/tick_kind.hpp"

namespace velqor::py {

// Keeps the documentation text of the Python tick row classes as compile-time constants, so
// reading it needs no start-up step, allocation or lock. An entry is tied to its tick kind by
// position alone: index i here describes the class named at index i of `decode::kTickClassNames`.
// Two further texts stand apart from the table because their wording is not particular to one
// class. A constexpr function walks the table against the names, and a static assertion on its
// result stops the build at the first mismatch. The views point into string literals, which live
// as long as the program, so nobody owns or frees them.
struct TickClassDoc {
  // Must match the table's class name exactly, including case, because the compile-time check
  // compares this text. An entry left without a name holds an empty view, which equals no real
  // class name.
  std::string_view class_name;
  // Newlines inside the text are part of it: in the entries below a blank line (`\n\n`) parts the
  // opening summary from the details.
  std::string_view description;  // the class documentation after its signature line
  // The default lets an entry leave the third value out. Only the `TradeTick` entry sets it;
  // `TradeQuoteTick` and the per-trade Greeks rows also describe trades but stay false.
  bool is_cancelled = false;     // offers `is_cancelled` (trade condition codes 40 to 44)
};

// A pattern, not finished text: `{}` marks the place for the name of a milliseconds-of-day field,
// such as `ms_of_day` or `quote_ms_of_day`, so one wording serves fields of different names. Keep
// exactly one such placeholder when editing; in a format string a literal brace has to be doubled.
inline constexpr std::string_view kTimestampDoc =
    "Unix epoch milliseconds (UTC, DST-aware) combining `date` with `{}` (US-Eastern "
    "milliseconds of the day), or None when `date` is absent (0) or the pair is no valid date "
    "and time. The raw integer fields stay primary.";

// Complete as it stands, with no placeholder to fill. The code range is only prose here and both
// ends belong to it, so a change to which conditions count as cancelled has to be carried into
// this sentence by hand.
inline constexpr std::string_view kIsCancelledDoc =
    "True when the trade carries a cancelled-trade condition (codes 40-44).";

// The order is that of `TickKind`, not the alphabetical one in which `register_tick_classes`
// publishes the classes, so do not sort the entries. The length is fixed by `kTickKindCount`: one
// entry too many does not compile, and one too few leaves an empty entry at the end, which the
// name check then rejects. The outer braces are those of `std::array`, the inner ones those of the
// array it wraps. Adjacent literals join with nothing between them, so each piece needs its own
// trailing space or `\n`, or two words run together.
inline constexpr std::array<TickClassDoc, decode::kTickKindCount> kTickClassDocs = {{
    {"TradeTick",
     "Trade tick. Core unit of trade data.\n\n`condition` is the trade condition code, "
     "`ext_condition1` to `ext_condition4` the extended conditions, `exchange` the exchange "
     "code; `condition_flags`, `price_flags`, `volume_type` and `records_back` are the feed's "
     "flag words as received. `expiration`, `strike` and `right` describe the option contract "
     "when the response carries one.",
     true},
    {"QuoteTick",
     "Quote tick. NBBO quote data.\n\nThe full wire shape has the 11 columns `ms_of_day`, "
     "`bid_size`, `bid_exchange`, `bid`, `bid_condition`, `ask_size`, `ask_exchange`, `ask`, "
     "`ask_condition`, `price_type` and `date`; when the four exchange and condition columns are "
     "missing their fields stay empty, so the 6-column layout of `ms_of_day`, `bid_size`, "
     "`bid`, `ask_size`, `ask`, `date` decodes too."},
    {"TradeQuoteTick",
     "Combined trade + quote tick.\n\nA trade together with the quote in force at that trade; "
     "`quote_ms_of_day` is the quote's time of day."},
    {"OhlcTick",
     "OHLC tick. Aggregated bar data including SIP-rule VWAP.\n\n`stock_history_ohlc`, "
     "`option_history_ohlc`, and `index_history_ohlc`\nemit the same 8 data columns "
     "(`timestamp,open,high,low,close,\nvolume,count,vwap`). The snapshot variants "
     "(`*_snapshot_ohlc`) omit\n`vwap`; the generated parser's optional-column path defaults "
     "the\nfield to `0.0` for those endpoints, mirroring how `volume`/`count`\nalready "
     "zero-default on quote-only intraday bars."},
    {"EodTick",
     "End-of-day tick. Full EOD snapshot with OHLC + quote.\n\nThe two time columns carry the "
     "vendor's v3 field semantics under their\nv3 names: `created` is when the EOD report was "
     "generated (~17:15 ET,\nNOT a trade time) and `last_trade` is the time of the day's "
     "final\ntrade. On a day with no trades the report zero-fills the trade-derived\ncolumns: "
     "`open` / `high` / `low` / `close` are `0.0` and\n`last_trade_ms_of_day` is `0`; the "
     "quote-side columns still carry the\nclosing NBBO snapshot."},
    {"OpenInterestTick",
     "Open interest tick.\n\n`open_interest` is the count of open contracts at `ms_of_day` on "
     "`date`."},
    {"MarketValueTick",
     "Market value tick -- quoted bid/ask/price for a symbol.\n\n`market_bid`, `market_ask` and "
     "`market_price` are the quoted market values of the symbol."},
    {"PriceTick", "Price tick. Generic price data point.\n\nA bare price at a time of day."},
    {"IndexPriceAtTimeTick",
     "Index price-at-time tick -- the trade-shaped row the v3 server\npublishes on "
     "`index_at_time_price`. A bare `PriceTick` (three fields) would drop\nseven server columns "
     "(`sequence`, `ext_condition1` to `ext_condition4`,\n`condition`, `size`, `exchange`), so "
     "the row keeps the trade shape.\n\nThe header aliases `timestamp` -> `ms_of_day` and "
     "`timestamp` -> `date` apply."},
    {"InterestRateTick",
     "Interest rate tick. End-of-day interest rate (percent).\n\n`rate` is the end-of-day "
     "interest rate in percent for `date`.\n\nThe `date` column is accepted as a number, a "
     "timestamp or a text cell."},
    {"IvTick",
     "Implied volatility tick.\n\nImplied volatilities computed from the option's bid, midpoint "
     "and ask, with the underlying snapshot. The snapshot endpoint\n"
     "`option_snapshot_greeks_implied_volatility` sends only the four columns `ms_of_day`,\n"
     "`implied_vol`, `iv_error` and `date`; the missing fields then stay `0.0`."},
    {"CalendarDay",
     "Calendar day. Market open/close schedule.\n\n`status` carries the vendor's own day-type "
     "vocabulary (`open` /\n`early_close` / `full_close` / `weekend`); unknown wire text "
     "fails\ndecode loudly rather than degrading to a sentinel. `date` is `0` on\nthe single-row "
     "`calendar_on_date` / `calendar_open_today` responses,\nwhere the server omits the date "
     "column."},
    {"OptionContract",
     "Option contract. Contract specification.\n\n`symbol` is the contract's symbol, "
     "`expiration` its expiration date (YYYYMMDD), `strike` its strike in dollars and `right` "
     "its right as text."},
    {"GreeksAllTick",
     "Full union Greeks tick -- every Greek the v3 server publishes on the\n"
     "`option_*_greeks_all` and `option_*_greeks_eod` endpoints.\n\nThe vendor's per-order "
     "endpoints (`option_*_greeks_first_order`,\n`_second_order`, `_third_order`) emit strict "
     "subsets of these columns\nand bind to `GreeksFirstOrderTick`, `GreeksSecondOrderTick`,\n"
     "`GreeksThirdOrderTick` respectively. `option_*_greeks_implied_volatility`\nbinds to "
     "`IvTick`.\n\nThe wire columns `timestamp`, `underlying_timestamp` and `implied_vol` arrive "
     "as\n`ms_of_day`, `underlying_ms_of_day` and `implied_volatility` through the header "
     "aliases."},
    {"GreeksEodTick",
     "End-of-day union Greeks tick -- every Greek the v3 server publishes on\n"
     "`option_history_greeks_eod`, paired with the twelve EOD trade/quote\ncontext columns "
     "(`open`, `high`, `low`, `close`, `volume`, `count`,\n`bid_size`, `bid_exchange`, "
     "`bid_condition`, `ask_size`,\n`ask_exchange`, `ask_condition`) that identify the daily "
     "bar + closing\nNBBO snapshot the Greeks were calculated against.\n\nThis class carries the "
     "twelve end-of-day trade and quote columns of the\n39-column end-of-day response, which "
     "`GreeksAllTick` does not hold.\n\nThe `timestamp` -> `ms_of_day`, `underlying_timestamp` "
     "->\n`underlying_ms_of_day`, and `implied_vol` -> `implied_volatility`\nmappings are applied "
     "through `HEADER_ALIASES`."},
    {"GreeksFirstOrderTick",
     "First-order Greeks tick -- the strict column subset emitted by the\nvendor's "
     "`option_*_greeks_first_order` endpoints (delta / theta / vega\n/ rho / epsilon / lambda) "
     "plus the bid/ask quote pair, the IV pair, and\nthe underlying snapshot used to derive each "
     "Greek."},
    {"GreeksSecondOrderTick",
     "Second-order Greeks tick -- the strict column subset emitted by the\nvendor's "
     "`option_*_greeks_second_order` endpoints (gamma / vanna /\ncharm / vomma / veta) plus the "
     "bid/ask quote pair, the IV pair, and the\nunderlying snapshot."},
    {"GreeksThirdOrderTick",
     "Third-order Greeks tick -- the strict column subset emitted by the\nvendor's "
     "`option_*_greeks_third_order` endpoints (speed / zomma /\ncolor / ultima) plus the bid/ask "
     "quote pair, the IV pair, and the\nunderlying snapshot. The vendor's third-order schema does "
     "not publish\n`vera`."},
    {"TradeGreeksAllTick",
     "Per-trade union Greeks tick -- every Greek the v3 server publishes on\n"
     "`option_history_trade_greeks_all`, paired with the trade-side execution\ncolumns "
     "(`sequence`, `ext_condition1..4`, `condition`, `size`,\n`exchange`, `price`) that identify "
     "which OPRA print each Greek was\ncalculated against.\n\nThe `timestamp` -> `ms_of_day`, "
     "`underlying_timestamp` ->\n`underlying_ms_of_day`, and `implied_vol` -> "
     "`implied_volatility`\nmappings are applied through `HEADER_ALIASES`."},
    {"TradeGreeksFirstOrderTick",
     "Per-trade first-order Greeks tick (delta / theta / vega / rho / epsilon\n/ lambda) paired "
     "with the trade-side execution columns identifying the\nOPRA print each Greek was "
     "calculated against."},
    {"TradeGreeksSecondOrderTick",
     "Per-trade second-order Greeks tick (gamma / vanna / charm / vomma /\nveta) paired with the "
     "trade-side execution columns identifying the OPRA\nprint each Greek was calculated "
     "against."},
    {"TradeGreeksThirdOrderTick",
     "Per-trade third-order Greeks tick (speed / zomma / color / ultima)\npaired with the "
     "trade-side execution columns identifying the OPRA print\neach Greek was calculated "
     "against. The vendor's third-order schema does\nnot publish `vera`."},
    {"TradeGreeksImpliedVolatilityTick",
     "Per-trade implied-volatility tick (single `implied_volatility` +\n`iv_error` pair, NOT the "
     "bid/mid/ask IV triple of the interval-sampled\n`IvTick`) paired with the trade-side "
     "execution columns identifying the\nOPRA print the IV was calculated against."},
}};

namespace detail {
// Has to be constexpr, since a static assertion accepts only a constant expression. It looks at
// names alone: two descriptions swapped under correct names, or a wrong `is_cancelled`, still
// pass.
constexpr bool tick_docs_match_table() {
  // `size()` is the declared length, not the number of entries written out, so the loop also
  // reaches trailing entries that were left empty.
  for (std::size_t i = 0; i < kTickClassDocs.size(); ++i) {
    // Compares the characters, not the addresses, of the two names at the same index. If the
    // `TradeTick` and `QuoteTick` entries changed places, i = 0 would compare "QuoteTick" with
    // "TradeTick" and end the check at once.
    if (kTickClassDocs[i].class_name != decode::kTickClassNames[i]) return false;
  }
  // Reached only when every position agreed, so true covers both the spelling and the order of the
  // whole table.
  return true;
}
// Evaluated wherever this header is included, at no cost at run time. After adding, renaming or
// moving a tick kind, make the same change at the same position in `kTickClassDocs`, or the build
// stops with this message; it does not say which entry differs.
static_assert(tick_docs_match_table(), "tick class docs out of step with the tick-kind table");
}  // namespace detail

}  // namespace velqor::py
