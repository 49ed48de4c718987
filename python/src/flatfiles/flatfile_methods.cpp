/*
 * Binds flat-file downloads to Python in two forms: decoded rows returned as a list object, and a
 * file written straight to a path. Arguments are bound and converted first, then the core request
 * runs under `run_blocking` or `run_awaitable`, and its result is turned into a Python object. The
 * namespace is driven by the table `kNamespaceMethods`, whose index picks the signature, the
 * binding and the blocking or awaitable form at compile time. The list object keeps the decoded
 * rows and builds its Arrow, data frame, dict and HTML forms from them on request. A download to a
 * path arrives as a staged file, which is published after its path text has been made and, where
 * there is a progress report, through that report.
 */
#include "flatfiles/flatfile_methods.hpp"

#include <fmt/format.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "binding/args.hpp"
#include "binding/gil.hpp"
#include "binding/html.hpp"
#include "binding/module.hpp"
#include "core/client/flatfile_calls.hpp"
#include "core/flatfiles/method_table.hpp"
#include "core/flatfiles/output_path.hpp"
#include "core/flatfiles/rows_arrow.hpp"
#include "core/util/text.hpp"
#include "core/util/write_target.hpp"
#include "rows/arrow_export.hpp"
#include "runtime/awaitable.hpp"
#include "runtime/blocking.hpp"
#include "runtime/guards.hpp"
#include "runtime/progress.hpp"
#include "services/errors.hpp"
#include "values/client_value.hpp"

namespace velqor::py {
namespace {

using client::CoreClient;
using flatfiles::FlatFileFormat;
using flatfiles::FlatFileReqType;
using flatfiles::FlatFileRows;
using flatfiles::FlatFileSecType;
using flatfiles::kNamespaceMethods;
using flatfiles::NamespaceMethod;

// The handle's own share of the core client. It keeps the core alive apart from the Client that
// made the handle, and the methods use it without asking again whether that Client is open.
struct NamespaceValue {
  std::shared_ptr<CoreClient> core;
};

// The rows are moved in once, by `create_row_list`, and reached afterwards through the const
// `rows_of`. A method that changed them in place would break `row_list_table`, which reads them
// without the interpreter lock.
struct RowListValue {
  FlatFileRows rows;
};

// The reference points into the Python object itself, so it is good for as long as the caller
// holds `self`.
const FlatFileRows& rows_of(PyObject* self) { return value_of<RowListValue>(self).rows; }

// A parser's refusal as the invalid-parameter exception carrying its message.
template <class T>
PyResult<T> parsed(std::expected<T, std::string> r) {
  // The Python exception is set here, so a caller that sees an empty result passes on `raised()`
  // and builds no error of its own.
  if (!r) return std::unexpected(raise(invalid_parameter_error(std::move(r.error()))));
  return *r;
}

// Serves both forms of the namespace methods: the blocking one calls it directly, the awaitable
// one as its converter.
PyResult<Ref> create_row_list(FlatFileRows&& rows) {
  return create_object(flat_file_row_list_type(), RowListValue{std::move(rows)});
}

// --- FlatFileRowList ------------------------------------------------------------------------

Py_ssize_t row_list_length(PyObject* self) {
  return static_cast<Py_ssize_t>(rows_of(self).size());
}

// An empty list is false, as a built-in list is.
int row_list_bool(PyObject* self) { return rows_of(self).empty() ? 0 : 1; }

PyObject* row_list_repr(PyObject* self) {
  return to_str(fmt::format("FlatFileRowList({} rows)", rows_of(self).size())).release();
}

// An absent value gives None with a reference of its own. An empty Ref means that making the int
// failed, so callers have to test for it.
Ref optional_int(const std::optional<std::int32_t>& v) {
  return v ? Ref::steal(PyLong_FromLong(*v)) : Ref::borrow(Py_None);
}

// A value's cell as Python's str() writes it, as the typed lists' cells are.
PyResult<std::string> cell_text(Ref value) {
  // An empty Ref comes with Python's error already set, which lets callers pass the result of a
  // constructor untested.
  if (!value) return raised();
  Ref text = Ref::steal(PyObject_Str(value.get()));
  if (!text) return raised();
  auto utf8 = arg::text(text.get(), "cell");
  if (!utf8) return raised();
  // Copied, because the view reads from `text`, which is released on return.
  return std::string(*utf8);
}

// The list in a notebook, as data frames show themselves: its first and last rows under its
// Arrow columns (to_arrow's: the contract's, then the file's) and their types, with its row and
// column counts.
PyObject* row_list_repr_html(PyObject* self) {
  const FlatFileRows& rows = rows_of(self);
  HtmlTable t;
  // The columns come from the schema, while the cells below are pushed by hand: symbol,
  // expiration, strike, right, then the file's columns. Both orders have to agree, or values
  // appear under the wrong heading.
  set_html_columns(t, flatfiles::rows_schema(rows));
  t.title = fmt::format("FlatFileRowList: {} rows \u00d7 {} columns",
                        text::grouped_digits(rows.size()), t.columns.size());
  // Maps a row to its contract: with indices 0, 0, 1 the first two rows share `contracts()[0]` and
  // the third uses `contracts()[1]`.
  const auto contract_of = rows.contract_indices();
  for (const std::size_t i : html_shown_rows(rows.size())) {
    // An index equal to the row count is no row but the mark for the rows left out, shown as an
    // empty label and an empty row. For 1000 rows that is 1000, so it has to be caught before it
    // is used to index `contract_of`.
    if (i == rows.size()) {
      t.labels.emplace_back();
      t.rows.emplace_back();
      continue;
    }
    const flatfiles::RowContract& c = rows.contracts()[contract_of[i]];
    std::vector<std::string> cells{c.symbol};
    // The right is a single character without a terminator, hence the view of length 1 into the
    // contract. What the contract lacks is shown as None.
    std::array<Ref, 3> contract{
        optional_int(c.expiration),
        c.strike ? Ref::steal(PyFloat_FromDouble(*c.strike)) : Ref::borrow(Py_None),
        c.right ? to_str(std::string_view(&*c.right, 1)) : Ref::borrow(Py_None)};
    for (Ref& v : contract) {
      auto cell = cell_text(std::move(v));
      if (!cell) return nullptr;
      cells.push_back(std::move(*cell));
    }
    for (std::size_t col = 0; col < rows.columns().size(); ++col) {
      // A value holds either an int32 or a double. Keeping them apart prints an integer column as
      // 5 and not as 5.0.
      const flatfiles::FlatFileValue v = rows.value(i, col);
      auto cell = cell_text(std::holds_alternative<std::int32_t>(v)
                                ? Ref::steal(PyLong_FromLong(std::get<std::int32_t>(v)))
                                : Ref::steal(PyFloat_FromDouble(std::get<double>(v))));
      if (!cell) return nullptr;
      cells.push_back(std::move(*cell));
    }
    t.labels.push_back(std::to_string(i));
    t.rows.push_back(std::move(cells));
  }
  return to_str(html_table(t)).release();
}

// The four contract entries of every row's dict, made once per contract.
struct ContractObjects {
  // These objects are immutable (str, int, float or None), so many row dicts can share them
  // without a change to one dict showing in another.
  Ref symbol, expiration, strike, right;
};

PyResult<ContractObjects> contract_objects(const flatfiles::RowContract& c) {
  // Fields the contract lacks become None: one with a symbol alone gives the symbol and three
  // Nones. An empty Ref is therefore a failure and not a missing value, which is what the test
  // below relies on.
  ContractObjects out{to_str(c.symbol), optional_int(c.expiration),
                      c.strike ? Ref::steal(PyFloat_FromDouble(*c.strike)) : Ref::borrow(Py_None),
                      c.right ? to_str(std::string_view(&*c.right, 1)) : Ref::borrow(Py_None)};
  if (!out.symbol || !out.expiration || !out.strike || !out.right) return raised();
  return out;
}

// Keys are made once for the whole list and contract values once per contract, while the file's
// own values are made per row. With 10,000 rows over 20 contracts, 80 contract values are made
// instead of 40,000. On failure the local Refs drop everything built so far.
PyObject* row_list_to_list(PyObject* self) {
  const FlatFileRows& rows = rows_of(self);
  static constexpr std::array<const char*, 4> kContractKeys = {"symbol", "expiration", "strike",
                                                               "right"};
  std::array<Ref, 4> contract_keys;
  for (std::size_t k = 0; k < 4; ++k) {
    contract_keys[k] = to_str(kContractKeys[k]);
    if (!contract_keys[k]) return nullptr;
  }
  std::vector<Ref> keys;
  for (const flatfiles::RowColumn& c : rows.columns()) {
    keys.push_back(to_str(c.name));
    if (!keys.back()) return nullptr;
  }
  // One empty slot per contract, filled when the first row that uses it is reached.
  std::vector<std::optional<ContractObjects>> contracts(rows.contracts().size());
  const auto contract_of = rows.contract_indices();
  // The list starts empty and grows by appending, so it has no null slots if a later row fails.
  // Append and `PyDict_SetItem` take references of their own, and the Refs here still release
  // theirs.
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::optional<ContractObjects>& c = contracts[contract_of[i]];
    if (!c) {
      auto made = contract_objects(rows.contracts()[contract_of[i]]);
      if (!made) return nullptr;
      c = std::move(*made);
    }
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    const PyObject* contract_values[] = {c->symbol.get(), c->expiration.get(), c->strike.get(),
                                         c->right.get()};
    for (std::size_t k = 0; k < 4; ++k) {
      if (PyDict_SetItem(dict.get(), contract_keys[k].get(),
                         const_cast<PyObject*>(contract_values[k])) < 0) {
        return nullptr;
      }
    }
    // The contract entries are already in the dict, so a file column of the same name, say
    // `strike`, replaces the contract's value.
    for (std::size_t col = 0; col < keys.size(); ++col) {
      const flatfiles::FlatFileValue v = rows.value(i, col);
      Ref value = std::holds_alternative<std::int32_t>(v)
                      ? Ref::steal(PyLong_FromLong(std::get<std::int32_t>(v)))
                      : Ref::steal(PyFloat_FromDouble(std::get<double>(v)));
      // Two columns of one name: the later one's value stays, as in any dict built in order.
      if (!value || PyDict_SetItem(dict.get(), keys[col].get(), value.get()) < 0) return nullptr;
    }
    if (PyList_Append(list.get(), dict.get()) < 0) return nullptr;
  }
  return list.release();
}

// The batch is built with the lock released (the rows never change and the method call holds a
// reference to the list), then exported with it held.
PyResult<Ref> row_list_table(PyObject* self) {
  const FlatFileRows& rows = rows_of(self);
  // The lambda sets the span of `unlocked`: the lock is held again before the lines below raise an
  // error or export the batch, both of which need the interpreter.
  auto batch = [&] {
    gil::Release unlocked;
    return flatfiles::rows_record_batch(rows);
  }();
  if (!batch) return std::unexpected(raise_rows_batch_error(batch.error()));
  return export_record_batch_to_pyarrow(std::move(*batch));
}

PyObject* row_list_to_arrow(PyObject* self) { return hand_over(row_list_table(self)); }

PyObject* row_list_columns_schema(PyObject* self) {
  // Takes its schema from the file's columns and builds no batch, so it also answers for a list
  // without rows.
  return hand_over(schema_to_pyarrow(
      std::make_shared<const arrow::Schema>(flatfiles::columns_schema(rows_of(self)))));
}

// Goes through the same pyarrow table as `to_arrow`, so both data frame forms have its columns and
// types. The table is moved on, which leaves no second reference here during the conversion.
PyObject* row_list_to_pandas(PyObject* self) {
  auto table = row_list_table(self);
  if (!table) return nullptr;
  return hand_over(pandas_from_arrow_table(std::move(*table)));
}

PyObject* row_list_to_polars(PyObject* self) {
  auto table = row_list_table(self);
  if (!table) return nullptr;
  return hand_over(polars_from_arrow_table(std::move(*table)));
}

arrow::Schema row_list_schema(PyObject* self) { return flatfiles::rows_schema(rows_of(self)); }

// Reports a failure in its result and sets no Python exception, unlike `row_list_table`. It also
// leaves the interpreter lock as it finds it.
arrow::BatchResult<arrow::RecordBatch> row_list_batch(PyObject* self) noexcept {
  return flatfiles::rows_record_batch(rows_of(self));
}

// Used as a template argument by `arrow_capsule_methods`, so it has to stay a constant with static
// storage.
constexpr ListArrow kRowListArrow{&row_list_schema, &row_list_batch};

ClassSpec row_list_spec() {
  ClassSpec spec;
  spec.name = "FlatFileRowList";
  spec.doc =
      "Result of a decoded flat-file pull. It wraps the decoded rows and offers the same "
      "conversions as the typed tick lists (`.to_arrow()`, `.to_pandas()`, `.to_polars()`, "
      "`.to_list()`), although its columns depend on the security type and the request type of "
      "the file: `symbol`, `expiration`, `strike` and `right`, then the file's own columns in "
      "file order.";
  // The size and the deallocator have to name the same value type, since the deallocator destroys
  // what was built in that space.
  spec.basicsize = sizeof(Instance<RowListValue>);
  spec.dealloc = &dealloc<RowListValue>;
  spec.slots = {slot(Py_mp_length, &tramp::length<row_list_length>),
                slot(Py_nb_bool, &tramp::inquiry<row_list_bool>),
                slot(Py_tp_repr, &tramp::unary<row_list_repr>)};
  spec.methods = {
      noargs_method<&row_list_repr_html>(
          "_repr_html_",
          "The list as a notebook shows it: its first and last rows under its columns."),
      noargs_method<&row_list_to_arrow>(
          "to_arrow",
          "Return a `pyarrow.Table`; its schema is inferred from the first row's column shape "
          "(every row of one pull has the same shape). An empty list gives a table without "
          "columns."),
      noargs_method<&row_list_columns_schema>(
          "_columns_schema",
          "The `pyarrow.Schema` of the file's columns, rows or none: to_arrow()'s where the list "
          "has rows; for a file without rows, the columns its header names (the command's empty "
          "Parquet and Arrow outputs of a day without rows have them)."),
      noargs_method<&row_list_to_pandas>("to_pandas",
                                         "Return a `pandas.DataFrame`. Requires pandas + pyarrow."),
      noargs_method<&row_list_to_polars>("to_polars",
                                         "Return a `polars.DataFrame`. Requires polars + pyarrow."),
      noargs_method<&row_list_to_list>(
          "to_list",
          "Return a plain `list` of `dict`, one per row (symbol, expiration, strike, right, then "
          "the row's columns), for quick inspection or for consumers that do not use Arrow."),
  };
  for (MethodSpec& m : arrow_capsule_methods<kRowListArrow>()) spec.methods.push_back(m);
  return spec;
}

// --- FlatFilesNamespace ---------------------------------------------------------------------

constexpr Param kDateParams[] = {{"date"}, {"progress", true, "None"}};
// The order matters to `bind_pull`, which reads the first three slots as texts, names them from
// this table in its errors, and takes slot 3 as the progress argument.
constexpr Param kRequestParams[] = {
    {"sec_type"}, {"req_type"}, {"date"}, {"progress", true, "None"}};

// The dataset and the date of one call, its arguments checked in order, and its progress.
struct Pull {
  FlatFileSecType sec_type;
  FlatFileReqType req_type;
  // Owned text and not a view of the Python argument: the awaitable form can still need it after
  // the method has returned.
  std::string date;
  std::shared_ptr<ProgressReport> progress;
};

template <std::size_t I>
const Signature& signature_of() {
  // Each index has its own pair of statics. `qualname` is made first and kept for the life of the
  // process because `sig` is built on its text.
  static const std::string qualname = fmt::format("FlatFilesNamespace.{}", kNamespaceMethods[I].name);
  // A table entry with a fixed security type takes the date form; one without it takes both types
  // as text.
  static const Signature sig{qualname, kNamespaceMethods[I].sec_type
                                           ? std::span<const Param>(kDateParams)
                                           : std::span<const Param>(kRequestParams)};
  return sig;
}

template <std::size_t I>
PyResult<Pull> bind_pull(const FastArgs& a) {
  constexpr const NamespaceMethod& m = kNamespaceMethods[I];
  std::array<PyObject*, 4> slots{};
  const Signature& sig = signature_of<I>();
  // The array has room for the longer form and the span is cut to the signature: 2 slots (date,
  // progress) for a fixed dataset, 4 for the general request.
  if (!bind_args(sig, a, std::span<PyObject*>(slots.data(), sig.params.size()))) return raised();
  if constexpr (m.sec_type.has_value()) {
    auto date = arg::text(slots[0], "date");
    if (!date) return raised();
    auto progress = progress_from_arg(slots[1]);
    if (!progress) return raised();
    // Reads `req_type` untested, so a table entry that sets `sec_type` has to set `req_type` as
    // well.
    return Pull{*m.sec_type, *m.req_type, std::string(*date), std::move(*progress)};
  } else {
    // Every argument is converted before any is parsed: a wrong type is reported first.
    std::array<std::string_view, 3> texts;
    for (std::size_t k = 0; k < 3; ++k) {
      auto t = arg::text(slots[k], kRequestParams[k].name);
      if (!t) return raised();
      texts[k] = *t;
    }
    auto sec = parsed(flatfiles::parse_sec_type(texts[0]));
    if (!sec) return raised();
    auto req = parsed(flatfiles::parse_req_type(texts[1]));
    if (!req) return raised();
    // Comes after the other arguments, so a call refused for one of them makes no progress report.
    auto progress = progress_from_arg(slots[3]);
    if (!progress) return raised();
    // The date has been checked to be text and no more; its form is not looked at here.
    return Pull{*sec, *req, std::string(texts[2]), std::move(*progress)};
  }
}

client::ClientPtr namespace_client(PyObject* self) {
  return value_of<NamespaceValue>(self).core->historical();
}

template <std::size_t I>
PyObject* namespace_method(PyObject* self, FastArgs a) {
  auto pull = bind_pull<I>(a);
  if (!pull) return nullptr;
  // Taken out before `pull` moves into the request: the report belongs to the side that waits, and
  // the request gets just its counts, or null without a report.
  std::shared_ptr<ProgressReport> progress = std::move(pull->progress);
  // The client is fetched while the closure is built, so the request itself does not touch `self`
  // or another Python object.
  auto start = [client = namespace_client(self), pull = std::move(*pull),
                counts = progress ? progress->counts() : nullptr]() mutable {
    // Moves the captured values away, so the closure is good for one call.
    return client::flatfile_request_decoded(std::move(client), pull.sec_type, pull.req_type,
                                            std::move(pull.date), std::move(counts));
  };
  if constexpr (kNamespaceMethods[I].awaitable) {
    return hand_over(run_awaitable(
        std::move(start), [](FlatFileRows&& rows) { return create_row_list(std::move(rows)); },
        kConvertFailed, {}, std::move(progress)));
  } else {
    // Asked in the blocking form alone, since the awaitable one does not hold up its caller.
    // Arguments are bound first, so a wrong one is reported ahead of this refusal.
    if (!refuse_inside_handler()) return nullptr;
    auto rows = run_blocking(start, ReportingWait<WaitOnCall>{progress.get(), {}});
    // The report is finished after a failed pull too, and is told of the failure. If finishing
    // fails after a good pull, the rows are dropped and that error is the one raised.
    if (progress) {
      if (!progress->finish(rows.has_value())) return nullptr;
    }
    if (!rows) return nullptr;
    return hand_over(create_row_list(std::move(*rows)));
  }
}

template <std::size_t... I>
std::vector<MethodSpec> namespace_methods(std::index_sequence<I...>) {
  // The pack expands in table order, one instantiation per entry: a table of three gives I = 0, 1,
  // 2 and three separate functions.
  return {method<&namespace_method<I>>(
      std::string(kNamespaceMethods[I].name), signature_of<I>(),
      fmt::format("{}\n\n{}", kNamespaceMethods[I].doc, kProgressDoc))...};
}

PyObject* namespace_repr(PyObject*) {
  return to_str("FlatFilesNamespace(option_*, stock_*; .to_arrow/.to_pandas/.to_polars/.to_list)")
      .release();
}

ClassSpec namespace_spec() {
  ClassSpec spec;
  spec.name = "FlatFilesNamespace";
  spec.doc =
      "Namespace handle returned by `client.flat_files`. Each method maps to one (security "
      "type, request type) pair, downloads that dataset's file for one trading day and decodes "
      "it on the shared runtime into a `FlatFileRowList`; the `_async` forms return an "
      "awaitable of it. `request` takes both types as text.";
  spec.basicsize = sizeof(Instance<NamespaceValue>);
  spec.dealloc = &dealloc<NamespaceValue>;
  spec.slots = {slot(Py_tp_repr, &tramp::unary<namespace_repr>)};
  // The count comes from the table, so a new entry in `kNamespaceMethods` becomes a method without
  // a change here.
  spec.methods = namespace_methods(std::make_index_sequence<std::size(kNamespaceMethods)>{});
  return spec;
}

// --- Client.flat_files, flatfile_to_path ----------------------------------------------------

PyObject* flat_files(PyObject* self) {
  // The closed-client check happens on reading the property. A handle taken earlier keeps its core
  // and does not come through here again.
  auto core = ensure_client_open(self);
  if (!core) return nullptr;
  return hand_over(create_flat_files_namespace_object(std::move(*core)));
}

// Shared by both forms, so they take the same arguments. `bind_to_path` reads them by position: 0
// to 3 are required texts, 4 is the format and 5 the progress.
constexpr Param kToPathParams[] = {{"sec_type"},
                                   {"req_type"},
                                   {"date"},
                                   {"path"},
                                   {"format", false, "None"},
                                   {"progress", true, "None"}};
constexpr Signature kToPathSig{"Client.flatfile_to_path", kToPathParams};
constexpr Signature kToPathAsyncSig{"Client.flatfile_to_path_async", kToPathParams};

// One checked call that owns all it needs, so the awaitable form can carry it beyond the method's
// return.
struct ToPath {
  std::shared_ptr<CoreClient> core;
  FlatFileSecType sec_type;
  FlatFileReqType req_type;
  FlatFileFormat format;
  std::string date, path;
  std::shared_ptr<ProgressReport> progress;

  // Moves the date and the path out, so it can run once per object. The client is fetched when the
  // request starts, and `counts` is null without a report.
  auto start() {
    return client::flatfile_request_to_path(core->historical(), sec_type, req_type,
                                            std::move(date), std::move(path), format,
                                            progress ? progress->counts() : nullptr);
  }
};

// Binding, the three parsers, the path, then the closed-client check: an argument error wins
// over a closed client.
PyResult<ToPath> bind_to_path(PyObject* self, const Signature& sig, const FastArgs& a) {
  Bound<6> b;
  if (!bind_args(sig, a, b)) return raised();
  // Views into the argument objects, good during this call; what is kept is copied into the ToPath
  // at the end.
  std::array<std::string_view, 4> texts;
  for (std::size_t k = 0; k < 4; ++k) {
    auto t = arg::text(b[k], kToPathParams[k].name);
    if (!t) return raised();
    texts[k] = *t;
  }
  std::optional<std::string_view> format_text;
  // A format left out and an explicit None both leave `format_text` empty, which selects CSV
  // below.
  if (b[4] != nullptr && b[4] != Py_None) {
    auto t = arg::text(b[4], "format");
    if (!t) return raised();
    format_text = *t;
  }
  auto sec = parsed(flatfiles::parse_sec_type(texts[0]));
  if (!sec) return raised();
  auto req = parsed(flatfiles::parse_req_type(texts[1]));
  if (!req) return raised();
  FlatFileFormat format = FlatFileFormat::Csv;
  if (format_text) {
    auto f = parsed(flatfiles::parse_format(*format_text));
    if (!f) return raised();
    format = *f;
  }
  const std::filesystem::path path{std::string(texts[3])};
  if (auto checked = flatfiles::check_output_path(path, format); !checked) {
    return std::unexpected(raise(invalid_parameter_error(std::move(checked.error()))));
  }
  // What is never written (a block device, a socket) is the argument's fault, told at once; the
  // call itself meets every other refusal of the write rule.
  if (auto where = resolve_write_target(flatfiles::flatfile_target_path(path, format),
                                        MissingFolder::Refuse);
      !where && where.error().code == 0) {
    return std::unexpected(raise(invalid_parameter_error(std::move(where.error().text))));
  }
  auto progress = progress_from_arg(b[5]);
  if (!progress) return raised();
  auto core = ensure_client_open(self);
  if (!core) return raised();
  return ToPath{std::move(*core),      *sec, *req, format, std::string(texts[2]),
                std::string(texts[3]), std::move(*progress)};
}

PyResult<Ref> path_text(const std::string& path) {
  // A path that is not valid UTF-8 still gives text, with U+FFFD in place of a bad byte such as
  // 0xFF. Decoding is therefore not refused over the bytes of a file name.
  Ref s = Ref::steal(PyUnicode_DecodeUTF8(path.data(), static_cast<Py_ssize_t>(path.size()),
                                          "replace"));
  if (!s) return raised();
  return s;
}

// A finished download under its temporary name, published after the last report.
class StagedDownload final : public Publication {
 public:
  explicit StagedDownload(flatfiles::StagedFile&& file) : file_(std::move(file)) {}
  // The reference lives inside `file_`, so it has to be used before this object goes away.
  const std::string& target() const { return file_.target().native(); }
  PyStatus publish() override {
    // Declared outside the block so that the lock is held again by the time the error is raised.
    Status published;
    {
      gil::Release unlocked;
      published = file_.publish();
    }
    if (!published) return std::unexpected(raise(std::move(published.error())));
    return {};
  }
  void give_up() noexcept override { file_.give_up(); }

 private:
  flatfiles::StagedFile file_;
};

PyObject* flatfile_to_path(PyObject* self, FastArgs a) {
  auto call = bind_to_path(self, kToPathSig, a);
  if (!call) return nullptr;
  if (!refuse_inside_handler()) return nullptr;
  // Capturing by reference works because the wait ends before `call` leaves this frame.
  auto out = run_blocking([&] { return call->start(); },
                          ReportingWait<WaitOnCall>{call->progress.get(), {}});
  std::optional<StagedDownload> made;
  // Starts as a failure, so a failed download skips the block below and reaches the end with no
  // text, its exception already set by the wait.
  PyResult<Ref> text = raised();
  if (out) {
    made.emplace(std::move(*out));
    text = path_text(made->target());
    // The path text is made before publishing. If that fails the staged file is given up, so the
    // call does not raise an error after having put the file in place.
    if (!text) made->give_up();
  }
  if (call->progress) {
    // The report gets the publication just when there is a path to return, and null otherwise.
    // Without a report the file is published here directly.
    if (!call->progress->finish(text.has_value(), text ? &*made : nullptr)) return nullptr;
  } else if (text && !made->publish()) {
    return nullptr;
  }
  return hand_over(std::move(text));
}

PyObject* flatfile_to_path_async(PyObject* self, FastArgs a) {
  auto call = bind_to_path(self, kToPathAsyncSig, a);
  if (!call) return nullptr;
  // Copied and not moved, because `start()` still reads the call's own `progress` for its counts.
  // It has to be done before `call` moves into the request below.
  std::shared_ptr<ProgressReport> progress = call->progress;
  // With a report, the file is published by its finisher on the loop after the last report.
  auto publish = [progress](flatfiles::StagedFile&& out) -> PyResult<Ref> {
    // On the heap, unlike in the blocking form, because the report may take it over and publish it
    // after this function has returned.
    auto made = std::make_unique<StagedDownload>(std::move(out));
    auto text = path_text(made->target());
    if (!text) {
      made->give_up();
      return text;
    }
    if (progress) {
      // From here the report owns the staged file, and the path text is returned while the
      // publishing is still to come.
      progress->hold(std::move(made));
    } else if (auto s = made->publish(); !s) {
      return raised();
    }
    return text;
  };
  return hand_over(run_awaitable([call = std::move(*call)]() mutable { return call.start(); },
                                 std::move(publish), kConvertFailed, {}, std::move(progress)));
}

}  // namespace

Raised raise_rows_batch_error(const arrow::BatchError& e) {
  // Running out of memory keeps the general batch error. Other kinds become a SchemaMismatchError
  // with a prefix: the message "bad column" reads "rows_to_arrow: bad column".
  if (e.kind == arrow::BatchError::Kind::OutOfMemory) return raise_batch_error(e);
  return raise(PendingException{ExcClass::SchemaMismatchError,
                                fmt::format("rows_to_arrow: {}", e.message),
                                {}});
}

TypeCell& flat_files_namespace_type() {
  // Made on the first call and kept for the life of the process, so creating objects and
  // registering the class use the same type.
  static TypeCell cell(&namespace_spec);
  return cell;
}

TypeCell& flat_file_row_list_type() {
  static TypeCell cell(&row_list_spec);
  return cell;
}

// `core` must not be null, since the methods of the handle call through it without a test.
PyResult<Ref> create_flat_files_namespace_object(std::shared_ptr<CoreClient> core) {
  return create_object(flat_files_namespace_type(), NamespaceValue{std::move(core)});
}

PropertySpec flat_files_property() {
  return {"flat_files", &tramp::get<flat_files>, nullptr,
          "Namespace handle exposing the FLATFILES surface.\n\nA fresh handle is built on each "
          "access from a shared reference to the core client: no authentication request, no "
          "change to streaming state. `client.flat_files.option_eod(\"20240102\")`."};
}

std::vector<MethodSpec> flatfile_to_path_methods() {
  return {
      method<&flatfile_to_path>(
          "flatfile_to_path", kToPathSig,
          "Pull a flat-file blob and write the requested format directly to `path`, skipping "
          "the typed-row decode. `sec_type` and `req_type` accept the same strings as "
          "`flat_files.request(...)`; `format` is \"csv\" (default), \"json\", "
          "\"jsonl\"/\"ndjson\" or \"html\". Returns the final on-disk path, with the format's "
          "extension appended when the name has none. A failed or interrupted call leaves no "
          "partial file and keeps an existing file at that path; a named pipe or a device there "
          "is written in place as it comes (no extension added), and a link at the file it "
          "names.\n\n" +
              std::string(kProgressDoc)),
      method<&flatfile_to_path_async>(
          "flatfile_to_path_async", kToPathAsyncSig,
          "Awaitable form of `flatfile_to_path`: the event loop keeps serving other coroutines "
          "while the file streams to disk; resolves to the final on-disk path.\n\n" +
              std::string(kProgressDoc)),
  };
}

PyStatus register_flat_files_namespace(PyObject* module) {
  return publish_class(module, flat_files_namespace_type());
}

PyStatus register_flat_file_row_list(PyObject* module) {
  return publish_class(module, flat_file_row_list_type());
}

}  // namespace velqor::py
