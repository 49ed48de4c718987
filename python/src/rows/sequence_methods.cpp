/*
 * Reads the arguments of `index` and `count` and raises their errors, whatever the class's items
 * are. index_range refuses keywords first, then a wrong argument count, then turns each optional
 * bound into a position; the header's templates walk the range it returns and call
 * raise_not_in_list when nothing matched. Each failure leaves a Python exception pending for the
 * caller to pass on.
 */
#include "rows/sequence_methods.hpp"

#include <fmt/format.h>

namespace velqor::py {
namespace {

// A bound of list.index: an object with __index__, clipped to the Py_ssize_t range.
PyResult<Py_ssize_t> bound_of(PyObject* o) {
  if (!PyIndex_Check(o)) {
    raise_error(PyExc_TypeError, "slice indices must be integers or have an __index__ method");
    return raised();
  }
  // With a null exception type an int too large is clipped instead of raising, so 10**30 becomes
  // PY_SSIZE_T_MAX. Since -1 is also a valid bound, only a pending exception tells a failure.
  const Py_ssize_t v = PyNumber_AsSsize_t(o, nullptr);
  if (v == -1 && PyErr_Occurred()) return raised();
  return v;
}

// A negative bound counts from the end and stops at 0: with length 5, -2 gives 3 and -9 gives 0. A
// bound past the end stays as it is, as sequence_index also stops at `length`.
Py_ssize_t from_end(Py_ssize_t v, Py_ssize_t length) {
  if (v >= 0) return v;
  v += length;
  return v < 0 ? 0 : v;
}

bool no_keywords(std::string_view class_name, std::string_view method, const FastArgs& a) {
  if (a.kwnames == nullptr || PyTuple_Size(a.kwnames) == 0) return true;
  raise_error(PyExc_TypeError,
              fmt::format("{}.{}() takes no keyword arguments", class_name, method));
  return false;
}

}  // namespace

PyResult<SearchRange> index_range(std::string_view class_name, const FastArgs& a,
                                  Py_ssize_t length) {
  if (!no_keywords(class_name, "index", a)) return raised();
  if (a.nargs < 1 || a.nargs > 3) {
    raise_error(PyExc_TypeError,
                fmt::format("index expected at {} {} argument{}, got {}",
                            a.nargs < 1 ? "least" : "most", a.nargs < 1 ? 1 : 3,
                            a.nargs < 1 ? "" : "s", a.nargs));
    return raised();
  }
  SearchRange r{0, PY_SSIZE_T_MAX};
  if (a.nargs > 1) {
    auto start = bound_of(a.args[1]);
    if (!start) return raised();
    r.start = from_end(*start, length);
  }
  if (a.nargs > 2) {
    auto stop = bound_of(a.args[2]);
    if (!stop) return raised();
    r.stop = from_end(*stop, length);
  }
  return r;
}

PyResult<PyObject*> count_arg(std::string_view class_name, const FastArgs& a) {
  if (!no_keywords(class_name, "count", a)) return raised();
  if (a.nargs != 1) {
    raise_error(PyExc_TypeError, fmt::format("{}.count() takes exactly one argument ({} given)",
                                             class_name, a.nargs));
    return raised();
  }
  return a.args[0];
}

Raised raise_not_in_list(PyObject* value) {
  // An empty list's own search raises list's text for the value, whatever the interpreter's
  // version words it as.
  Ref empty = Ref::steal(PyList_New(0));
  if (!empty) return Raised{};
  Ref found = Ref::steal(PyObject_CallMethod(empty.get(), "index", "O", value));
  if (found) raise_error(PyExc_ValueError, "value is not in list");  // never: the list is empty
  return Raised{};
}

}  // namespace velqor::py
