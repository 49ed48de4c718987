#include "rows/arrow_export.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <new>

#include "binding/gil.hpp"
#include "core/arrow/stream.hpp"
#include "services/errors.hpp"

namespace velqor::py {
namespace {

constexpr char kStreamCapsule[] = "arrow_array_stream";
constexpr char kSchemaCapsule[] = "arrow_schema";

// A C stream or schema on the heap, released when it is dropped unless a consumer has taken it.
template <class C>
using Box = arrow::Owned<C>;
using StreamBox = Box<arrow::ArrowArrayStream>;
using SchemaBox = Box<arrow::ArrowSchema>;

template <class C, const char* Name>
void capsule_destructor(PyObject* capsule) {
  // The interpreter runs it holding its lock: a list the stream kept is released at once.
  gil::Entry entry;
  auto* box = static_cast<Box<C>*>(PyCapsule_GetPointer(capsule, Name));
  if (box == nullptr) {
    PyErr_Clear();
    return;
  }
  delete box;
}

// A capsule of the box, which it takes over.
template <class C, const char* Name>
PyResult<Ref> capsule_of(std::unique_ptr<Box<C>> box) {
  Ref capsule = Ref::steal(PyCapsule_New(box.get(), Name, &capsule_destructor<C, Name>));
  if (!capsule) return raised();
  (void)box.release();
  return capsule;
}

// What a list's stream reads its batch from: the list, kept alive by the reference. The reference
// is dropped wherever the stream is released: at once where the library knows the thread holds
// the interpreter's lock, else queued for a thread that does (binding/gil.hpp), and never once
// the interpreter has begun to end.
class ListSource final : public arrow::BatchSource {
 public:
  ListSource(Ref list, const ListArrow& how) noexcept : list_(std::move(list)), how_(how) {}
  arrow::BatchResult<std::vector<arrow::RecordBatch>> make() noexcept override {
    if (how_.batches != nullptr) return how_.batches(list_.get());
    auto batch = how_.batch(list_.get());
    if (!batch) return std::unexpected(std::move(batch.error()));
    try {
      std::vector<arrow::RecordBatch> out;
      out.push_back(std::move(*batch));
      return out;
    } catch (const std::bad_alloc&) {
      return std::unexpected(arrow::BatchError::out_of_memory());
    }
  }

 private:
  Ref list_;
  const ListArrow& how_;
};

}  // namespace

Raised raise_batch_error(const arrow::BatchError& e) {
  if (e.kind == arrow::BatchError::Kind::OutOfMemory) {
    PyErr_NoMemory();
    return Raised{};
  }
  return raise_error(PyExc_RuntimeError, e.message);
}

namespace {

// A pyarrow.RecordBatchReader over the filled stream, which it takes over.
PyResult<Ref> import_reader(std::unique_ptr<StreamBox> box) {
  Ref pyarrow = Ref::steal(PyImport_ImportModule("pyarrow"));
  if (!pyarrow) return raised();
  Ref reader_class = Ref::steal(PyObject_GetAttrString(pyarrow.get(), "RecordBatchReader"));
  if (!reader_class) return raised();
  Ref import_capsule =
      Ref::steal(PyObject_GetAttrString(reader_class.get(), "_import_from_c_capsule"));
  Ref reader;
  if (import_capsule) {
    // The capsule owns the stream from here on: pyarrow moves it out, and the capsule's
    // destructor releases whatever it did not take.
    auto capsule = capsule_of<arrow::ArrowArrayStream, kStreamCapsule>(std::move(box));
    if (!capsule) return raised();
    reader =
        Ref::steal(PyObject_CallFunctionObjArgs(import_capsule.get(), capsule->get(), nullptr));
  } else {
    if (!clear_missing_attribute()) return raised();
    Ref address =
        Ref::steal(PyLong_FromUnsignedLongLong(reinterpret_cast<std::uintptr_t>(&box->c)));
    if (!address) return raised();
    reader =
        Ref::steal(PyObject_CallMethod(reader_class.get(), "_import_from_c", "O", address.get()));
    // box still owns the stream: released below unless pyarrow took it.
  }
  if (!reader) return raised();
  return reader;
}

PyResult<Ref> import_one(arrow::RecordBatch batch, const char* read) {
  auto box = std::make_unique<StreamBox>();
  if (auto ok = arrow::export_stream(std::move(batch), &box->c); !ok) {
    return std::unexpected(raise_batch_error(ok.error()));
  }
  auto reader = import_reader(std::move(box));
  if (!reader) return reader;
  Ref out = Ref::steal(PyObject_CallMethod(reader->get(), read, nullptr));
  if (!out) return raised();
  return out;
}

}  // namespace

PyResult<Ref> export_record_batch_to_pyarrow(arrow::RecordBatch batch) {
  return import_one(std::move(batch), "read_all");
}

PyResult<Ref> export_batches_to_pyarrow(std::shared_ptr<const arrow::Schema> schema,
                                        std::vector<arrow::RecordBatch> batches) {
  auto box = std::make_unique<StreamBox>();
  if (auto ok = arrow::export_stream(std::move(schema), std::move(batches), &box->c); !ok) {
    return std::unexpected(raise_batch_error(ok.error()));
  }
  auto reader = import_reader(std::move(box));
  if (!reader) return reader;
  Ref out = Ref::steal(PyObject_CallMethod(reader->get(), "read_all", nullptr));
  if (!out) return raised();
  return out;
}

PyResult<Ref> record_batch_to_pyarrow(arrow::RecordBatch batch) {
  return import_one(std::move(batch), "read_next_batch");
}

PyResult<Ref> schema_to_pyarrow(std::shared_ptr<const arrow::Schema> schema) {
  auto box = std::make_unique<StreamBox>();
  if (auto ok = arrow::export_stream(std::move(schema), {}, &box->c); !ok) {
    return std::unexpected(raise_batch_error(ok.error()));
  }
  auto reader = import_reader(std::move(box));
  if (!reader) return reader;
  Ref out = Ref::steal(PyObject_GetAttrString(reader->get(), "schema"));
  if (!out) return raised();
  return out;
}

namespace {

// The requested schema's check: None or an "arrow_schema" capsule. The stream always has the
// list's own schema, whatever the capsule holds: a consumer that asked for another one casts
// what it reads, or refuses, as it does for any producer that cannot give what it asked.
PyStatus check_requested_schema(PyObject* requested) {
  if (requested == nullptr || requested == Py_None) return {};
  if (PyCapsule_IsValid(requested, kSchemaCapsule)) return {};
  return std::unexpected(raise_error(
      PyExc_TypeError,
      fmt::format("requested_schema must be None or an \"arrow_schema\" PyCapsule (what a "
                  "schema's __arrow_c_schema__() returns), not '{}'",
                  type_qualname(requested))));
}

}  // namespace

PyResult<Ref> arrow_schema_capsule(PyObject* list, const ListArrow& how) {
  const arrow::Schema schema = how.schema(list);
  auto box = std::make_unique<SchemaBox>();
  if (auto ok = arrow::export_schema(schema, &box->c); !ok) {
    return std::unexpected(raise_batch_error(ok.error()));
  }
  return capsule_of<arrow::ArrowSchema, kSchemaCapsule>(std::move(box));
}

PyResult<Ref> arrow_stream_capsule(PyObject* list, PyObject* requested_schema,
                                   const ListArrow& how) {
  if (auto ok = check_requested_schema(requested_schema); !ok) return std::unexpected(ok.error());
  auto schema = std::make_shared<const arrow::Schema>(how.schema(list));
  auto box = std::make_unique<StreamBox>();
  auto source = std::make_unique<ListSource>(Ref::borrow(list), how);
  if (auto ok = arrow::export_source_stream(std::move(schema), std::move(source), &box->c);
      !ok) {
    return std::unexpected(raise_batch_error(ok.error()));
  }
  return capsule_of<arrow::ArrowArrayStream, kStreamCapsule>(std::move(box));
}

namespace {

// A stream that pyarrow reads from a Python iterator turns what the iterator raised into the
// stream's failure text, a traceback whose last line names the exception. A Ctrl-C met in that
// iterator (the signal's handler runs in whatever Python code runs first) is then no more than a
// failed read: it is told by that line, and raised again as itself.
bool interrupted_in_stream(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  const std::size_t line = text.rfind('\n');
  return line != std::string_view::npos &&
         text.find("Python exception: ") != std::string_view::npos &&
         text.substr(line + 1) == "KeyboardInterrupt";
}

}  // namespace

PyResult<std::shared_ptr<const arrow::TickData>> tick_data_from_arrow(
    decode::TickKind kind, PyObject* data, std::string_view where, std::size_t expected_rows) {
  Ref capsule = Ref::steal(PyObject_CallMethod(data, "__arrow_c_stream__", nullptr));
  if (!capsule) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return raised();
    PyErr_Clear();
    return std::unexpected(raise_error(
        PyExc_TypeError,
        fmt::format("{} takes Arrow data through the Arrow PyCapsule interface (an object with "
                    "__arrow_c_stream__: a pyarrow Table or RecordBatchReader, a polars "
                    "DataFrame, a typed list), not '{}'",
                    where, type_qualname(data))));
  }
  auto* given = static_cast<arrow::ArrowArrayStream*>(
      PyCapsule_GetPointer(capsule.get(), kStreamCapsule));
  if (given == nullptr) return raised();
  if (given->release == nullptr) {
    return std::unexpected(raise_error(
        PyExc_ValueError, fmt::format("{}: the Arrow stream was already taken", where)));
  }
  // Moved out of the capsule, as the interface has a consumer take it: released here, with the
  // lock held, once read.
  StreamBox box;
  box.c = *given;
  given->release = nullptr;
  capsule = Ref();
  auto held = [&] {
    gil::Release unlocked;
    return arrow::read_tick_data(kind, box.c, expected_rows);
  }();
  if (!held) {
    if (held.error().kind == arrow::BatchError::Kind::OutOfMemory) {
      PyErr_NoMemory();
      return raised();
    }
    if (interrupted_in_stream(held.error().message)) {
      PyErr_SetNone(PyExc_KeyboardInterrupt);
      return raised();
    }
    return std::unexpected(
        raise(invalid_parameter_error(fmt::format("{}: {}", where, held.error().message))));
  }
  return std::move(*held);
}

namespace {

// With an import's failure pending (an Exception): the install text where `package` itself is
// missing (a ModuleNotFoundError naming it), which is all the user needs to know; else the package
// is there and broken (a module of its or of what it needs missing, a binary built for another
// numpy, its own code failing): an ImportError saying so, chained from that failure, never the
// advice to install what is installed.
Raised raise_import_failure(const char* package, std::string_view install_text) {
  Ref failure = take_exception();
  bool missing = false;
  if (PyErr_GivenExceptionMatches(failure.get(), PyExc_ModuleNotFoundError)) {
    Ref name = Ref::steal(PyObject_GetAttrString(failure.get(), "name"));
    if (!name) PyErr_Clear();
    missing = name && PyUnicode_Check(name.get()) &&
              PyUnicode_CompareWithASCIIString(name.get(), package) == 0;
  }
  if (missing) return raise_error(PyExc_ImportError, install_text);
  std::string what = "an error";
  if (Ref text = Ref::steal(PyObject_Str(failure.get()))) {
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size)) {
      Ref type_name = Ref::steal(
          PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(failure.get())), "__name__"));
      const char* type = type_name && PyUnicode_Check(type_name.get())
                             ? PyUnicode_AsUTF8AndSize(type_name.get(), nullptr)
                             : nullptr;
      what = fmt::format("{}: {}", type ? type : "Exception", std::string_view(utf8, size));
    }
  }
  PyErr_Clear();
  raise_error(PyExc_ImportError,
              fmt::format("{} is installed but its import failed ({}); the error it raised is "
                          "chained: repair that installation",
                          package, what));
  Ref mine = take_exception();
  PyException_SetCause(mine.get(), Ref::borrow(failure.get()).release());
  PyException_SetContext(mine.get(), failure.release());
  restore_exception(std::move(mine));
  return Raised{};
}

}  // namespace

PyResult<Ref> pandas_from_arrow_table(Ref table) {
  Ref frame = Ref::steal(PyObject_CallMethod(table.get(), "to_pandas", nullptr));
  if (frame) return frame;
  if (PyErr_ExceptionMatches(PyExc_ImportError)) {
    return std::unexpected(raise_import_failure(
        "pandas",
        "pandas is required for .to_pandas(). Install with: pip install velqor-py[pandas]"));
  }
  return raised();
}

PyResult<Ref> polars_from_arrow_table(Ref table) {
  Ref polars = Ref::steal(PyImport_ImportModule("polars"));
  if (!polars) {
    // A Ctrl-C or an exit during the import is no missing package.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return raised();
    return std::unexpected(raise_import_failure(
        "polars", "polars is not installed. Install it with: pip install velqor-py[polars]"));
  }
  Ref frame = Ref::steal(PyObject_CallMethod(polars.get(), "from_arrow", "O", table.get()));
  if (!frame) return raised();
  return frame;
}

}  // namespace velqor::py
