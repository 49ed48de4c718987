// The values of the streamed batches' columns that come from an event's contract: symbol,
// sec_type, expiration, strike and right, one function a column taking the contract. The column
// table's getters (events.cpp) and the recorder's tiles (batch_reader.cpp), which read each
// event's contract once for all of these columns, both give them through these, so that a batch
// and an event never disagree. A nullopt is the column's null.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/strelq/contract.hpp"

namespace velqor::strelq::contract_column {

inline std::string_view symbol(const Contract& c) { return c.symbol_text(); }

inline std::int64_t sec_type(const Contract& c) { return static_cast<std::int64_t>(c.sec_type); }

// YYYYMMDD.
inline std::optional<std::int64_t> expiration(const Contract& c) {
  if (!c.expiration) return std::nullopt;
  return *c.expiration;
}

// In dollars: the contract holds thousandths of one.
inline std::optional<double> strike(const Contract& c) {
  if (!c.strike_thousandths) return std::nullopt;
  return static_cast<double>(*c.strike_thousandths) / 1000.0;
}

// "C" for a call, "P" for a put.
inline std::optional<std::string_view> right(const Contract& c) {
  if (!c.is_call) return std::nullopt;
  return std::string_view(*c.is_call ? "C" : "P");
}

}  // namespace velqor::strelq::contract_column
