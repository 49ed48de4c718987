// Argument binding for the methods and constructors of the module: a signature per callable,
// parsed from the fast-call convention (or from the tuple and dict of a constructor) with the
// interpreter's own binding messages ("f() missing 1 required positional argument: 'x'"), the
// text signature that `inspect.signature` reads, and the standard conversions of one argument.
// A failing conversion carries the note "while processing '<param>'".
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "binding/fault.hpp"

namespace velqor::py {

struct Param {
  std::string_view name;
  bool keyword_only = false;
  // Optional parameters show this default in the text signature ("None", or "..." where the
  // text is fixed as the ellipsis and the reference writes the value, DESIGN.md, "Layers");
  // empty means required.
  std::string_view default_text = {};
  constexpr bool required() const { return default_text.empty(); }
};

struct Signature {
  std::string_view qualname;  // "Credentials.from_file": the prefix of binding errors
  std::span<const Param> params;

  // "from_file(path)", "__init__", "option(symbol, *, expiration, strike, right)"; `self_marker`
  // is "$self" for instance methods, empty otherwise.
  std::string text(std::string_view name, std::string_view self_marker = {}) const;
};

// The three ignored arguments of every __exit__ and __aexit__.
inline constexpr Param kExitParams[] = {
    {"_exc_type", false, "None"}, {"_exc_value", false, "None"}, {"_traceback", false, "None"}};

// The fast-call arguments as the interpreter hands them over.
struct FastArgs {
  PyObject* const* args;
  Py_ssize_t nargs;
  PyObject* kwnames;  // tuple of str, or nullptr
};

// One slot per parameter: the borrowed argument, or nullptr when it was not given.
template <std::size_t N>
using Bound = std::array<PyObject*, N>;

// Binds the arguments to the parameters; false with TypeError set on a binding error.
bool bind_args(const Signature& sig, const FastArgs& a, std::span<PyObject*> out);
bool bind_args(const Signature& sig, PyObject* args, PyObject* kwargs, std::span<PyObject*> out);

template <std::size_t N>
bool bind_args(const Signature& sig, const FastArgs& a, Bound<N>& out) {
  return bind_args(sig, a, std::span<PyObject*>(out));
}
template <std::size_t N>
bool bind_args(const Signature& sig, PyObject* args, PyObject* kwargs, Bound<N>& out) {
  return bind_args(sig, args, kwargs, std::span<PyObject*>(out));
}

// The qualified name of an object's type ("str", "TradeTick"), as cast errors show it.
std::string type_qualname(PyObject* o);
// Raises TypeError "'<type>' object is not an instance of '<class>'", or "'None' is not an
// instance of '<class>'" for None.
Raised raise_cast_error(PyObject* o, std::string_view class_name);

// Conversions of one argument. On failure the exception is set and carries the parameter note.
namespace arg {
PyResult<std::string_view> text(PyObject* o, std::string_view param);
PyResult<bool> boolean(PyObject* o, std::string_view param);  // bool or a NumPy bool
PyResult<std::uint16_t> u16(PyObject* o, std::string_view param);
PyResult<std::uint32_t> u32(PyObject* o, std::string_view param);
PyResult<std::uint64_t> u64(PyObject* o, std::string_view param);
PyResult<std::int32_t> i32(PyObject* o, std::string_view param);
PyResult<std::int64_t> i64(PyObject* o, std::string_view param);
PyResult<double> f64(PyObject* o, std::string_view param);
// Without the note, for callers that report several alternatives themselves.
PyResult<std::int64_t> i64_bare(PyObject* o);
PyResult<std::uint64_t> u64_bare(PyObject* o);
PyResult<double> f64_bare(PyObject* o);
PyResult<std::string_view> text_bare(PyObject* o);
}  // namespace arg

}  // namespace velqor::py
