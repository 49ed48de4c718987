// How the Python surface accepts each parameter of the endpoint table: the coercion that turns
// an argument into the value the request builder holds. The methods and builders convert by it,
// and the type information derives each parameter's annotation from it, so the two cannot
// disagree. No Python here: the stub generator's facts tool reads it too.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/dravoq/endpoints/param.hpp"

namespace velqor::py {

enum class Coercion : std::uint8_t { Text, Date, Time, Symbols, Int32, Double, Flag };

constexpr Coercion coercion_of(endpoints::Param p) {
  using endpoints::Param;
  switch (p) {
    case Param::Symbols:
      return Coercion::Symbols;
    case Param::Expiration:
    case Param::Date:
    case Param::StartDate:
    case Param::EndDate:
      return Coercion::Date;
    case Param::TimeOfDay:
    case Param::StartTime:
    case Param::EndTime:
    case Param::MinTime:
      return Coercion::Time;
    case Param::AnnualDividend:
    case Param::RateValue:
    case Param::StockPrice:
      return Coercion::Double;
    case Param::MaxDte:
    case Param::StrikeRange:
      return Coercion::Int32;
    case Param::UseMarketValue:
    case Param::UnderlyerUseNbbo:
    case Param::Exclusive:
      return Coercion::Flag;
    default:
      return Coercion::Text;
  }
}

// Every coercion yields the value kind the builder holds for that parameter.
constexpr endpoints::ValueKind kind_of(Coercion c) {
  using endpoints::ValueKind;
  switch (c) {
    case Coercion::Symbols:
      return ValueKind::TextList;
    case Coercion::Int32:
      return ValueKind::Int32;
    case Coercion::Double:
      return ValueKind::Double;
    case Coercion::Flag:
      return ValueKind::Bool;
    default:
      return ValueKind::Text;
  }
}

consteval bool coercions_match_builder() {
  for (std::size_t i = 0; i < endpoints::kParamCount; ++i) {
    const auto p = static_cast<endpoints::Param>(i);
    if (kind_of(coercion_of(p)) != endpoints::param_info(p).kind) return false;
  }
  return true;
}
static_assert(coercions_match_builder(), "a parameter's coercion and its builder kind disagree");

}  // namespace velqor::py
