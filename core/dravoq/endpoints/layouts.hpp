// The parameter message layouts of the historical service: field names, numbers and kinds.
// Endpoints that share a layout send identical bytes for identical values. A field's name is
// the parameter that fills it ("contract" is built from symbol, expiration, strike and right).
#pragma once

#include <span>
#include <string_view>

#include "core/proto/request.hpp"

namespace velqor::endpoints::layouts {

using proto::FieldKind;
using F = proto::FieldSpec;

// Used for required single values, and also for interval, although the endpoint table marks that
// parameter as Defaulted.
inline constexpr FieldKind T = FieldKind::Text;
// Goes with text parameters that are Optional or Defaulted, such as date, venue and min_time.
inline constexpr FieldKind OT = FieldKind::OptionalText;
// Used for "symbols", and for "symbol" in the list endpoints, even where the endpoint's normaliser
// is SingleSymbol.
inline constexpr FieldKind RT = FieldKind::RepeatedText;
inline constexpr FieldKind OI = FieldKind::OptionalInt32;
inline constexpr FieldKind OD = FieldKind::OptionalDouble;
inline constexpr FieldKind OB = FieldKind::OptionalBool;
// One field filled by four parameters, so its name matches none of them and the build check does
// not look it up.
inline constexpr FieldKind C = FieldKind::Contract;
// No parameter fills a field of this kind, and the build check skips it. It still takes up a
// number: in kOptionSnapshot it is 2, and max_dte follows at 3.
inline constexpr FieldKind S = FieldKind::Spare;

// Each entry is a name, a number and a kind. The name must be that of a parameter the endpoint
// takes, and the numbers must ascend within 1 to 15, or the build stops in endpoint_table.cpp.
// Every list here counts up from 1 without a gap.
inline constexpr F kStockSnapshot[] = {{"symbols", 1, RT}, {"venue", 2, OT}, {"min_time", 3, OT}};
inline constexpr F kHistoryEod[] = {{"symbol", 1, T}, {"start_date", 2, T}, {"end_date", 3, T}};
inline constexpr F kStockHistoryOhlc[] = {
    {"symbol", 1, T},    {"date", 2, OT},  {"interval", 3, T},    {"start_time", 4, OT},
    {"end_time", 5, OT}, {"venue", 6, OT}, {"start_date", 7, OT}, {"end_date", 8, OT}};
// Without interval each later number drops by one: start_time is 3 here and 4 in the OHLC layout,
// venue 5 and not 6. A number belongs to its layout, so entries cannot be copied between lists
// unchanged.
inline constexpr F kStockHistoryTrade[] = {
    {"symbol", 1, T}, {"date", 2, OT},       {"start_time", 3, OT}, {"end_time", 4, OT},
    {"venue", 5, OT}, {"start_date", 6, OT}, {"end_date", 7, OT}};
inline constexpr F kStockHistoryTradeQuote[] = {
    {"symbol", 1, T},     {"date", 2, OT},  {"start_time", 3, OT}, {"end_time", 4, OT},
    {"exclusive", 5, OB}, {"venue", 6, OT}, {"start_date", 7, OT}, {"end_date", 8, OT}};
inline constexpr F kStockAtTime[] = {{"symbol", 1, T},
                                     {"start_date", 2, T},
                                     {"end_date", 3, T},
                                     {"time_of_day", 4, T},
                                     {"venue", 5, OT}};
// The endpoint table marks symbol as Optional here; a repeated field needs no optional kind for
// that, since it can hold no entries.
inline constexpr F kOptionListContracts[] = {
    {"request_type", 1, T}, {"symbol", 2, RT}, {"date", 3, T}, {"max_dte", 4, OI}};
inline constexpr F kOptionSnapshot[] = {{"contract", 1, C},
                                        {"empty_text", 2, S},
                                        {"max_dte", 3, OI},
                                        {"strike_range", 4, OI},
                                        {"min_time", 5, OT}};
inline constexpr F kOptionSnapshotTrade[] = {
    {"contract", 1, C}, {"empty_text", 2, S}, {"strike_range", 3, OI}, {"min_time", 4, OT}};
inline constexpr F kOptionSnapshotGreeks[] = {
    {"contract", 1, C},   {"empty_text", 2, S},        {"annual_dividend", 3, OD},
    {"rate_type", 4, OT}, {"rate_value", 5, OD},       {"stock_price", 6, OD},
    {"version", 7, OT},   {"max_dte", 8, OI},          {"strike_range", 9, OI},
    {"min_time", 10, OT}, {"use_market_value", 11, OB}};
inline constexpr F kOptionHistoryEod[] = {{"contract", 1, C}, {"start_date", 2, T},
                                          {"end_date", 3, T}, {"empty_text", 4, S},
                                          {"max_dte", 5, OI}, {"strike_range", 6, OI}};
// interval comes before the times here, at 4, but after them, at 6, in the quote and greeks
// layouts. Keep the order of each list as it is, because the build check compares names and
// ascending numbers, not the meaning of a position.
inline constexpr F kOptionHistoryOhlc[] = {
    {"contract", 1, C},      {"date", 2, OT},       {"empty_text", 3, S},
    {"interval", 4, T},      {"start_time", 5, OT}, {"end_time", 6, OT},
    {"strike_range", 7, OI}, {"start_date", 8, OT}, {"end_date", 9, OT}};
inline constexpr F kOptionHistoryTrade[] = {
    {"contract", 1, C},      {"date", 2, OT},       {"empty_text", 3, S},
    {"start_time", 4, OT},   {"end_time", 5, OT},   {"max_dte", 6, OI},
    {"strike_range", 7, OI}, {"start_date", 8, OT}, {"end_date", 9, OT}};
inline constexpr F kOptionHistoryQuote[] = {
    {"contract", 1, C},    {"date", 2, OT},     {"empty_text", 3, S}, {"start_time", 4, OT},
    {"end_time", 5, OT},   {"interval", 6, T},  {"max_dte", 7, OI},   {"strike_range", 8, OI},
    {"start_date", 9, OT}, {"end_date", 10, OT}};
inline constexpr F kOptionHistoryTradeQuote[] = {
    {"contract", 1, C},    {"date", 2, OT},      {"empty_text", 3, S}, {"start_time", 4, OT},
    {"end_time", 5, OT},   {"exclusive", 6, OB}, {"max_dte", 7, OI},   {"strike_range", 8, OI},
    {"start_date", 9, OT}, {"end_date", 10, OT}};
inline constexpr F kOptionHistoryOpenInterest[] = {
    {"contract", 1, C},      {"date", 2, OT},       {"empty_text", 3, S}, {"max_dte", 4, OI},
    {"strike_range", 5, OI}, {"start_date", 6, OT}, {"end_date", 7, OT}};
inline constexpr F kOptionHistoryGreeksEod[] = {
    {"contract", 1, C},    {"empty_text", 2, S},       {"start_date", 3, T},
    {"end_date", 4, T},    {"annual_dividend", 5, OD}, {"rate_type", 6, OT},
    {"rate_value", 7, OD}, {"version", 8, OT},         {"underlyer_use_nbbo", 9, OB},
    {"max_dte", 10, OI},   {"strike_range", 11, OI}};
inline constexpr F kOptionHistoryGreeks[] = {
    {"contract", 1, C},    {"date", 2, OT},     {"empty_text", 3, S},       {"start_time", 4, OT},
    {"end_time", 5, OT},   {"interval", 6, T},  {"annual_dividend", 7, OD}, {"rate_type", 8, OT},
    {"rate_value", 9, OD}, {"version", 10, OT}, {"strike_range", 11, OI},   {"start_date", 12, OT},
    {"end_date", 13, OT}};
// With no interval, annual_dividend is 6 and not 7 as in the list above. max_dte at 10 makes up
// the difference, so strike_range and the two dates are 11, 12 and 13 in both.
inline constexpr F kOptionHistoryTradeGreeks[] = {
    {"contract", 1, C},    {"date", 2, OT},          {"empty_text", 3, S},
    {"start_time", 4, OT}, {"end_time", 5, OT},      {"annual_dividend", 6, OD},
    {"rate_type", 7, OT},  {"rate_value", 8, OD},    {"version", 9, OT},
    {"max_dte", 10, OI},   {"strike_range", 11, OI}, {"start_date", 12, OT},
    {"end_date", 13, OT}};
inline constexpr F kOptionAtTime[] = {
    {"contract", 1, C},   {"start_date", 2, T}, {"end_date", 3, T},     {"time_of_day", 4, T},
    {"empty_text", 5, S}, {"max_dte", 6, OI},   {"strike_range", 7, OI}};
inline constexpr F kIndexSnapshot[] = {{"symbols", 1, RT}, {"min_time", 2, OT}};
inline constexpr F kIndexHistoryOhlc[] = {{"symbol", 1, T},      {"start_date", 2, T},
                                          {"end_date", 3, T},    {"interval", 4, T},
                                          {"start_time", 5, OT}, {"end_time", 6, OT}};
// date is 1 and symbol is 2, the reverse of the stock history layouts.
inline constexpr F kIndexHistoryPrice[] = {
    {"date", 1, OT},    {"symbol", 2, T},      {"start_time", 3, OT}, {"end_time", 4, OT},
    {"interval", 5, T}, {"start_date", 6, OT}, {"end_date", 7, OT}};
inline constexpr F kIndexAtTimePrice[] = {
    {"symbol", 1, T}, {"start_date", 2, T}, {"end_date", 3, T}, {"time_of_day", 4, T}};
inline constexpr F kCalendarOnDate[] = {{"date", 1, T}};
inline constexpr F kCalendarYear[] = {{"year", 1, T}};
inline constexpr F kStockListDates[] = {{"request_type", 1, T}, {"symbol", 2, RT}};
// Serves both option_list_expirations and index_list_dates, whose parameter lists differ in the
// normaliser.
inline constexpr F kSymbolList[] = {{"symbol", 1, RT}};
inline constexpr F kOptionListStrikes[] = {{"symbol", 1, RT}, {"expiration", 2, T}};
// The contract is number 2 because request_type comes first; in the other layouts that have a
// contract it is number 1.
inline constexpr F kOptionListDates[] = {
    {"request_type", 1, T}, {"contract", 2, C}, {"empty_text", 3, S}};

// Counterpart of families::none(). A row should use both or neither, since a parameter without a
// field fails the build.
inline constexpr std::span<const F> none() { return {}; }

}  // namespace velqor::endpoints::layouts
