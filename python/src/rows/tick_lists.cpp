#include "rows/tick_lists.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rows/arrow_export.hpp"
#include "rows/held_arrow.hpp"
#include "rows/parquet_file.hpp"
#include "rows/sequence_methods.hpp"
#include "binding/args.hpp"
#include "binding/fault.hpp"
#include "binding/gil.hpp"
#include "binding/html.hpp"
#include "core/util/text.hpp"
#include "binding/module.hpp"
#include "binding/types.hpp"
#include "core/arrow/tick_batch.hpp"
#include "core/columns/column_set.hpp"
#include "rows/string_list.hpp"
#include "rows/tick_rows.hpp"

namespace velqor::py {
namespace {

using decode::DecodedTicks;
using decode::TickVec;

// A typed list's value: its rows, or, for a list made from Arrow data, that data (held), from
// which its rows are made at the first row access, as a view for row access beside the data.
template <class R>
struct ListValue {
  DecodedTicks<R> ticks;
  std::unique_ptr<HeldArrow> held;  // none for a list made with its rows
};

// An iterator's own copy of the rows and its cursor. The cursor moves in place, so the iterator
// stays on the thread that made it.
template <class R>
struct TickIterValue {
  ThreadBound thread;
  BorrowFlag borrow;
  TickVec<R> rows;
  std::size_t index = 0;
};

template <class R>
std::string list_name() {
  return std::string(decode::RowTraits<R>::row_type) + "List";
}
template <class R>
std::string iter_path() {
  return "velqor::" + list_name<R>() + "Iter";
}

template <class R>
TypeCell& list_type();
template <class R>
TypeCell& list_iter_type();

// The references of `ticks`, every one an instance of the element class; the note names the
// parameter on every failure.
PyResult<std::vector<Ref>> collect_elements(PyObject* ticks, TypeCell& element) {
  const auto fail = [] {
    add_param_note("ticks");
    return raised();
  };
  if (PyUnicode_Check(ticks)) {
    raise_error(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return fail();
  }
  if (!PySequence_Check(ticks)) {
    raise_cast_error(ticks, "Sequence");
    return fail();
  }
  auto type = element.get_or_panic();
  if (!type) return raised();
  std::vector<Ref> out;
  const Py_ssize_t hint = PyObject_Size(ticks);
  if (hint < 0) {
    // No length is only a missing hint; an interrupt inside __len__ is raised.
    if (!clear_unless_interrupt()) return fail();
  } else {
    out.reserve(static_cast<std::size_t>(hint));
  }
  Ref it = Ref::steal(PyObject_GetIter(ticks));
  if (!it) return fail();
  while (PyObject* item = PyIter_Next(it.get())) {
    Ref ref = Ref::steal(item);
    if (!PyObject_TypeCheck(item, *type)) {
      raise_cast_error(item, element.name());
      return fail();
    }
    out.push_back(std::move(ref));
  }
  if (PyErr_Occurred()) return fail();
  return out;
}

// Made with the class, at import (publish_kind), not by the first list a program makes, on
// whichever thread that is: a fork while a thread is inside a function-local static's making
// leaves the child that static's guard taken for good.
constexpr Param kPathParams[] = {{"path"}};

template <class R>
const std::string& list_new_qualname() {
  static const std::string qualname = list_name<R>() + ".__new__";
  return qualname;
}

template <class R>
const std::string& list_parquet_qualname() {
  static const std::string qualname = list_name<R>() + ".to_parquet";
  return qualname;
}

constexpr Param kDataParams[] = {{"data"}};

template <class R>
const std::string& list_from_arrow_qualname() {
  static const std::string qualname = list_name<R>() + ".from_arrow";
  return qualname;
}

template <class R>
PyObject* list_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr Param kParams[] = {{"ticks", false, "..."}};
  std::array<PyObject*, 1> given{};
  if (!bind_args(Signature{list_new_qualname<R>(), kParams}, args, kwargs, given)) return nullptr;
  std::vector<Ref> elements;
  if (given[0] != nullptr) {
    auto collected = collect_elements(given[0], row_type<R>());
    if (!collected) return nullptr;
    elements = std::move(*collected);
  }
  // Every element passed the type check; now each converts, in order.
  DecodedTicks<R> value{{}, columns::all_columns(decode::RowTraits<R>::kind)};
  value.rows.reserve(elements.size());
  for (const Ref& e : elements) {
    auto row = row_from_value<R>(value_of<TickValue<R>>(e.get()));
    if (!row) {
      raise_error(PyExc_ValueError, row.error());
      return nullptr;
    }
    value.rows.push_back(std::move(*row));
  }
  elements.clear();
  auto obj = create_in(type, ListValue<R>{std::move(value), nullptr});
  return obj ? obj->release() : nullptr;
}

template <class R>
ListValue<R>& value_of_list(PyObject* self) {
  return value_of<ListValue<R>>(self);
}

// The list's rows, made first where the list still holds the Arrow data it was made from (with
// the lock; the exception of HeldArrow::make where they cannot be made).
template <class R>
PyResult<const DecodedTicks<R>*> rows_of(PyObject* self) {
  ListValue<R>& v = value_of_list<R>(self);
  if (v.held && !v.held->made()) {
    auto made = v.held->make(
        [&v](decode::AnyDecoded&& rows) { v.ticks = std::move(std::get<DecodedTicks<R>>(rows)); });
    if (!made) return std::unexpected(made.error());
  }
  return &v.ticks;
}

template <class R>
std::size_t row_count(PyObject* self) {
  const ListValue<R>& v = value_of_list<R>(self);
  return v.held ? v.held->rows() : v.ticks.rows.size();
}

template <class R>
Py_ssize_t list_length(PyObject* self) {
  return static_cast<Py_ssize_t>(row_count<R>(self));
}

template <class R>
int list_bool(PyObject* self) {
  return row_count<R>(self) == 0 ? 0 : 1;
}

template <class R>
PyObject* list_repr(PyObject* self) {
  return to_str(fmt::format("{}({} rows)", list_name<R>(), row_count<R>(self))).release();
}

// A list in a notebook, as data frames show themselves: its first and last rows under its Arrow
// columns (to_arrow's) and their types, with its row and column counts.
template <class R>
PyObject* list_repr_html(PyObject* self) {
  auto made = rows_of<R>(self);
  if (!made) return nullptr;
  const DecodedTicks<R>& src = **made;
  const arrow::Schema schema = arrow::tick_list_schema(decode::RowTraits<R>::kind, src.columns);
  HtmlTable t;
  set_html_columns(t, schema);
  t.title = fmt::format("{}: {} rows \u00d7 {} columns", list_name<R>(),
                        text::grouped_digits(src.rows.size()), t.columns.size());
  // The leading symbol column of a list that carries its symbols apart from its rows.
  const auto* per_row = src.columns.row_symbols();
  const std::string* shared = src.columns.symbol();
  for (const std::size_t i : html_shown_rows(src.rows.size())) {
    if (i == src.rows.size()) {
      t.labels.emplace_back();
      t.rows.emplace_back();
      continue;
    }
    auto cells = row_cells(src.rows[i], t.columns);
    if (!cells) return nullptr;
    if (!t.columns.empty() && t.columns[0] == "symbol" && (*cells)[0].empty()) {
      if (per_row != nullptr && i < per_row->size() && (*per_row)[i]) {
        (*cells)[0] = *(*per_row)[i];
      } else if (shared != nullptr) {
        (*cells)[0] = *shared;
      }
    }
    t.labels.push_back(std::to_string(i));
    t.rows.push_back(std::move(*cells));
  }
  return to_str(html_table(t)).release();
}

template <class R>
PyObject* list_slice(PyObject* self, PyObject* key) {
  Py_ssize_t start = 0, stop = 0, step = 0;
  if (PySlice_Unpack(key, &start, &stop, &step) < 0) return nullptr;
  auto made = rows_of<R>(self);
  if (!made) return nullptr;
  const DecodedTicks<R>& src = **made;
  const Py_ssize_t count =
      PySlice_AdjustIndices(static_cast<Py_ssize_t>(src.rows.size()), &start, &stop, step);
  const auto* per_row = src.columns.row_symbols();
  DecodedTicks<R> out{{}, {src.columns.columns, {}}};
  std::vector<std::optional<std::string>> symbols;
  out.rows.reserve(static_cast<std::size_t>(count));
  if (per_row != nullptr) symbols.reserve(static_cast<std::size_t>(count));
  for (Py_ssize_t k = 0, j = start; k < count; ++k, j += step) {
    const auto at = static_cast<std::size_t>(j);
    out.rows.push_back(src.rows[at]);
    if (per_row != nullptr) {
      symbols.push_back(at < per_row->size() ? (*per_row)[at] : std::nullopt);
    }
  }
  if (per_row != nullptr) {
    out.columns.symbols.v = decode::SymbolColumn::PerRow{std::move(symbols)};
  } else {
    out.columns.symbols = src.columns.symbols;
  }
  auto obj = create_in(Py_TYPE(self), ListValue<R>{std::move(out), nullptr});
  return obj ? obj->release() : nullptr;
}

template <class R>
PyObject* list_subscript(PyObject* self, PyObject* key) {
  if (Py_TYPE(key) == &PySlice_Type) return list_slice<R>(self, key);
  const long long given = PyLong_AsLongLong(key);
  if (given == -1 && PyErr_Occurred()) return nullptr;
  const auto n = static_cast<long long>(row_count<R>(self));
  const long long at = given < 0 ? given + n : given;
  if (static_cast<unsigned long long>(at) >= static_cast<unsigned long long>(n)) {
    raise_error(PyExc_IndexError,
                fmt::format("{} index {} out of range (len={})", list_name<R>(), given, n));
    return nullptr;
  }
  auto made = rows_of<R>(self);
  if (!made) return nullptr;
  auto obj = row_into_py((*made)->rows[static_cast<std::size_t>(at)]);
  return obj ? obj->release() : nullptr;
}

template <class R>
PyObject* list_iter(PyObject* self) {
  auto made = rows_of<R>(self);
  if (!made) return nullptr;
  TickVec<R> copy((*made)->rows);  // one block for plain rows
  auto obj = create_object(list_iter_type<R>(), TickIterValue<R>{{}, {}, std::move(copy), 0});
  return obj ? obj->release() : nullptr;
}

template <class R>
PyObject* list_reversed(PyObject* self) {
  auto made = rows_of<R>(self);
  if (!made) return nullptr;
  TickVec<R> copy((*made)->rows);
  std::reverse(copy.begin(), copy.end());
  auto obj = create_object(list_iter_type<R>(), TickIterValue<R>{{}, {}, std::move(copy), 0});
  return obj ? obj->release() : nullptr;
}

// Two readings of a row agree field by field; a NaN agrees with a NaN, so that every row the
// list holds is found in it.
bool same_number(double x, double y) { return x == y || (std::isnan(x) && std::isnan(y)); }

template <ValueKind K>
bool same_field(const void* a, const void* b, const ValueField& f) {
  if constexpr (K == ValueKind::I32) {
    return member<std::int32_t>(a, f) == member<std::int32_t>(b, f);
  } else if constexpr (K == ValueKind::OptI32) {
    return member<decode::OptI32>(a, f) == member<decode::OptI32>(b, f);
  } else if constexpr (K == ValueKind::I64) {
    return member<std::int64_t>(a, f) == member<std::int64_t>(b, f);
  } else if constexpr (K == ValueKind::F64) {
    return same_number(member<double>(a, f), member<double>(b, f));
  } else if constexpr (K == ValueKind::OptDate) {
    return member<std::optional<std::int32_t>>(a, f) == member<std::optional<std::int32_t>>(b, f);
  } else if constexpr (K == ValueKind::OptF64) {
    const auto& x = member<std::optional<double>>(a, f);
    const auto& y = member<std::optional<double>>(b, f);
    return x.has_value() == y.has_value() && (!x || same_number(*x, *y));
  } else if constexpr (K == ValueKind::OptText) {
    return member<std::optional<std::string>>(a, f) == member<std::optional<std::string>>(b, f);
  } else {
    return member<std::string>(a, f) == member<std::string>(b, f);
  }
}

template <class R>
bool same_fields(const TickValue<R>& a, const TickValue<R>& b) {
  constexpr auto& fields = ValueFields<R>::fields;
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (same_field<fields[I].kind>(&a, &b, fields[I]) && ...);
  }(std::make_index_sequence<fields.size()>{});
}

// How `index`, `count` and `in` compare the list's rows with a value. A row of the list's own
// class is found where the list holds one of the same fields (rows compare by identity, and
// the list makes a new row object at each read, so identity would find none); anything else is
// compared as list compares, with a row object made for each position.
template <class R>
struct RowTest {
  const DecodedTicks<R>* src;
  const TickValue<R>* wanted;  // the value, when it is a row of the list's class
  PyObject* value;

  int operator()(Py_ssize_t i) const {
    const R& row = src->rows[static_cast<std::size_t>(i)];
    if (wanted != nullptr) return same_fields<R>(value_from_row(row), *wanted) ? 1 : 0;
    auto obj = row_into_py(row);
    if (!obj) return -1;
    return PyObject_RichCompareBool(obj->get(), value, Py_EQ);
  }
};

template <class R>
PyResult<RowTest<R>> row_test(PyObject* self, PyObject* value) {
  auto type = row_type<R>().get_or_panic();
  if (!type) return raised();
  auto made = rows_of<R>(self);
  if (!made) return raised();
  const bool row = PyObject_TypeCheck(value, *type);
  return RowTest<R>{*made, row ? &value_of<TickValue<R>>(value) : nullptr, value};
}

// The value is read only once the arguments are bound, so a call without one is refused first.
template <class R>
PyObject* list_index(PyObject* self, FastArgs a) {
  auto test = row_test<R>(self, a.nargs > 0 ? a.args[0] : Py_None);
  if (!test) return nullptr;
  return sequence_index(list_name<R>(), a, list_length<R>(self), *test);
}

template <class R>
PyObject* list_count(PyObject* self, FastArgs a) {
  auto value = count_arg(list_name<R>(), a);
  if (!value) return nullptr;
  auto test = row_test<R>(self, *value);
  if (!test) return nullptr;
  return sequence_count(list_length<R>(self), *test);
}

template <class R>
int list_contains(PyObject* self, PyObject* value) {
  auto test = row_test<R>(self, value);
  if (!test) return -1;
  return sequence_contains(list_length<R>(self), *test);
}

template <class R>
PyResult<Ref> rows_list(const TickVec<R>& rows) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return raised();
  for (const R& row : rows) {
    auto obj = row_into_py(row);
    if (!obj) return raised();
    if (PyList_Append(list.get(), obj->get()) < 0) return raised();
  }
  return list;
}

template <class R>
PyObject* list_to_list(PyObject* self) {
  auto made = rows_of<R>(self);
  if (!made) return nullptr;
  auto list = rows_list<R>((*made)->rows);
  return list ? list->release() : nullptr;
}

// The list's table: the Arrow data it holds, where it was made from Arrow data (before its rows
// are made and after: the list never changes), exported as it is; else its batch, built with the interpreter lock released (the rows never change and the method
// call holds a reference to the list), then exported with it held.
template <class R>
PyResult<Ref> list_table(PyObject* self) {
  const ListValue<R>& v = value_of_list<R>(self);
  if (v.held) {
    const auto& data = v.held->data();
    auto batches = data->batches();
    if (!batches) return std::unexpected(raise_batch_error(batches.error()));
    return export_batches_to_pyarrow(data->schema(), std::move(*batches));
  }
  const DecodedTicks<R>& ticks = v.ticks;
  auto batch = [&] {
    gil::Release unlocked;
    return arrow::tick_record_batch(ticks);
  }();
  if (!batch) return std::unexpected(raise_batch_error(batch.error()));
  return export_record_batch_to_pyarrow(std::move(*batch));
}

template <class R>
PyObject* list_to_arrow(PyObject* self) {
  auto table = list_table<R>(self);
  return table ? table->release() : nullptr;
}

template <class R>
PyObject* list_to_parquet(PyObject* self, FastArgs a) {
  Bound<1> bound{};
  if (!bind_args(Signature{list_parquet_qualname<R>(), kPathParams}, a, bound)) return nullptr;
  return hand_over(write_parquet_table(bound[0], [self] { return list_table<R>(self); }));
}

// The list again from what its to_arrow() (or a Parquet file of it) gives: the same rows, columns
// and symbols, so every conversion of it gives what the first list's gave.
template <class R>
PyObject* list_from_arrow(PyObject*, FastArgs a) {
  Bound<1> bound{};
  if (!bind_args(Signature{list_from_arrow_qualname<R>(), kDataParams}, a, bound)) return nullptr;
  auto data =
      tick_data_from_arrow(decode::RowTraits<R>::kind, bound[0], list_from_arrow_qualname<R>());
  if (!data) return nullptr;
  return hand_over(create_typed_list(std::move(*data)));
}

template <class R>
PyObject* list_to_pandas(PyObject* self) {
  auto table = list_table<R>(self);
  if (!table) return nullptr;
  auto frame = pandas_from_arrow_table(std::move(*table));
  return frame ? frame->release() : nullptr;
}

template <class R>
PyObject* list_to_polars(PyObject* self) {
  auto table = list_table<R>(self);
  if (!table) return nullptr;
  auto frame = polars_from_arrow_table(std::move(*table));
  return frame ? frame->release() : nullptr;
}

// The capsules read the list's value on any thread, with or without the interpreter's lock: the
// Arrow data of a list made from it, else the rows; neither changes.
template <class R>
arrow::Schema list_schema(PyObject* self) {
  const ListValue<R>& v = value_of_list<R>(self);
  if (v.held) return *v.held->data()->schema();
  return arrow::tick_list_schema(decode::RowTraits<R>::kind, v.ticks.columns);
}

template <class R>
arrow::BatchResult<arrow::RecordBatch> list_batch(PyObject* self) noexcept {
  return arrow::tick_record_batch(value_of_list<R>(self).ticks);
}

template <class R>
arrow::BatchResult<std::vector<arrow::RecordBatch>> list_batches(PyObject* self) noexcept {
  const ListValue<R>& v = value_of_list<R>(self);
  try {
    if (v.held) return v.held->data()->batches();
    auto batch = arrow::tick_record_batch(v.ticks);
    if (!batch) return std::unexpected(std::move(batch.error()));
    std::vector<arrow::RecordBatch> out;
    out.push_back(std::move(*batch));
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(arrow::BatchError::out_of_memory());
  }
}

template <class R>
constexpr ListArrow kListArrow{&list_schema<R>, &list_batch<R>, &list_batches<R>};

// ---- iterators ------------------------------------------------------------------------------

template <class R>
PyObject* iter_self(PyObject* self) {
  auto& it = value_of<TickIterValue<R>>(self);
  if (!it.thread.on_owner_thread()) {
    raise_unsendable(iter_path<R>());
    return nullptr;
  }
  if (it.borrow.mutably_borrowed()) {
    BorrowFlag::raise_already_mutably_borrowed();
    return nullptr;
  }
  return Ref::borrow(self).release();
}

template <class R>
PyObject* iter_next(PyObject* self) {
  auto& it = value_of<TickIterValue<R>>(self);
  if (!it.thread.on_owner_thread()) {
    raise_unsendable(iter_path<R>());
    return nullptr;
  }
  BorrowFlag::Mut borrow(it.borrow);
  if (!borrow.ok()) {
    BorrowFlag::raise_already_borrowed();
    return nullptr;
  }
  if (it.index >= it.rows.size()) return nullptr;  // the end, for good
  // The cursor moves first: a row whose object cannot be made is skipped by the next call.
  const R& row = it.rows[it.index++];
  auto obj = row_into_py(row);
  return obj ? obj->release() : nullptr;
}

template <class R>
void iter_dealloc(PyObject* self) {
  gil::Entry entry(gil::Runs::OwnCodeOnly);
  auto& it = value_of<TickIterValue<R>>(self);
  if (!it.thread.on_owner_thread()) report_unsendable_drop(iter_path<R>());
  PyTypeObject* type = Py_TYPE(self);
  // The copied rows are freed on any thread: freeing them touches nothing of Python.
  it.~TickIterValue<R>();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// ---- classes --------------------------------------------------------------------------------

template <class R>
ClassSpec list_spec() {
  const std::string_view row = decode::RowTraits<R>::row_type;
  ClassSpec spec;
  spec.name = list_name<R>();
  // The default, no rows, reads as the ellipsis here; the reference writes it as ().
  spec.text_signature = spec.name + "(ticks=...)";
  spec.doc = fmt::format(
      "Typed list of `{0}` returned by every market-data endpoint\nwhose response is `{0}`. It "
      "wraps the decoded rows and is a read-only sequence (`len(ticks)`, `ticks[i]`,\n"
      "`for t in ticks: ...`, `bool(ticks)`, `reversed(ticks)`, `t in ticks`, `index`, `count`) "
      "plus the chained terminals\n`.to_list()`, `.to_arrow()`, `.to_pandas()`, `.to_polars()`.",
      row);
  spec.basicsize = sizeof(Instance<ListValue<R>>);
  spec.dealloc = &dealloc<ListValue<R>>;
  spec.slots = {slot(Py_tp_new, &tramp::new_<list_new<R>>),
                slot(Py_mp_length, &tramp::length<list_length<R>>),
                slot(Py_nb_bool, &tramp::inquiry<list_bool<R>>),
                slot(Py_tp_repr, &tramp::unary<list_repr<R>>),
                slot(Py_mp_subscript, &tramp::binary<list_subscript<R>, gil::Runs::OwnCodeOnly>),
                slot(Py_tp_iter, &tramp::unary<list_iter<R>, gil::Runs::OwnCodeOnly>),
                slot(Py_sq_contains, &tramp::contains<list_contains<R>>)};
  spec.methods = {
      noargs_method<&list_repr_html<R>>(
          "_repr_html_",
          "The list as a notebook shows it: a table of its first and last rows under its "
          "columns, with its row and column counts."),
      noargs_method<&list_to_list<R>>(
          "to_list",
          "Returns a plain Python `list` of tick row objects: an explicit escape hatch for "
          "callers that want a mutable list or must pass the rows to an interface that accepts "
          "only `list`."),
      noargs_method<&list_to_arrow<R>>(
          "to_arrow",
          "A `pyarrow.Table` of the rows: one column per column the response carried, after a "
          "leading `symbol` column when the list carries symbols."),
      method<&list_to_parquet<R>>(
          "to_parquet", Signature{list_parquet_qualname<R>(), kPathParams},
          fmt::format(
              "Write the rows to a Parquet file at `path` (a str or path-like object) and return "
              "the path: the table of `to_arrow()`, in row groups of at most {} rows. The file "
              "appears under its name only once it is whole: a failed or interrupted write leaves "
              "no partial file and keeps an existing file at that path; a named pipe or a device "
              "there is written in place, and a link at the file it names. Needs pyarrow.",
              kParquetRowGroupRows)),
      static_method<&list_from_arrow<R>>(
          "from_arrow", Signature{list_from_arrow_qualname<R>(), kDataParams},
          fmt::format(
              "The `{0}` of the rows of `data`, any object with the Arrow PyCapsule interface "
              "(`__arrow_c_stream__`: a `pyarrow.Table` or `RecordBatchReader`, a polars frame, "
              "a typed list) whose columns are those `to_arrow()` gives: the other way of "
              "`to_arrow()`, so that `{0}.from_arrow(x.to_arrow())` and a Parquet file of it read "
              "back give a list equal to `x` in every conversion. Each column must be one of the "
              "list's, once, of its type (a string column may also be a large string or a string "
              "view), in any order; a "
              "column left out is one the rows do not carry, and a leading `symbol` column gives "
              "the rows' symbols. A null reads as the field's absence where `to_arrow()` writes "
              "one, and is refused elsewhere, as is any other column or type "
              "(InvalidParameterError, naming the column and the row).",
              list_name<R>())),
      noargs_method<&list_to_pandas<R>>("to_pandas",
                                        "A `pandas.DataFrame` made from `to_arrow()`."),
      noargs_method<&list_to_polars<R>>("to_polars",
                                        "A `polars.DataFrame` made from `to_arrow()`."),
  };
  for (MethodSpec& m : arrow_capsule_methods<kListArrow<R>>()) spec.methods.push_back(m);
  spec.methods.push_back(sequence_method<&list_index<R>>(
      kIndexSignature,
      fmt::format("The position of the first row equal to `value` (a `{}` of the same fields), "
                  "from `start` and before `stop` as for a list; ValueError when there is none.",
                  row)));
  spec.methods.push_back(sequence_method<&list_count<R>>(
      kCountSignature, "The number of rows equal to `value` (a row of the same fields)."));
  spec.methods.push_back(noargs_method<&list_reversed<R>>(
      "__reversed__", "An iterator over the rows from the last to the first."));
  return spec;
}

template <class R>
ClassSpec iter_spec() {
  const std::string list = list_name<R>();
  ClassSpec spec;
  spec.name = list + "Iter";
  spec.doc = fmt::format(
      "Companion iterator for [`{0}`].\n\nIt yields the rows as new `{1}` objects until the "
      "copied rows are exhausted, then raises StopIteration. The rows are copied once when the "
      "iterator is made, and each `__next__` copies one row out.\n\nThe iterator is bound to "
      "the thread that created it: its cursor advances in place, two threads driving one "
      "iterator would lose rows, and Python iterators are single-thread by contract.",
      list, decode::RowTraits<R>::row_type);
  spec.basicsize = sizeof(Instance<TickIterValue<R>>);
  spec.dealloc = &iter_dealloc<R>;
  spec.slots = {slot(Py_tp_iter, &tramp::unary<iter_self<R>, gil::Runs::OwnCodeOnly>),
                slot(Py_tp_iternext, &tramp::unary<iter_next<R>, gil::Runs::OwnCodeOnly>)};
  return spec;
}

template <class R>
TypeCell& list_type() {
  static TypeCell cell(&list_spec<R>);
  return cell;
}

template <class R>
TypeCell& list_iter_type() {
  static TypeCell cell(&iter_spec<R>);
  return cell;
}

template <std::size_t I>
PyStatus publish_kind(PyObject* module) {
  using R = row_at<I>;
  (void)list_new_qualname<R>();
  (void)list_parquet_qualname<R>();
  (void)list_from_arrow_qualname<R>();
  if (auto s = publish_class(module, row_type<R>()); !s) return s;
  if (auto s = publish_class(module, list_type<R>()); !s) return s;
  return publish_class(module, list_iter_type<R>());
}

template <std::size_t... I>
constexpr std::array<PyStatus (*)(PyObject*), sizeof...(I)> kind_publishers(
    std::index_sequence<I...>) {
  return {&publish_kind<I>...};
}

}  // namespace

template <class R>
PyResult<Ref> create_typed_list(DecodedTicks<R>&& decoded) {
  ListValue<R> owned{std::move(decoded), nullptr};
  return create_object(list_type<R>(), std::move(owned));
}

namespace {

template <std::size_t... I>
PyResult<Ref> create_held_list(std::shared_ptr<const arrow::TickData> data,
                               std::index_sequence<I...>) {
  using Make = PyResult<Ref> (*)(std::shared_ptr<const arrow::TickData>);
  static constexpr Make makes[] = {[](std::shared_ptr<const arrow::TickData> d) {
    using R = row_at<I>;
    ListValue<R> value{DecodedTicks<R>{{}, {d->columns(), {}}}, nullptr};
    value.held = std::make_unique<HeldArrow>(std::move(d));
    return create_object(list_type<R>(), std::move(value));
  }...};
  const auto kind = static_cast<std::size_t>(data->kind());
  return makes[kind](std::move(data));
}

}  // namespace

PyResult<Ref> create_typed_list(std::shared_ptr<const arrow::TickData> data) {
  return create_held_list(std::move(data), std::make_index_sequence<decode::kTickKindCount>{});
}

template <class R>
PyResult<Ref> rows_to_pylist(DecodedTicks<R>&& decoded) {
  const DecodedTicks<R> owned = std::move(decoded);
  return rows_list<R>(owned.rows);
}

template <class R>
PyResult<const DecodedTicks<R>*> typed_list_value(PyObject* list) {
  auto type = list_type<R>().get_or_panic();
  if (!type) return raised();
  if (!PyObject_TypeCheck(list, *type)) return nullptr;
  return rows_of<R>(list);
}

PyResult<Ref> create_typed_list(decode::AnyDecoded&& decoded) {
  return std::visit([](auto& d) { return create_typed_list(std::move(d)); }, decoded);
}

PyResult<Ref> rows_to_pylist(decode::AnyDecoded&& decoded) {
  return std::visit([](auto& d) { return rows_to_pylist(std::move(d)); }, decoded);
}

PyStatus register_tick_classes(PyObject* module) {
  static constexpr auto publishers =
      kind_publishers(std::make_index_sequence<decode::kTickKindCount>{});
  std::array<std::size_t, decode::kTickKindCount> order{};
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [](std::size_t a, std::size_t b) {
    return decode::kTickClassNames[a] < decode::kTickClassNames[b];
  });
  for (std::size_t kind : order) {
    if (auto s = publishers[kind](module); !s) return s;
  }
  if (auto s = publish_class(module, string_list_type()); !s) return s;
  return publish_class(module, string_list_iter_type());
}

#define VELQOR_INSTANTIATE(Kind, RowT, name, FIELDS, engine, row_bytes)   \
  template PyResult<Ref> create_typed_list(DecodedTicks<decode::RowT>&&); \
  template PyResult<Ref> rows_to_pylist(DecodedTicks<decode::RowT>&&); \
  template PyResult<const DecodedTicks<decode::RowT>*> typed_list_value(PyObject*);
VELQOR_TICK_KINDS(VELQOR_INSTANTIATE)
#undef VELQOR_INSTANTIATE

}  // namespace velqor::py
