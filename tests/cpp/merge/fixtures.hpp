// Small builders shared by the accumulation, merge and decoding tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/dravoq/decode/accumulate.hpp"
#include "core/dravoq/decode/tick_rows.hpp"
#include "core/dravoq/decode/symbols.hpp"
#include "core/error/error.hpp"
#include "tests/cpp/extract/table_builder.hpp"

namespace velqor::decode::testing {

using Strings = std::vector<std::string>;
using OptStrings = std::vector<std::optional<std::string>>;

inline SymbolColumn not_recorded() { return {SymbolColumn::NotRecorded{}}; }
inline SymbolColumn uniform(std::optional<std::string> s) {
  return {SymbolColumn::Uniform{std::move(s)}};
}
inline SymbolColumn per_row(OptStrings s) { return {SymbolColumn::PerRow{std::move(s)}}; }

inline std::string describe(const SymbolColumn& s) {
  if (std::holds_alternative<SymbolColumn::NotRecorded>(s.v)) return "NotRecorded";
  const auto one = [](const std::optional<std::string>& t) {
    return t ? "\"" + *t + "\"" : std::string("none");
  };
  if (const auto* u = std::get_if<SymbolColumn::Uniform>(&s.v)) return "Uniform " + one(u->symbol);
  std::string out = "PerRow [";
  for (const auto& t : std::get<SymbolColumn::PerRow>(s.v).symbols) out += one(t) + " ";
  return out + "]";
}

// A list's settled symbol read as the two fields a typed list shows: one text for every row,
// or one text per row (the empty text for a row without one).
inline std::optional<std::string> list_symbol(const SymbolColumn& s) {
  const auto* u = std::get_if<SymbolColumn::Uniform>(&s.v);
  return u ? u->symbol : std::nullopt;
}
inline std::optional<Strings> list_row_symbols(const SymbolColumn& s) {
  const auto* p = std::get_if<SymbolColumn::PerRow>(&s.v);
  if (!p) return std::nullopt;
  Strings out;
  for (const auto& t : p->symbols) out.push_back(t.value_or(""));
  return out;
}

// The display text of a failure, and whether it is the Decode error of kind Codec that every
// extraction failure becomes.
template <class T>
std::string failure(const Result<T>& r) {
  if (r) return "ok";
  const auto* d = r.error().template get<Error::Decode>();
  if (!d || !std::holds_alternative<DecodeErrorKind::Codec>(d->kind.v)) {
    return "not a codec error: " + r.error().display();
  }
  return d->message;
}

// Rights and expirations of the contracts the merge tests' rows name.
inline constexpr std::int32_t C = kRightCall, P = kRightPut;
inline constexpr std::int32_t kJan = 20240119, kFeb = 20240216;

// A trade row whose ms_of_day is its id, of the contract given (none by default).
struct TradeRow {
  std::int32_t id;
  std::int32_t expiration = 0;
  double strike = 0.0;
  std::int32_t right = 0;
};

inline TickVec<TradeTick> trade_rows(const std::vector<TradeRow>& ts) {
  TickVec<TradeTick> out;
  for (const TradeRow& t : ts) {
    TradeTick r{};
    r.ms_of_day = t.id;
    r.expiration = t.expiration;
    r.strike = t.strike;
    r.right = t.right;
    out.push_back(r);
  }
  return out;
}

inline const Strings kTradeHeaders = {"ms_of_day", "price", "root", "expiration", "strike",
                                      "right"};

// One band's trades, as a band of a sharded pull hands them to the merge.
inline BandTicks<TradeTick> trade_band(const std::vector<TradeRow>& rows,
                                       SymbolColumn s = not_recorded(),
                                       Strings headers = kTradeHeaders) {
  return {std::move(headers), trade_rows(rows), std::move(s)};
}

}  // namespace velqor::decode::testing
