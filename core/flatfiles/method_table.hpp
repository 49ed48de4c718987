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

inline constexpr NamespaceMethod kNamespaceMethods[] = {
    {"request", false, std::nullopt, std::nullopt, "($self, sec_type, req_type, date)",
     "Download one trading day of a dataset and decode it into a FlatFileRowList."},
    {"request_async", true, std::nullopt, std::nullopt, "($self, sec_type, req_type, date)",
     "Awaitable form of request()."},
    {"stock_eod", false, FlatFileSecType::Stock, FlatFileReqType::Eod, "($self, date)",
     "End-of-day stock rows of one trading day."},
    {"stock_eod_async", true, FlatFileSecType::Stock, FlatFileReqType::Eod, "($self, date)",
     "Awaitable form of stock_eod()."},
    {"option_eod", false, FlatFileSecType::Option, FlatFileReqType::Eod, "($self, date)",
     "End-of-day option rows of one trading day."},
    {"option_eod_async", true, FlatFileSecType::Option, FlatFileReqType::Eod, "($self, date)",
     "Awaitable form of option_eod()."},
    {"stock_trade_quote", false, FlatFileSecType::Stock, FlatFileReqType::TradeQuote,
     "($self, date)", "Stock trades with the quote in force, one trading day."},
    {"stock_trade_quote_async", true, FlatFileSecType::Stock, FlatFileReqType::TradeQuote,
     "($self, date)", "Awaitable form of stock_trade_quote()."},
    {"option_trade_quote", false, FlatFileSecType::Option, FlatFileReqType::TradeQuote,
     "($self, date)", "Option trades with the quote in force, one trading day."},
    {"option_trade_quote_async", true, FlatFileSecType::Option, FlatFileReqType::TradeQuote,
     "($self, date)", "Awaitable form of option_trade_quote()."},
    {"option_open_interest", false, FlatFileSecType::Option, FlatFileReqType::OpenInterest,
     "($self, date)", "Option open interest of one trading day."},
    {"option_open_interest_async", true, FlatFileSecType::Option, FlatFileReqType::OpenInterest,
     "($self, date)", "Awaitable form of option_open_interest()."},
};

}  // namespace velqor::flatfiles
