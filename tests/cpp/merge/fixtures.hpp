// Small builders shared by the accumulation, merge and decoding tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/dravoq/stream/accumulate.hpp"
#include "core/error/error.hpp"
#include "tests/cpp/extract/table_builder.hpp"

namespace velqor::stream::testing {

using decode::testing::make_table;
using decode::testing::null;
using decode::testing::num;
using decode::testing::text;
using decode::testing::V;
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

// The display text of a failure, and whether it is the Decode error of kind Codec that every
// extraction failure becomes.
template <class T>
std::string failure(const Result<T>& r) {
  if (r) return "ok";
  const auto* d = r.error().template get<Error::Decode>();
  if (!d || !std::holds_alternative<decode::DecodeErrorKind::Codec>(d->kind.v)) {
    return "not a codec error: " + r.error().display();
  }
  return d->message;
}

}  // namespace velqor::stream::testing
