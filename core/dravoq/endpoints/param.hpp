// The parameters an endpoint can take: their value kinds, defaults and names. The name of a
// parameter is also the name of the request field it fills.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velqor::endpoints {

enum class Param : std::uint8_t {
  Symbol,
  Symbols,
  Expiration,
  Strike,
  Right,
  Date,
  StartDate,
  EndDate,
  TimeOfDay,
  RequestType,
  Year,
  Interval,
  StartTime,
  EndTime,
  Venue,
  RateType,
  Version,
  MinTime,
  AnnualDividend,
  RateValue,
  StockPrice,
  MaxDte,
  StrikeRange,
  UseMarketValue,
  UnderlyerUseNbbo,
  Exclusive,
};
inline constexpr std::size_t kParamCount = 26;

// What a builder holds for the parameter.
enum class ValueKind : std::uint8_t { Text, TextList, Double, Int32, Bool };

struct ParamInfo {
  std::string_view name;
  ValueKind kind;
  // The value a builder starts with when the endpoint gives the parameter a default; absent
  // means the parameter starts absent (or is required).
  std::optional<std::string_view> default_text;
  std::optional<bool> default_flag;
};

inline constexpr std::array<ParamInfo, kParamCount> kParams = {{
    {"symbol", ValueKind::Text, std::nullopt, std::nullopt},
    {"symbols", ValueKind::TextList, std::nullopt, std::nullopt},
    {"expiration", ValueKind::Text, std::nullopt, std::nullopt},
    {"strike", ValueKind::Text, "*", std::nullopt},
    {"right", ValueKind::Text, "both", std::nullopt},
    {"date", ValueKind::Text, std::nullopt, std::nullopt},
    {"start_date", ValueKind::Text, std::nullopt, std::nullopt},
    {"end_date", ValueKind::Text, std::nullopt, std::nullopt},
    {"time_of_day", ValueKind::Text, std::nullopt, std::nullopt},
    {"request_type", ValueKind::Text, std::nullopt, std::nullopt},
    {"year", ValueKind::Text, std::nullopt, std::nullopt},
    {"interval", ValueKind::Text, "1s", std::nullopt},
    {"start_time", ValueKind::Text, "09:30:00", std::nullopt},
    {"end_time", ValueKind::Text, "16:00:00", std::nullopt},
    {"venue", ValueKind::Text, "nqb", std::nullopt},
    {"rate_type", ValueKind::Text, "sofr", std::nullopt},
    {"version", ValueKind::Text, "latest", std::nullopt},
    {"min_time", ValueKind::Text, std::nullopt, std::nullopt},
    {"annual_dividend", ValueKind::Double, std::nullopt, std::nullopt},
    {"rate_value", ValueKind::Double, std::nullopt, std::nullopt},
    {"stock_price", ValueKind::Double, std::nullopt, std::nullopt},
    {"max_dte", ValueKind::Int32, std::nullopt, std::nullopt},
    {"strike_range", ValueKind::Int32, std::nullopt, std::nullopt},
    {"use_market_value", ValueKind::Bool, std::nullopt, false},
    {"underlyer_use_nbbo", ValueKind::Bool, std::nullopt, false},
    {"exclusive", ValueKind::Bool, std::nullopt, true},
}};

constexpr const ParamInfo& param_info(Param p) { return kParams[static_cast<std::size_t>(p)]; }
constexpr std::string_view param_name(Param p) { return param_info(p).name; }
constexpr bool has_default(Param p) {
  return param_info(p).default_text.has_value() || param_info(p).default_flag.has_value();
}

constexpr std::optional<Param> param_by_name(std::string_view name) {
  for (std::size_t i = 0; i < kParamCount; ++i)
    if (kParams[i].name == name) return static_cast<Param>(i);
  return std::nullopt;
}

// How a parameter's value is checked or rewritten before it is placed in the request.
enum class Normaliser : std::uint8_t {
  None,
  DateText,      // YYYY-MM-DD loses its dashes; anything else unchanged
  TimeOfDay,     // milliseconds or H:M[:S[.f]] become HH:MM:SS.mmm
  Strike,        // empty or "*" becomes "*"
  Right,         // call / put / both; anything else fails the call
  SymbolList,    // comma list, trimmed, empty pieces dropped; none left fails
  SingleSymbol,  // the list form reduced to exactly one distinct symbol
};

// Required: given to the constructor. Defaulted: starts with the default of kParams.
// Optional: starts absent.
enum class Presence : std::uint8_t { Required, Defaulted, Optional };

struct ParamUse {
  Param param;
  Presence presence;
  Normaliser normaliser = Normaliser::None;
};

}  // namespace velqor::endpoints
