// The methods of the Python flat-file namespace: one row each, from which the binding generates
// them. A row either fixes the dataset (a shortcut) or takes it from the call's arguments.
#pragma once

#include <optional>
#include <string_view>

#include "core/flatfiles/dataset_table.hpp"

namespace velqor::flatfiles {

struct NamespaceMethod {
  std::string_view name;
  bool awaitable;                          // returns an awaitable of the rows
  std::optional<FlatFileSecType> sec_type;  // absent: the `sec_type` argument
  std::optional<FlatFileReqType> req_type;  // absent: the `req_type` argument
  std::string_view signature;              // the Python text signature
  std::string_view doc;
};

// In the order of the class's method table: the blocking forms, then the awaitable ones.
inline constexpr NamespaceMethod kNamespaceMethods[] = {
    {"option_trade_quote", false, FlatFileSecType::Option, FlatFileReqType::TradeQuote,
     "($self, date)", "Decoded option trade-quote flat file for `date` (YYYYMMDD)."},
    {"option_open_interest", false, FlatFileSecType::Option, FlatFileReqType::OpenInterest,
     "($self, date)", "Decoded option open-interest flat file for `date` (YYYYMMDD)."},
    {"option_eod", false, FlatFileSecType::Option, FlatFileReqType::Eod, "($self, date)",
     "Decoded option-EOD flat file for `date` (YYYYMMDD)."},
    {"stock_trade_quote", false, FlatFileSecType::Stock, FlatFileReqType::TradeQuote,
     "($self, date)", "Decoded stock trade-quote flat file for `date` (YYYYMMDD)."},
    {"stock_eod", false, FlatFileSecType::Stock, FlatFileReqType::Eod, "($self, date)",
     "Decoded stock-EOD flat file for `date` (YYYYMMDD)."},
    {"request", false, std::nullopt, std::nullopt, "($self, sec_type, req_type, date)",
     "Generic dispatcher: decoded flat file of any served (`sec_type`, `req_type`) pair for "
     "`date` (YYYYMMDD). `sec_type` and `req_type` accept the same strings as the shortcuts "
     "(e.g. \"OPTION\", \"QUOTE\"), for call shapes that come from configuration."},
    {"option_trade_quote_async", true, FlatFileSecType::Option, FlatFileReqType::TradeQuote,
     "($self, date)", "Awaitable option trade-quote flat file for `date` (YYYYMMDD)."},
    {"option_open_interest_async", true, FlatFileSecType::Option, FlatFileReqType::OpenInterest,
     "($self, date)", "Awaitable option open-interest flat file for `date` (YYYYMMDD)."},
    {"option_eod_async", true, FlatFileSecType::Option, FlatFileReqType::Eod, "($self, date)",
     "Awaitable option-EOD flat file for `date` (YYYYMMDD)."},
    {"stock_trade_quote_async", true, FlatFileSecType::Stock, FlatFileReqType::TradeQuote,
     "($self, date)", "Awaitable stock trade-quote flat file for `date` (YYYYMMDD)."},
    {"stock_eod_async", true, FlatFileSecType::Stock, FlatFileReqType::Eod, "($self, date)",
     "Awaitable stock-EOD flat file for `date` (YYYYMMDD)."},
    {"request_async", true, std::nullopt, std::nullopt, "($self, sec_type, req_type, date)",
     "Awaitable form of `request`: decoded flat file of any served (`sec_type`, `req_type`) "
     "pair for `date` (YYYYMMDD)."},
};

}  // namespace velqor::flatfiles
