/*
 * Matches the arguments of a Python call to a signature's parameters and converts single Python
 * objects to C++ values. Both bind_args overloads reduce their calling convention to positional
 * objects plus Keyword pairs, and bind_all then fills one slot per parameter or raises TypeError.
 * The integer converters share index_of and the two range-checked readers below it, and noted adds
 * the parameter's name to a failure. Slots and text views borrow from the Python objects, so the
 * caller must keep the arguments alive while using them.
 */
#include "binding/args.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>
#include <vector>

namespace velqor::py {
namespace {

struct Keyword {
  PyObject* name;
  PyObject* value;
};

// Serves message texts and name comparisons: a str with no UTF-8 form, such as one holding a lone
// surrogate, gives an empty view and its error is cleared. Otherwise the view points into a buffer
// the str owns and lasts no longer than `s`.
std::string_view utf8_of(PyObject* s) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  if (p == nullptr) {
    PyErr_Clear();
    return {};
  }
  return {p, static_cast<std::size_t>(n)};
}

Raised type_error(std::string message) { return raise_error(PyExc_TypeError, message); }

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as the interpreter lists missing arguments.
std::string name_list(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += fmt::format("'{}'", names[i]);
  }
  return out;
}

// `out` needs a slot for every parameter, and positional parameters must precede keyword-only ones
// in sig.params, since argument i goes straight to slot i. A failure may leave `out` partly
// filled.
bool bind_all(const Signature& sig, std::span<PyObject* const> positional,
              std::span<const Keyword> keywords, std::span<PyObject*> out) {
  std::fill(out.begin(), out.end(), nullptr);
  std::size_t n_pos = 0, n_pos_default = 0;
  for (const Param& p : sig.params) {
    if (p.keyword_only) continue;
    ++n_pos;
    if (!p.required()) ++n_pos_default;
  }
  if (positional.size() > n_pos) {
    // Unlike the interpreter's own text: "arguments" whatever the count, and no clause about the
    // keyword arguments given.
    const std::size_t given = positional.size();
    // With parameters (a, b=None, *, c), n_pos is 2 and n_pos_default is 1, so three positional
    // arguments report "takes from 1 to 2".
    const std::string takes = n_pos_default > 0
                                  ? fmt::format("from {} to {}", n_pos - n_pos_default, n_pos)
                                  : fmt::format("{}", n_pos);
    type_error(fmt::format("{}() takes {} positional arguments but {} {} given", sig.qualname,
                           takes, given, given == 1 ? "was" : "were"));
    return false;
  }
  for (std::size_t i = 0; i < positional.size(); ++i) out[i] = positional[i];
  for (const Keyword& k : keywords) {
    const std::string_view name = utf8_of(k.name);
    std::size_t i = 0;
    while (i < sig.params.size() && sig.params[i].name != name) ++i;
    if (i == sig.params.size()) {
      type_error(fmt::format("{}() got an unexpected keyword argument '{}'", sig.qualname, name));
      return false;
    }
    // Slots filled by position count too: for f(a), the call f(1, a=2) finds slot 0 taken.
    if (out[i] != nullptr) {
      type_error(fmt::format("{}() got multiple values for argument '{}'", sig.qualname, name));
      return false;
    }
    out[i] = k.value;
  }
  // Positional parameters come first and return on their own: with one of each kind missing, the
  // error names just the positional one.
  for (const bool kwonly : {false, true}) {
    std::vector<std::string_view> missing;
    for (std::size_t i = 0; i < sig.params.size(); ++i) {
      const Param& p = sig.params[i];
      if (p.keyword_only == kwonly && p.required() && out[i] == nullptr) missing.push_back(p.name);
    }
    if (!missing.empty()) {
      type_error(fmt::format("{}() missing {} required {} argument{}: {}", sig.qualname,
                             missing.size(), kwonly ? "keyword" : "positional",
                             missing.size() == 1 ? "" : "s", name_list(missing)));
      return false;
    }
  }
  return true;
}

// `text` must outlive the formatting, since `shown` points into it. If str() fails, as it can on
// an int with very many digits, "value" stands in and the OverflowError replaces that failure.
Raised range_error(PyObject* value, std::string_view what) {
  Ref text = Ref::steal(PyObject_Str(value));
  const std::string_view shown = text ? utf8_of(text.get()) : std::string_view("value");
  return raise_error(PyExc_OverflowError, fmt::format("{} is out of range for {}", shown, what));
}

// The int behind `o`: itself, or its __index__ (TypeError from the interpreter otherwise).
PyResult<Ref> index_of(PyObject* o) {
  // A bool is an int subclass, so True passes as 1; a float has no __index__ and is refused rather
  // than truncated.
  Ref idx = PyLong_Check(o) ? Ref::borrow(o) : Ref::steal(PyNumber_Index(o));
  if (!idx) return raised();
  return idx;
}

PyResult<std::uint64_t> unsigned_in(PyObject* o, std::uint64_t max, std::string_view what) {
  auto idx = index_of(o);
  if (!idx) return raised();
  const unsigned long long v = PyLong_AsUnsignedLongLong(idx->get());
  // The error marker is also the largest 64-bit value, so PyErr_Occurred decides:
  // 18446744073709551615 sets no error and passes for u64, while -1 and 2**64 set one, replaced
  // below by the message with the range. For u16, 65536 converts without error but exceeds max and
  // ends the same way.
  if ((v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) || v > max) {
    PyErr_Clear();
    return std::unexpected(range_error(idx->get(), what));
  }
  return v;
}

PyResult<std::int64_t> signed_in(PyObject* o, std::int64_t min, std::int64_t max,
                                 std::string_view what) {
  auto idx = index_of(o);
  if (!idx) return raised();
  const long long v = PyLong_AsLongLong(idx->get());
  // Here -1 is an ordinary value, a failure only with an error pending.
  if ((v == -1 && PyErr_Occurred()) || v < min || v > max) {
    PyErr_Clear();
    return std::unexpected(range_error(idx->get(), what));
  }
  return v;
}

// Must run while the exception behind `r` is still pending, as that is what the note is attached
// to.
template <class T>
PyResult<T> noted(PyResult<T> r, std::string_view param) {
  if (!r) add_param_note(param);
  return r;
}

// Goes by the type's names, so NumPy need not be imported here. The module is compared too,
// because Python's own bool shares one of the two accepted names.
bool is_numpy_bool(PyObject* o) {
  Ref type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(o)));
  Ref module = Ref::steal(PyObject_GetAttrString(type.get(), "__module__"));
  Ref name = Ref::steal(PyObject_GetAttrString(type.get(), "__name__"));
  if (!module || !name || !PyUnicode_Check(module.get()) || !PyUnicode_Check(name.get())) {
    PyErr_Clear();
    return false;
  }
  const std::string_view n = utf8_of(name.get());
  return utf8_of(module.get()) == "numpy" && (n == "bool_" || n == "bool");
}

}  // namespace

std::string Signature::text(std::string_view name, std::string_view self_marker) const {
  std::string out(name);
  out += '(';
  bool first = true;
  auto sep = [&] {
    if (!first) out += ", ";
    first = false;
  };
  if (!self_marker.empty()) {
    sep();
    out += self_marker;
  }
  bool star = false;
  for (const Param& p : params) {
    // The bare star goes in once: `symbol` followed by a keyword-only `expiration` with default
    // "None" gives "symbol, *, expiration=None".
    if (p.keyword_only && !star) {
      sep();
      out += '*';
      star = true;
    }
    sep();
    out += p.name;
    if (!p.required()) {
      out += '=';
      out += p.default_text;
    }
  }
  out += ')';
  return out;
}

bool bind_args(const Signature& sig, const FastArgs& a, std::span<PyObject*> out) {
  std::vector<Keyword> keywords;
  if (a.kwnames != nullptr) {
    const Py_ssize_t n = PyTuple_Size(a.kwnames);
    keywords.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      // Keyword values follow the positional ones in the same array, and nargs leaves them out:
      // f(1, x=2) has nargs 1 and kwnames ("x",), so "x" pairs with args[1].
      keywords.push_back({PyTuple_GetItem(a.kwnames, i), a.args[a.nargs + i]});
    }
  }
  return bind_all(sig, {a.args, static_cast<std::size_t>(a.nargs)}, keywords, out);
}

bool bind_args(const Signature& sig, PyObject* args, PyObject* kwargs, std::span<PyObject*> out) {
  std::vector<PyObject*> positional;
  const Py_ssize_t n = args != nullptr ? PyTuple_Size(args) : 0;
  for (Py_ssize_t i = 0; i < n; ++i) positional.push_back(PyTuple_GetItem(args, i));
  std::vector<Keyword> keywords;
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) {
        type_error(fmt::format("{}() keywords must be strings", sig.qualname));
        return false;
      }
      keywords.push_back({key, value});
    }
  }
  return bind_all(sig, positional, keywords, out);
}

std::string type_qualname(PyObject* o) {
  Ref name =
      Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__qualname__"));
  if (!name || !PyUnicode_Check(name.get())) {
    PyErr_Clear();
    return "<failed to extract type name>";
  }
  return std::string(utf8_of(name.get()));
}

Raised raise_cast_error(PyObject* o, std::string_view class_name) {
  if (o == Py_None) {
    return type_error(fmt::format("'None' is not an instance of '{}'", class_name));
  }
  return type_error(
      fmt::format("'{}' object is not an instance of '{}'", type_qualname(o), class_name));
}

namespace arg {

// Unlike in utf8_of, a str that cannot be encoded is a failure here, and the interpreter's error
// stays set.
PyResult<std::string_view> text_bare(PyObject* o) {
  if (!PyUnicode_Check(o)) return std::unexpected(raise_cast_error(o, "str"));
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(o, &n);
  if (p == nullptr) return raised();
  return std::string_view(p, static_cast<std::size_t>(n));
}

PyResult<std::string_view> text(PyObject* o, std::string_view param) {
  return noted(text_bare(o), param);
}

// Applies no general truth test: 1 or "yes" raises the cast error.
PyResult<bool> boolean(PyObject* o, std::string_view param) {
  if (o == Py_True) return true;
  if (o == Py_False) return false;
  if (is_numpy_bool(o)) {
    const int truth = PyObject_IsTrue(o);
    if (truth >= 0) return truth == 1;
    return noted(PyResult<bool>(raised()), param);
  }
  raise_cast_error(o, "bool");
  return noted(PyResult<bool>(raised()), param);
}

PyResult<std::uint16_t> u16(PyObject* o, std::string_view param) {
  auto v = noted(unsigned_in(o, 65535, "an unsigned 16-bit integer (0 to 65535)"), param);
  if (!v) return raised();
  return static_cast<std::uint16_t>(*v);
}

PyResult<std::uint32_t> u32(PyObject* o, std::string_view param) {
  auto v =
      noted(unsigned_in(o, 4294967295u, "an unsigned 32-bit integer (0 to 4294967295)"), param);
  if (!v) return raised();
  return static_cast<std::uint32_t>(*v);
}

PyResult<std::uint64_t> u64_bare(PyObject* o) {
  return unsigned_in(o, std::numeric_limits<std::uint64_t>::max(),
                     "an unsigned 64-bit integer (0 to 18446744073709551615)");
}

PyResult<std::uint64_t> u64(PyObject* o, std::string_view param) {
  return noted(u64_bare(o), param);
}

PyResult<std::int32_t> i32(PyObject* o, std::string_view param) {
  auto v = noted(signed_in(o, std::numeric_limits<std::int32_t>::min(),
                           std::numeric_limits<std::int32_t>::max(),
                           "a signed 32-bit integer (-2147483648 to 2147483647)"),
                 param);
  if (!v) return raised();
  return static_cast<std::int32_t>(*v);
}

PyResult<std::int64_t> i64_bare(PyObject* o) {
  return signed_in(o, std::numeric_limits<std::int64_t>::min(),
                   std::numeric_limits<std::int64_t>::max(),
                   "a signed 64-bit integer (-9223372036854775808 to 9223372036854775807)");
}

PyResult<std::int64_t> i64(PyObject* o, std::string_view param) {
  return noted(i64_bare(o), param);
}

PyResult<double> f64(PyObject* o, std::string_view param) {
  return noted(f64_bare(o), param);
}

// Ints and objects with __float__ or __index__ are accepted as well; for others the interpreter's
// own error stays, not the cast error.
PyResult<double> f64_bare(PyObject* o) {
  const double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) return raised();
  return v;
}

}  // namespace arg
}  // namespace velqor::py
