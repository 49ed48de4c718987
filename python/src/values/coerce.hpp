// Conversions of friendlier Python arguments into the texts the request layer takes: an enum
// member for a text, a date or datetime for a YYYYMMDD text, a time for a time-of-day text, a
// number for a strike. Aware datetimes are placed in US-Eastern time. Texts pass unchanged
// (the request layer validates them). The callers add the parameter note to a failure.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "binding/fault.hpp"

namespace velqor::py {

// A str (or subclass) gives its text; any other object the text of its `value` attribute.
PyResult<std::string> coerce_str_or_enum_arg(PyObject* o);

struct EasternPlacement {
  std::int32_t date;       // YYYYMMDD
  std::int32_t ms_of_day;  // 0..86399999
};
// Empty for a value without a usable time zone; raises for a tz-aware time of day and for
// instants outside 1970-01-01T00:00Z..2100-12-31T23:59:59.999Z.
PyResult<std::optional<EasternPlacement>> to_eastern_wall_clock(PyObject* o);

PyResult<std::string> coerce_date_arg(PyObject* o);  // normally YYYYMMDD
PyResult<std::string> coerce_time_arg(PyObject* o);  // normally HH:MM:SS.mmm

struct StrikeArg {
  std::variant<std::int64_t, double, std::string> v;  // Int, Float, Text
  // Decimal integer; shortest round-trip float without exponent; the text unchanged.
  std::string text() const;
};
PyResult<StrikeArg> coerce_strike_arg(PyObject* o);

// A str is a list of that one symbol; any other object must be a sequence of str, taken in
// order as given.
PyResult<std::vector<std::string>> coerce_symbols_arg(PyObject* o);

}  // namespace velqor::py
