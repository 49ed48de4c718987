/*
 * Implements a read-only Python sequence over a vector of C++ strings, and the iterator that walks
 * a copy of it. A text becomes a Python str of its own only when it is handed out or compared with
 * something other than a plain str. The conversions to pyarrow, pandas, polars and Parquet go
 * through one table, built anew at each call by list_table, while the Arrow capsule methods are
 * given list_batch. The specs near the end tie these functions to Python's slots and method names,
 * and the two type cells are made from them.
 */
#include "rows/string_list.hpp"

#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "binding/html.hpp"
#include "rows/arrow_export.hpp"
#include "rows/parquet_file.hpp"
#include "rows/sequence_methods.hpp"
#include "core/arrow/tick_batch.hpp"
#include "core/util/text.hpp"

namespace velqor::py {
namespace {

// An iterator keeps its own copy of the texts, so releasing the list during iteration is
// harmless; its cursor moves in place, so it stays on the thread that made it.
struct StringListIterValue {
  ThreadBound thread;
  BorrowFlag borrow;
  std::vector<std::string> items;
  std::size_t position = 0;
};

constexpr std::string_view kIterPath = "velqor::StringListIter";

StringListValue& list_of(PyObject* self) { return value_of<StringListValue>(self); }

Py_ssize_t list_length(PyObject* self) {
  return static_cast<Py_ssize_t>(list_of(self).values.size());
}

int list_bool(PyObject* self) { return list_of(self).values.empty() ? 0 : 1; }

PyObject* list_repr(PyObject* self) {
  const StringListValue& v = list_of(self);
  return to_str(fmt::format("StringList({} rows, column={})", v.values.size(),
                            text::quoted(v.column_name)))
      .release();
}

// The list in a notebook: its first and last texts under its column and its type, with its row
// count.
PyObject* list_repr_html(PyObject* self) {
  const StringListValue& v = list_of(self);
  HtmlTable t{fmt::format("StringList: {} rows", text::grouped_digits(v.values.size())),
              {}, {}, {}};
  set_html_columns(t, arrow::text_list_schema(v.column_name));
  for (const std::size_t i : html_shown_rows(v.values.size())) {
    // An index equal to the row count marks the gap between the first and the last texts. It is no
    // valid position, so `v.values` must not be read there, and the row gets an empty label and no
    // cells.
    const bool gap = i == v.values.size();
    t.labels.push_back(gap ? std::string() : std::to_string(i));
    t.rows.push_back(gap ? std::vector<std::string>{} : std::vector<std::string>{v.values[i]});
  }
  return to_str(html_table(t)).release();
}

PyObject* list_subscript(PyObject* self, PyObject* key) {
  const StringListValue& v = list_of(self);
  const auto length = static_cast<Py_ssize_t>(v.values.size());
  if (PySlice_Check(key)) {
    Py_ssize_t start = 0, stop = 0, step = 0;
    if (PySlice_Unpack(key, &start, &stop, &step) < 0) return nullptr;
    // Clips the bounds to the list and counts the positions the slice takes: for 5 texts, [::-2]
    // gives start 4 and count 3, so the loop reads 4, 2 and 0. A slice wholly past the end gives
    // count 0 and an empty StringList.
    const Py_ssize_t count = PySlice_AdjustIndices(length, &start, &stop, step);
    StringListValue out{{}, v.column_name};
    out.values.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0, at = start; i < count; ++i, at += step) {
      out.values.push_back(v.values[static_cast<std::size_t>(at)]);
    }
    auto obj = create_in(Py_TYPE(self), std::move(out));
    return obj ? obj->release() : nullptr;
  }
  Ref index = Ref::steal(PyNumber_Index(key));
  if (!index) return nullptr;
  const long long given = PyLong_AsLongLong(index.get());
  if (given == -1 && PyErr_Occurred()) return nullptr;
  // The error below names the index as it was given: lst[-6] on 5 texts makes `at` -1 and reports
  // index -6 (len=5).
  const long long at = given < 0 ? given + length : given;
  if (at < 0 || at >= length) {
    raise_error(PyExc_IndexError,
                fmt::format("StringList index {} out of range (len={})", given, length));
    return nullptr;
  }
  return to_str(v.values[static_cast<std::size_t>(at)]).release();
}

// The vector is copied here, once per iterator, so an iteration costs memory for all the texts at
// once but no longer needs the list.
PyObject* list_iter(PyObject* self) {
  auto obj =
      create_object(string_list_iter_type(), StringListIterValue{{}, {}, list_of(self).values, 0});
  return obj ? obj->release() : nullptr;
}

// Copies the texts back to front, so that the same iterator type serves and its cursor still moves
// forward from 0.
PyObject* list_reversed(PyObject* self) {
  std::vector<std::string> copy(list_of(self).values.rbegin(), list_of(self).values.rend());
  auto obj = create_object(string_list_iter_type(), StringListIterValue{{}, {}, std::move(copy), 0});
  return obj ? obj->release() : nullptr;
}

// How `index`, `count` and `in` compare the texts with a value: a str by its text, anything else
// as list compares, with a str made for each position.
auto text_test(PyObject* self, PyObject* value) {
  // The returned test keeps this reference and a borrowed `value`, and `wanted` views the str's
  // own UTF-8 buffer, so the test must not outlive the call that made it.
  const std::vector<std::string>& texts = list_of(self).values;
  // Only an exact str is compared by its bytes; a subclass may define its own __eq__, so it goes
  // through Python's comparison like any other object.
  const bool exact = PyUnicode_CheckExact(value);
  std::optional<std::string_view> wanted;  // none for a lone surrogate, which no text holds
  Py_ssize_t n = 0;
  if (const char* p = exact ? PyUnicode_AsUTF8AndSize(value, &n) : nullptr) {
    wanted = std::string_view(p, static_cast<std::size_t>(n));
  } else if (exact) {
    // A str without a UTF-8 form matches nothing, so its exception is dropped: the search would
    // otherwise return a result with an error pending.
    PyErr_Clear();
  }
  return [&texts, wanted, exact, value](Py_ssize_t i) -> int {
    const std::string& text = texts[static_cast<std::size_t>(i)];
    if (exact) return wanted && *wanted == text ? 1 : 0;
    Ref item = to_str(text);
    if (!item) return -1;
    return PyObject_RichCompareBool(item.get(), value, Py_EQ);
  };
}

// The value is read only once the arguments are bound, so a call without one is refused first.
PyObject* list_index(PyObject* self, FastArgs a) {
  // Py_None only lets the test be built, which happens before sequence_index runs; with no
  // arguments index_range fails before the test is called.
  PyObject* value = a.nargs > 0 ? a.args[0] : Py_None;
  return sequence_index("StringList", a, list_length(self), text_test(self, value));
}

// Unlike in `index`, the arguments are checked here first, since sequence_count is not given them
// and could not refuse them.
PyObject* list_count(PyObject* self, FastArgs a) {
  auto value = count_arg("StringList", a);
  if (!value) return nullptr;
  return sequence_count(list_length(self), text_test(self, *value));
}

int list_contains(PyObject* self, PyObject* value) {
  return sequence_contains(list_length(self), text_test(self, value));
}

PyObject* list_to_list(PyObject* self) {
  const StringListValue& v = list_of(self);
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(v.values.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < v.values.size(); ++i) {
    Ref s = to_str(v.values[i]);
    if (!s) return nullptr;
    // PyList_SetItem takes over the reference, hence release(). If a later str cannot be made,
    // `list` is let go with the items set so far.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), s.release());
  }
  return list.release();
}

// The one-column table, built and exported with the interpreter lock held.
PyResult<Ref> list_table(PyObject* self) {
  const StringListValue& v = list_of(self);
  auto batch = arrow::text_record_batch(v.column_name, v.values);
  if (!batch) return std::unexpected(raise_batch_error(batch.error()));
  return export_record_batch_to_pyarrow(std::move(*batch));
}

PyObject* list_to_arrow(PyObject* self) {
  auto table = list_table(self);
  return table ? table->release() : nullptr;
}

constexpr Param kPathParams[] = {{"path"}};

PyObject* list_to_parquet(PyObject* self, FastArgs a) {
  Bound<1> bound{};
  if (!bind_args(Signature{"StringList.to_parquet", kPathParams}, a, bound)) return nullptr;
  // The table is built inside write_parquet_table, after the path was taken, so a refused path
  // costs no table. The lambda's bare `self` suffices because it runs within this call.
  return hand_over(write_parquet_table(bound[0], [self] { return list_table(self); }));
}

PyObject* list_to_pandas(PyObject* self) {
  auto table = list_table(self);
  if (!table) return nullptr;
  auto frame = pandas_from_arrow_table(std::move(*table));
  return frame ? frame->release() : nullptr;
}

PyObject* list_to_polars(PyObject* self) {
  auto table = list_table(self);
  if (!table) return nullptr;
  auto frame = polars_from_arrow_table(std::move(*table));
  return frame ? frame->release() : nullptr;
}

arrow::Schema list_schema(PyObject* self) {
  return arrow::text_list_schema(list_of(self).column_name);
}

// Builds the same batch as list_table but returns its error as a value instead of raising it.
arrow::BatchResult<arrow::RecordBatch> list_batch(PyObject* self) noexcept {
  const StringListValue& v = list_of(self);
  return arrow::text_record_batch(v.column_name, v.values);
}

constexpr ListArrow kListArrow{&list_schema, &list_batch};

PyObject* iter_self(PyObject* self) {
  auto& it = value_of<StringListIterValue>(self);
  // The thread is checked before the borrow flag, here and in iter_next, so a call from another
  // thread is refused without reading or changing the flag.
  if (!it.thread.on_owner_thread()) {
    raise_unsendable(kIterPath);
    return nullptr;
  }
  if (it.borrow.mutably_borrowed()) {
    BorrowFlag::raise_already_mutably_borrowed();
    return nullptr;
  }
  return Ref::borrow(self).release();
}

PyObject* iter_next(PyObject* self) {
  StringListIterValue& it = value_of<StringListIterValue>(self);
  if (!it.thread.on_owner_thread()) {
    raise_unsendable(kIterPath);
    return nullptr;
  }
  // Claims the iterator for the rest of the call, so that a call arriving while another still has
  // it raises instead of moving the cursor too.
  BorrowFlag::Mut borrow(it.borrow);
  if (!borrow.ok()) {
    BorrowFlag::raise_already_borrowed();
    return nullptr;
  }
  if (it.position >= it.items.size()) return nullptr;  // StopIteration, and it stays exhausted
  return to_str(it.items[it.position++]).release();
}

// Released on another thread, the iterator is reported; its texts are freed all the same, since
// freeing them touches nothing of Python.
void iter_dealloc(PyObject* self) {
  gil::Entry entry(gil::Runs::OwnCodeOnly);
  // Read before the object is freed: an instance of a heap type holds a reference to its type,
  // which is dropped last, after tp_free was looked up in the type and has run.
  PyTypeObject* type = Py_TYPE(self);
  auto& it = value_of<StringListIterValue>(self);
  if (!it.thread.on_owner_thread()) report_unsendable_drop(kIterPath);
  // tp_free releases only the raw memory, so the vector of texts and the other members must be
  // destroyed by hand first.
  it.~StringListIterValue();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

ClassSpec string_list_spec() {
  ClassSpec spec;
  spec.name = "StringList";
  spec.doc =
      "Typed list of strings returned by list endpoints\n(`stock_list_symbols`, "
      "`option_list_expirations`, ...). It wraps the list of texts and is a read-only sequence "
      "(`len(lst)`, `lst[i]`, slices, iteration, `bool(lst)`, `reversed(lst)`, `in`, `index`, "
      "`count`) with the four conversion "
      "methods `to_list()`, `to_arrow()`, `to_pandas()`, `to_polars()`.\n\nThe "
      "`column_name` captured at construction drives\nthe DataFrame column name produced by the "
      "Arrow terminals, so\n`stock_list_symbols().to_polars()` lands with a typed `symbol`\ncolumn "
      "rather than a numeric positional index.";
  spec.basicsize = sizeof(Instance<StringListValue>);
  spec.dealloc = &dealloc<StringListValue>;
  spec.slots = {slot(Py_mp_length, &tramp::length<list_length>),
                slot(Py_nb_bool, &tramp::inquiry<list_bool>),
                slot(Py_tp_repr, &tramp::unary<list_repr>),
                slot(Py_mp_subscript, &tramp::binary<list_subscript, gil::Runs::OwnCodeOnly>),
                slot(Py_tp_iter, &tramp::unary<list_iter, gil::Runs::OwnCodeOnly>),
                slot(Py_sq_contains, &tramp::contains<list_contains>)};
  spec.methods = {
      noargs_method<&list_repr_html>(
          "_repr_html_",
          "The list as a notebook shows it: a table of its first and last texts, with its row "
          "count."),
      noargs_method<&list_to_list>("to_list", "A new list of the texts, in order."),
      noargs_method<&list_to_arrow>(
          "to_arrow", "A `pyarrow.Table` with one text column named after `column_name`."),
      method<&list_to_parquet>(
          "to_parquet", Signature{"StringList.to_parquet", kPathParams},
          "Write the texts to a Parquet file at `path` (a str or path-like object) and return the "
          "path: the table of `to_arrow()`. The file appears under its name only once it is "
          "whole: a failed or interrupted write leaves no partial file and keeps an existing file "
          "at that path. Needs pyarrow."),
      noargs_method<&list_to_pandas>("to_pandas", "A `pandas.DataFrame` made from `to_arrow()`."),
      noargs_method<&list_to_polars>("to_polars", "A `polars.DataFrame` made from `to_arrow()`."),
  };
  for (MethodSpec& m : arrow_capsule_methods<kListArrow>()) spec.methods.push_back(m);
  // list_index and list_count read the raw arguments themselves, so their signatures are written
  // out whole; the trailing `/` matches their refusal of keywords.
  spec.methods.push_back(sequence_method<&list_index>(
      kIndexSignature,
      "The position of the first text equal to `value`, from `start` and before `stop` as for a "
      "list; ValueError when there is none."));
  spec.methods.push_back(
      sequence_method<&list_count>(kCountSignature, "The number of texts equal to `value`."));
  spec.methods.push_back(
      noargs_method<&list_reversed>("__reversed__", "An iterator over the texts from the last."));
  return spec;
}

ClassSpec string_list_iter_spec() {
  ClassSpec spec;
  spec.name = "StringListIter";
  spec.doc =
      "Companion iterator for [`StringList`]. It yields copies of the texts until the copied "
      "list is exhausted, one copy per call of `__next__`; the list is copied once when the "
      "iterator is made, so changing the list during iteration has no effect.\n\nThe iterator "
      "is bound to the thread that created it: its cursor advances in place, two threads "
      "driving one iterator would lose items, and Python iterators are single-thread by "
      "contract.";
  spec.basicsize = sizeof(Instance<StringListIterValue>);
  // Not the shared dealloc that the list uses: iter_dealloc also reports a release on a thread
  // other than the iterator's own.
  spec.dealloc = &iter_dealloc;
  spec.slots = {slot(Py_tp_iter, &tramp::unary<iter_self, gil::Runs::OwnCodeOnly>),
                slot(Py_tp_iternext, &tramp::unary<iter_next, gil::Runs::OwnCodeOnly>)};
  return spec;
}

}  // namespace

TypeCell& string_list_type() {
  // Made on the first call and kept from then on, so each call returns the same cell; C++
  // initializes such a static once even when several threads arrive together.
  static TypeCell cell(&string_list_spec);
  return cell;
}

TypeCell& string_list_iter_type() {
  static TypeCell cell(&string_list_iter_spec);
  return cell;
}

PyResult<Ref> create_string_list_object(StringListValue value) {
  return create_object(string_list_type(), std::move(value));
}

}  // namespace velqor::py
