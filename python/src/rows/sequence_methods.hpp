// The read-only sequence protocol of the typed lists and StringList beyond `len` and `[]`:
// `index` and `count` with the arguments, clipping and messages of list's own, and
// `__contains__`. The classes are not registered with collections.abc.Sequence (DESIGN.md, Type
// information: polars takes a registered sequence for rows and would not read its Arrow stream).
// A list holds no Python objects, so each class says how the item at a position compares with a
// value (`ItemTest`); the walk, the arguments and the errors are shared here.
#pragma once

#include <Python.h>

#include <concepts>
#include <string>
#include <string_view>

#include "binding/args.hpp"
#include "binding/fault.hpp"
#include "binding/types.hpp"

namespace velqor::py {

// Compares the item at a position with the value searched for: 1 equal, 0 not, -1 raised.
template <class F>
concept ItemTest = requires(F f, Py_ssize_t i) {
  { f(i) } -> std::same_as<int>;
};

// The range `index(value, start=0, stop=sys.maxsize, /)` searches in a list of `length` items,
// as list.index reads its bounds (an __index__ object, clipped, negative from the end).
struct SearchRange {
  Py_ssize_t start = 0;
  Py_ssize_t stop = 0;
};
PyResult<SearchRange> index_range(std::string_view class_name, const FastArgs& a,
                                  Py_ssize_t length);
// The one argument of `count(value, /)`.
PyResult<PyObject*> count_arg(std::string_view class_name, const FastArgs& a);
// ValueError with the text list.index gives for `value`.
Raised raise_not_in_list(PyObject* value);

template <ItemTest F>
PyObject* sequence_index(std::string_view class_name, const FastArgs& a, Py_ssize_t length,
                         F&& equal_at) {
  auto range = index_range(class_name, a, length);
  if (!range) return nullptr;
  for (Py_ssize_t i = range->start; i < range->stop && i < length; ++i) {
    const int r = equal_at(i);
    if (r < 0) return nullptr;
    if (r > 0) return PyLong_FromSsize_t(i);
  }
  raise_not_in_list(a.args[0]);
  return nullptr;
}

template <ItemTest F>
PyObject* sequence_count(Py_ssize_t length, F&& equal_at) {
  Py_ssize_t n = 0;
  for (Py_ssize_t i = 0; i < length; ++i) {
    const int r = equal_at(i);
    if (r < 0) return nullptr;
    n += r;
  }
  return PyLong_FromSsize_t(n);
}

template <ItemTest F>
int sequence_contains(Py_ssize_t length, F&& equal_at) {
  for (Py_ssize_t i = 0; i < length; ++i) {
    const int r = equal_at(i);
    if (r != 0) return r;
  }
  return 0;
}

// The method texts of `index` and `count`, as list's, with `stop`'s default (sys.maxsize) as
// its number: inspect evaluates a name in a default in the namespace of the method's module,
// which adds `__builtins__` to this module's (CPython 3.14 finds that module through the class).
static_assert(PY_SSIZE_T_MAX == 9223372036854775807, "the text below states sys.maxsize");
inline constexpr std::string_view kIndexSignature =
    "index($self, value, start=0, stop=9223372036854775807, /)";
inline constexpr std::string_view kCountSignature = "count($self, value, /)";

// A method whose text signature is written whole ("index($self, value, ...)"); F is
// `PyObject* F(PyObject* self, FastArgs)`.
template <auto F>
MethodSpec sequence_method(std::string_view text_signature, std::string doc) {
  std::string name(text_signature.substr(0, text_signature.find('(')));
  return {std::move(name), tramp::as_cfunction(&tramp::fastcall<F>),
          METH_FASTCALL | METH_KEYWORDS, std::string(text_signature), std::move(doc)};
}

}  // namespace velqor::py
