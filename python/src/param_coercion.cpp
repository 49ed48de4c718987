/*
 * Converts one Python argument into the value a request builder stores, in two steps:
 * coercion_of() maps the parameter to a coercion, and coerce_param() runs it and wraps the result
 * as a ParamValue. A compile-time check ties that mapping to the value kinds declared in the
 * endpoint tables.
 */
#include "param_coercion.hpp"

#include "binding/args.hpp"
#include "coerce.hpp"

namespace velqor::py {
namespace {

using endpoints::ValueKind;
using EndpointParam = endpoints::Param;

enum class Coercion : std::uint8_t { Text, Date, Time, Symbols, Int32, Double, Flag };

// Unlisted parameters are treated as text. A new date or time parameter has to be listed here by
// hand: its builder kind is Text as well, so the check below cannot tell that it was forgotten.
constexpr Coercion coercion_of(EndpointParam p) {
  switch (p) {
    case EndpointParam::Symbols:
      return Coercion::Symbols;
    case EndpointParam::Expiration:
    case EndpointParam::Date:
    case EndpointParam::StartDate:
    case EndpointParam::EndDate:
      return Coercion::Date;
    case EndpointParam::TimeOfDay:
    case EndpointParam::StartTime:
    case EndpointParam::EndTime:
    case EndpointParam::MinTime:
      return Coercion::Time;
    case EndpointParam::AnnualDividend:
    case EndpointParam::RateValue:
    case EndpointParam::StockPrice:
      return Coercion::Double;
    case EndpointParam::MaxDte:
    case EndpointParam::StrikeRange:
      return Coercion::Int32;
    case EndpointParam::UseMarketValue:
    case EndpointParam::UnderlyerUseNbbo:
    case EndpointParam::Exclusive:
      return Coercion::Flag;
    default:
      return Coercion::Text;
  }
}

// Every coercion yields the value kind the builder holds for that parameter.
constexpr ValueKind kind_of(Coercion c) {
  switch (c) {
    case Coercion::Symbols:
      return ValueKind::TextList;
    case Coercion::Int32:
      return ValueKind::Int32;
    case Coercion::Double:
      return ValueKind::Double;
    case Coercion::Flag:
      return ValueKind::Bool;
    // Text, Date and Time all end here, since dates and times reach the builder as text.
    default:
      return ValueKind::Text;
  }
}

// Walks the parameters by number, so the enumerators must run from 0 to kParamCount - 1 without
// gaps. Dropping MaxDte from the Int32 cases, for instance, would make it Text here against Int32
// in its info, and the build would stop.
consteval bool coercions_match_builder() {
  for (std::size_t i = 0; i < endpoints::kParamCount; ++i) {
    const auto p = static_cast<EndpointParam>(i);
    if (kind_of(coercion_of(p)) != endpoints::param_info(p).kind) return false;
  }
  return true;
}
static_assert(coercions_match_builder(), "a parameter's coercion and its builder kind disagree");

// Adds the parameter's name to the exception already pending, so it suits coercions that are not
// given the name themselves.
template <class T>
PyResult<endpoints::ParamValue> noted(PyResult<T> r, std::string_view name) {
  if (!r) {
    add_param_note(name);
    return raised();
  }
  return endpoints::ParamValue(std::move(*r));
}

}  // namespace

PyResult<endpoints::ParamValue> coerce_param(EndpointParam p, PyObject* o,
                                             std::string_view note_name) {
  switch (coercion_of(p)) {
    case Coercion::Text:
      return noted(coerce_str_or_enum_arg(o), note_name);
    case Coercion::Date:
      return noted(coerce_date_arg(o), note_name);
    case Coercion::Time:
      return noted(coerce_time_arg(o), note_name);
    case Coercion::Symbols:
      return noted(coerce_symbols_arg(o), note_name);
    case Coercion::Double:
      return noted(arg::f64_bare(o), note_name);
    // The integer and flag readers receive the name directly, so their results bypass noted().
    case Coercion::Int32: {
      auto v = arg::i32(o, note_name);
      if (!v) return raised();
      return endpoints::ParamValue(*v);
    }
    case Coercion::Flag: {
      auto v = arg::boolean(o, note_name);
      if (!v) return raised();
      return endpoints::ParamValue(*v);
    }
  }
  // Reached only if the value matches no enumerator; the switch has no default, which lets
  // compilers warn when a new coercion is left unhandled.
  return std::unexpected(raise_panic("unknown coercion"));
}

}  // namespace velqor::py
