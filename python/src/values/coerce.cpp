/*
 * Turns loosely typed Python arguments into owned C++ values, leaving a raised Python exception
 * behind each failed result. Dates and times share one path: a str is copied out unchanged, a
 * zone-aware value goes through UTC to an Eastern day and millisecond, and a value without a
 * usable zone is formatted by its own strftime. Strikes are tried as integer, float and text in
 * turn. Callers must hold the interpreter lock throughout.
 */
#include "values/coerce.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <string_view>

#include "binding/args.hpp"
#include "binding/fault.hpp"
#include "core/kovra/types/eastern_clock.hpp"

namespace velqor::py {
namespace {

// 2100-12-31T23:59:59.999Z; everything before 1970 is above it when read as unsigned.
constexpr std::uint64_t kLastSupportedInstantMs = 4'133'980'799'999;

PyResult<Ref> attr(PyObject* o, const char* name) {
  Ref v = Ref::steal(PyObject_GetAttrString(o, name));
  if (!v) return raised();
  return v;
}

PyResult<std::int64_t> int_attr(PyObject* o, const char* name) {
  auto v = attr(o, name);
  if (!v) return raised();
  return arg::i64_bare(v->get());
}

// The text of a `strftime` result, which must be a str.
PyResult<std::string> strftime_text(PyObject* o, const char* format) {
  Ref r = Ref::steal(PyObject_CallMethod(o, "strftime", "s", format));
  if (!r) return raised();
  auto text = arg::text_bare(r.get());
  if (!text) return raised();
  return std::string(*text);
}

// The returned view points into `storage`, which must outlive it. A name or message that cannot be
// read falls back to "Exception" or an empty text, and the error raised by that attempt is
// cleared, so no exception is left pending.
std::string_view exception_text(PyObject* exc, std::string& storage) {
  Ref name =
      Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(exc)), "__name__"));
  Ref text = Ref::steal(PyObject_Str(exc));
  Py_ssize_t n1 = 0, n2 = 0;
  const char* a = name ? PyUnicode_AsUTF8AndSize(name.get(), &n1) : nullptr;
  const char* b = text ? PyUnicode_AsUTF8AndSize(text.get(), &n2) : nullptr;
  PyErr_Clear();
  storage = fmt::format("{}: {}", a ? std::string_view(a, n1) : "Exception",
                        b ? std::string_view(b, n2) : "");
  return storage;
}

}  // namespace

PyResult<std::string> coerce_str_or_enum_arg(PyObject* o) {
  if (PyUnicode_Check(o)) {
    Py_ssize_t n = 0;
    if (const char* p = PyUnicode_AsUTF8AndSize(o, &n)) return std::string(p, n);
    PyErr_Clear();  // a lone surrogate: reported below as not a text at all
  }
  Ref value = Ref::steal(PyObject_GetAttrString(o, "value"));
  if (!value) {
    if (!clear_unless_interrupt()) return raised();
    return std::unexpected(raise_error(PyExc_TypeError, "expected str or enum value"));
  }
  auto text = arg::text_bare(value.get());
  if (!text) return raised();
  return std::string(*text);
}

PyResult<std::optional<EasternPlacement>> to_eastern_wall_clock(PyObject* o) {
  Ref tzinfo = Ref::steal(PyObject_GetAttrString(o, "tzinfo"));
  if (!tzinfo) {
    // An object with no tzinfo attribute, such as a plain date, counts as having no zone, so the
    // callers go on to its strftime.
    if (!clear_unless_interrupt()) return raised();
    return std::nullopt;
  }
  if (tzinfo.get() == Py_None) return std::nullopt;
  // A datetime.time can carry a tzinfo but has no date method, and without a day its UTC offset
  // cannot be settled.
  Ref date_attr = Ref::steal(PyObject_GetAttrString(o, "date"));
  if (!date_attr) {
    if (!clear_missing_attribute()) return raised();
    return std::unexpected(raise_error(
        PyExc_ValueError,
        "a time with a tzinfo has no date to place it in Eastern Time; pass a naive Eastern "
        "wall-clock time or an aware datetime"));
  }
  Ref offset = Ref::steal(PyObject_CallMethod(o, "utcoffset", nullptr));
  if (!offset) return raised();
  // Python counts a datetime as naive when its tzinfo gives no offset. Going on would make
  // astimezone read it as the machine's local time.
  if (offset.get() == Py_None) return std::nullopt;

  Ref datetime = Ref::steal(PyImport_ImportModule("datetime"));
  if (!datetime) return raised();
  auto timezone = attr(datetime.get(), "timezone");
  if (!timezone) return raised();
  auto utc = attr(timezone->get(), "utc");
  if (!utc) return raised();
  Ref u = Ref::steal(PyObject_CallMethod(o, "astimezone", "O", utc->get()));
  if (!u) return raised();

  // year, month, day, hour, minute, second, microsecond of the UTC reading.
  static constexpr const char* kFields[] = {"year",   "month",  "day",        "hour",
                                            "minute", "second", "microsecond"};
  std::int64_t f[std::size(kFields)];
  for (std::size_t i = 0; i < std::size(kFields); ++i) {
    auto v = int_attr(u.get(), kFields[i]);
    if (!v) return raised();
    f[i] = *v;
  }
  const std::int64_t days =
      civil::days_from_civil(f[0], static_cast<unsigned>(f[1]), static_cast<unsigned>(f[2]));
  // Microseconds are cut, not rounded. 2024-07-01T12:30:00.250999Z is day 19905 plus 45,000,250
  // ms, giving 1,719,837,000,250; at an offset of -4 hours the result is date 20240701 and
  // ms_of_day 30,600,250.
  const std::int64_t instant =
      ((f[3] * 60 + f[4]) * 60 + f[5]) * 1000 + days * types::kMsPerDay + f[6] / 1000;
  if (static_cast<std::uint64_t>(instant) > kLastSupportedInstantMs) {
    Ref repr = Ref::steal(PyObject_Repr(o));
    if (!repr) return raised();
    Py_ssize_t n = 0;
    const char* r = PyUnicode_AsUTF8AndSize(repr.get(), &n);
    if (r == nullptr) return raised();
    return std::unexpected(
        raise_error(PyExc_ValueError,
                    fmt::format("{} is outside the supported date range", std::string_view(r, n))));
  }
  const std::int64_t local = instant + types::eastern_utc_offset_ms(instant);
  // The local value can be negative just after the epoch, hence the floor: instant 0 at -5 hours
  // is -18,000,000, which is day -1 and 68,400,000 ms, or 19:00 on 1969-12-31.
  const std::int64_t day_number = civil::floor_div(local, types::kMsPerDay);
  const std::int64_t ms = local - day_number * types::kMsPerDay;
  return EasternPlacement{civil::to_yyyymmdd(civil::civil_from_days(day_number)),
                          static_cast<std::int32_t>(ms)};
}

namespace {

// A str passes unchanged (the request layer validates it); anything else is placed in Eastern
// time when it carries a time zone.
struct DateOrTime {
  // At most one of the two is set; both empty means the caller must format the object itself.
  std::optional<std::string> text;
  std::optional<EasternPlacement> placed;
};

PyResult<DateOrTime> text_or_placement(PyObject* o) {
  if (PyUnicode_Check(o)) {
    auto text = arg::text_bare(o);
    if (!text) return raised();
    return DateOrTime{std::string(*text), std::nullopt};
  }
  auto placed = to_eastern_wall_clock(o);
  if (!placed) return raised();
  return DateOrTime{std::nullopt, *placed};
}

}  // namespace

PyResult<std::string> coerce_date_arg(PyObject* o) {
  auto v = text_or_placement(o);
  if (!v) return raised();
  if (v->text) return std::move(*v->text);
  // The Eastern day can differ from the value's own: 2024-07-01T01:00Z gives 20240630.
  if (v->placed) return std::to_string(v->placed->date);
  return strftime_text(o, "%Y%m%d");
}

PyResult<std::string> coerce_time_arg(PyObject* o) {
  auto v = text_or_placement(o);
  if (!v) return raised();
  if (v->text) return std::move(*v->text);
  if (v->placed) {
    const std::int32_t ms = v->placed->ms_of_day;
    return fmt::format("{:02}:{:02}:{:02}.{:03}", ms / 3'600'000, ms / 60'000 % 60, ms / 1000 % 60,
                       ms % 1000);
  }
  auto text = strftime_text(o, "%H:%M:%S.%f");
  if (!text) return raised();
  // Microseconds cut to milliseconds, when the fraction is all digits and long enough.
  const std::size_t dot = text->find('.');
  // "09:30:00.123456" has its dot at index 8 and is resized to 12 characters, "09:30:00.123". A
  // text with no dot, a short fraction or a non-digit in it is returned as strftime gave it.
  if (dot == std::string::npos || text->size() - dot - 1 < 3) return text;
  for (std::size_t i = dot + 1; i < text->size(); ++i) {
    if ((*text)[i] < '0' || (*text)[i] > '9') return text;
  }
  text->resize(dot + 4);
  return text;
}

std::string StrikeArg::text() const {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  const double d = std::get<double>(v);
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  // Fixed notation of a double can need over 300 characters, for very large and very small values
  // alike; 400 holds them all. 150.0 becomes "150".
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// The integer goes first so that an int is kept exact instead of passing through a double. Each
// failed try has its exception taken off before the next conversion runs, and the three are quoted
// together in one TypeError if none succeeds.
PyResult<StrikeArg> coerce_strike_arg(PyObject* o) {
  std::string errors[3];
  if (auto i = arg::i64_bare(o)) return StrikeArg{*i};
  Ref e0 = take_exception();
  if (auto f = arg::f64_bare(o)) return StrikeArg{*f};
  Ref e1 = take_exception();
  if (auto t = arg::text_bare(o)) return StrikeArg{std::string(*t)};
  Ref e2 = take_exception();
  const Ref* excs[] = {&e0, &e1, &e2};
  std::string storage[3];
  for (int k = 0; k < 3; ++k) {
    errors[k] = *excs[k] ? std::string(exception_text(excs[k]->get(), storage[k])) : "";
  }
  return std::unexpected(raise_error(
      PyExc_TypeError,
      fmt::format("expected an int, a float or a str for StrikeArg (Int | Float | Text):\n"
                  "  Int: {}\n  Float: {}\n  Text: {}",
                  errors[0], errors[1], errors[2])));
}

PyResult<std::vector<std::string>> coerce_symbols_arg(PyObject* o) {
  std::vector<std::string> out;
  // A str is itself a sequence, so without this check first "SPY" would become "S", "P" and "Y".
  if (PyUnicode_Check(o)) {
    auto text = arg::text_bare(o);
    if (!text) return raised();
    out.emplace_back(*text);
    return out;
  }
  if (!PySequence_Check(o)) return std::unexpected(raise_cast_error(o, "Sequence"));
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) return raised();
  out.reserve(static_cast<std::size_t>(n));
  // The length is read once; if the sequence shrinks meanwhile, fetching the missing item raises
  // and the call fails.
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(o, i));
    if (!item) return raised();
    auto text = arg::text_bare(item.get());
    if (!text) return raised();
    out.emplace_back(*text);
  }
  return out;
}

}  // namespace velqor::py
