#include "rows/parquet_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "binding/args.hpp"
#include "binding/fault.hpp"
#include "binding/gil.hpp"
#include "binding/module.hpp"
#include "core/util/fault_points.hpp"
#include "core/util/text.hpp"
#include "core/util/unnamed_file.hpp"
#include "services/errors.hpp"

namespace velqor::py {
namespace {

// Why `text` names no file to write, or nothing: empty, ending in a separator, "." or "..", or an
// existing directory.
std::optional<std::string> names_no_file(const std::string& text) {
  const std::size_t slash = text.rfind('/');
  const std::string_view last = slash == std::string::npos
                                    ? std::string_view(text)
                                    : std::string_view(text).substr(slash + 1);
  std::error_code ec;
  if (last.empty() || last == "." || last == ".." ||
      std::filesystem::is_directory(std::filesystem::path(text), ec)) {
    return "path must name a file, got " + text::quoted(text);
  }
  return std::nullopt;
}

Ref attr(PyObject* o, const char* name) { return Ref::steal(PyObject_GetAttrString(o, name)); }

// The name a file for `target` has while it is written or just before it is published: the
// target's followed by ".<random>.tmp", with a dot before it when `hidden`.
std::function<std::filesystem::path(std::string_view)> temp_name(
    const std::filesystem::path& target, bool hidden) {
  return [target, hidden](std::string_view random) {
    const std::filesystem::path beside =
        hidden ? target.parent_path() / ("." + target.filename().native()) : target;
    return flatfiles::with_suffix(beside, fmt::format(".{}.tmp", random));
  };
}

// How often a named temporary file is made again when a clean-up took the new one for a stale
// one before its writer locked it: a second time means something else is going on.
constexpr int kLockDraws = 4;

// Locks the writer's file `fd` (flock, exclusive, not waiting) for as long as the writer keeps it
// open, so that a clean-up of a folder's temporaries (velqor.dask's, DESIGN.md "Dask") removes it
// only once its writer is gone: the kernel lets the lock go with the last descriptor, whatever
// ends the process. False only where another holds the lock now, a clean-up testing this file;
// a file system without locks goes on without one.
bool lock_while_written(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    return errno != EWOULDBLOCK;
  }
  return true;
}

// A named temporary file for `target`, locked by its writer: a clean-up may open, lock and remove
// a name between its creation and the writer's lock, so a file that the writer could not lock, or
// that has no name once locked, is given up for another.
Result<flatfiles::ExclusiveFile> create_locked(const std::filesystem::path& target, bool hidden) {
  for (int i = 0;; ++i) {
    auto created = flatfiles::create_exclusive(temp_name(target, hidden));
    if (!created) return created;
    struct stat st {};
    if (lock_while_written(created->fd) && (::fstat(created->fd, &st) != 0 || st.st_nlink > 0)) {
      return created;
    }
    ::close(created->fd);
    if (i + 1 == kLockDraws) return std::unexpected(Error::io(EBUSY));
  }
}

}  // namespace

PyStatus ParquetFile::told_by_target() const {
  // pyarrow's own writes (and a Python file's, in place) fail with an OSError naming no file, or
  // its temporary: told as the library's other writes tell theirs, by the caller's path
  // (DESIGN.md, "Whole writes").
  if (!PyErr_ExceptionMatches(PyExc_OSError)) return raised();
  Ref exc = take_exception();
  Ref code = attr(exc.get(), "errno");
  const long err = code && PyLong_Check(code.get()) ? PyLong_AsLong(code.get()) : -1;
  PyErr_Clear();
  // A pipe whose reader has gone stays Python's BrokenPipeError: its caller (the command with
  // stdout as the target) takes it as the reader's end, not as the write's failure.
  if (err <= 0 || err == EPIPE) {
    restore_exception(std::move(exc));
    return raised();
  }
  return std::unexpected(raise_naming(Error::io(static_cast<int>(err))));
}

PyResult<std::string> path_bytes(PyObject* o, std::string_view param) {
  Ref fs = Ref::steal(PyOS_FSPath(o));
  if (!fs) {
    add_param_note(param);
    return raised();
  }
  Ref bytes = PyUnicode_Check(fs.get()) ? Ref::steal(PyUnicode_EncodeFSDefault(fs.get()))
                                        : std::move(fs);
  if (!bytes) return raised();
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) return raised();
  std::string out(data, static_cast<std::size_t>(size));
  if (out.find('\0') != std::string::npos) {
    raise_error(PyExc_ValueError, "embedded null byte");
    add_param_note(param);
    return raised();
  }
  return out;
}

Raised raise_target_error(WriteTargetError e) {
  if (e.code == 0) return raise(invalid_parameter_error(std::move(e.text)));
  return raise(Error::Io{e.code, std::move(e.text)});
}

PyResult<std::unique_ptr<ParquetFile>> ParquetFile::open(PyObject* path, std::size_t group_rows,
                                                         bool hidden, PyObject* options) {
  auto text = path_bytes(path);
  if (!text) return std::unexpected(text.error());
  std::unique_ptr<ParquetFile> file(new ParquetFile());
  file->group_rows_ = std::clamp<std::size_t>(group_rows, 1, kParquetRowGroupRows);
  file->hidden_ = hidden;
  if (options != nullptr && options != Py_None) {
    if (!PyDict_Check(options)) {
      raise_error(PyExc_TypeError, fmt::format("options must be a dict of ParquetWriter's keyword "
                                               "arguments or None, not '{}'",
                                               type_qualname(options)));
      return raised();
    }
    file->options_ = Ref::steal(PyDict_Copy(options));
    if (!file->options_) return raised();
  }
  // pyarrow first: without it, the error is to_arrow's, raised here. Where pyarrow.parquet is not
  // imported yet, its import (70-100 ms, pyarrow's own more) waits for the first write, on the
  // thread that writes: a to_parquet_async opens its file on the event loop's thread, and writes
  // on the library's; here only whether pyarrow is there is looked up.
  if (auto s = file->parquet_loaded() ? file->load() : pyarrow_findable(); !s) return raised();
  file->pending_ = Ref::steal(PyList_New(0));
  if (!file->pending_) return raised();
  if (auto refused = names_no_file(*text)) {
    return std::unexpected(raise(invalid_parameter_error(std::move(*refused))));
  }
  file->target_ = std::filesystem::path(std::move(*text));
  auto where = resolve_write_target(file->target_, MissingFolder::Make);
  if (!where) return std::unexpected(raise_target_error(std::move(where.error())));
  file->where_ = std::move(*where);
  if (file->where_.way == WriteTarget::Way::InPlace) {
    // Written through a Python file over the descriptor: pyarrow's own file asks a pipe for its
    // position, which a pipe has not, where a Python file counts what it wrote.
    auto fd = open_in_place(file->target_);
    if (!fd) return std::unexpected(raise_target_error(std::move(fd.error())));
    file->fd_ = fd->release();
    return file;
  }
  auto unnamed = flatfiles::create_unnamed(file->where_.path.parent_path());
  if (!unnamed) return std::unexpected(file->raise_naming(std::move(unnamed.error())));
  if (*unnamed) {
    // An unnamed file is reached through its entry in /proc/self/fd, by the writer and by the
    // link that names it: where that is missing (no /proc mounted), a named file serves.
    if (reachable_by_entry(**unnamed)) {
      // Locked before it has a name: the name it takes just before the target's is never free.
      lock_while_written(**unnamed);
      file->fd_ = **unnamed;
      file->by_entry_ = true;
      return file;
    }
    ::close(**unnamed);
  }
  auto created = create_locked(file->where_.path, hidden);
  if (!created) return std::unexpected(file->raise_naming(std::move(created.error())));
  file->fd_ = created->fd;
  file->guard_ = std::move(created->guard);
  file->by_entry_ = reachable_by_entry(file->fd_);
  return file;
}

std::filesystem::path ParquetFile::scratch_beside() const {
  if (where_.way == WriteTarget::Way::Publish) return where_.path;
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  return dir / "velqor-parquet";
}

ParquetFile::~ParquetFile() {
  if (!committed_) {
    abandon();
    close_writer();
  }
  if (fd_ >= 0) ::close(fd_);
}

// pyarrow's writer opened the file itself, and a failed write leaves that descriptor open with
// the writer, which whatever holds the failure (its traceback) keeps alive: the space of a file
// given up on a full disk would stay taken. Closed here without its footer (the writer marked
// closed first, so that its own finaliser writes nothing), any exception pending kept as it was;
// on a thread without the interpreter's lock the writer goes as every reference does there.
void ParquetFile::close_writer() noexcept {
  if (!writer_ || !gil::held() || gil::exit_began()) return;
  Ref pending = take_exception();
  if (PyObject_SetAttrString(writer_.get(), "is_open", Py_False) < 0) PyErr_Clear();
  if (Ref handle = attr(writer_.get(), "file_handle"); handle && handle.get() != Py_None) {
    if (!Ref::steal(PyObject_CallMethod(handle.get(), "close", nullptr))) PyErr_Clear();
  }
  PyErr_Clear();
  writer_ = Ref();
  restore_exception(std::move(pending));
}

void ParquetFile::abandon() noexcept {
  if (abandoned_.exchange(true)) return;
  guard_.reset();
}

bool ParquetFile::parquet_loaded() const {
  PyObject* modules = PyImport_GetModuleDict();  // borrowed
  PyObject* parquet = modules ? PyDict_GetItemString(modules, "pyarrow.parquet") : nullptr;
  return parquet != nullptr && parquet != Py_None;
}

PyStatus ParquetFile::pyarrow_findable() {
  Ref util = Ref::steal(PyImport_ImportModule("importlib.util"));
  if (!util) return raised();
  Ref spec = Ref::steal(PyObject_CallMethod(util.get(), "find_spec", "s", "pyarrow"));
  if (!spec) return raised();
  if (spec.get() != Py_None) return {};
  // Not there: the import's own error (ModuleNotFoundError), as to_arrow raises it.
  Ref pyarrow = Ref::steal(PyImport_ImportModule("pyarrow"));
  if (!pyarrow) return raised();
  return {};
}

PyStatus ParquetFile::load() {
  if (parquet_) return {};
  Ref pyarrow = Ref::steal(PyImport_ImportModule("pyarrow"));
  if (!pyarrow) return raised();
  Ref parquet = Ref::steal(PyImport_ImportModule("pyarrow.parquet"));
  if (!parquet) return raised();
  Ref table = attr(pyarrow.get(), "Table");
  if (!table) return raised();
  from_batches_ = attr(table.get(), "from_batches");
  if (!from_batches_) return raised();
  parquet_ = std::move(parquet);
  return {};
}

PyStatus ParquetFile::begin(PyObject* schema) {
  if (writer_ || abandoned_.load()) return {};
  if (auto s = load(); !s) return s;
  // Opened through the descriptor: a writer made after the name was removed writes into the
  // removed file, never a new one under that name. Through its entry in /proc/self/fd (pyarrow's
  // own file, which writes without the lock), else through a Python file over the descriptor.
  Ref where;
  if (by_entry_) {
    where = to_str(fd_entry(fd_));
  } else {
    Ref io = Ref::steal(PyImport_ImportModule("io"));
    Ref file_io = io ? attr(io.get(), "FileIO") : Ref();
    where = file_io ? Ref::steal(PyObject_CallFunction(file_io.get(), "isO", fd_, "wb", Py_False))
                    : Ref();
  }
  if (!where) return raised();
  Ref writer_class = attr(parquet_.get(), "ParquetWriter");
  if (!writer_class) return raised();
  Ref args = Ref::steal(PyTuple_Pack(2, where.get(), schema));
  if (!args) return raised();
  writer_ = Ref::steal(PyObject_Call(writer_class.get(), args.get(), options_.get()));
  if (!writer_) return told_by_target();
  return {};
}

PyStatus ParquetFile::write(Ref batch) {
  if (abandoned_.load()) return {};
  if (!writer_) {
    Ref schema = attr(batch.get(), "schema");
    if (!schema) return raised();
    if (auto s = begin(schema.get()); !s) return s;
  }
  Ref rows = attr(batch.get(), "num_rows");
  if (!rows) return raised();
  const Py_ssize_t n = PyLong_AsSsize_t(rows.get());
  if (n < 0) return raised();
  if (n == 0) return {};
  if (PyList_Append(pending_.get(), batch.get()) < 0) return raised();
  pending_rows_ += static_cast<std::size_t>(n);
  if (pending_rows_ >= group_rows_) return flush(false);
  return {};
}

// The waiting batches as whole row groups of `group_rows_` rows, the rows past the last whole one
// left waiting (their batches a slice of the table, no copy) for the next; or, where `all`, every
// waiting row, the last row group the shorter. A group is never cut where a batch ends: batches of
// 10,000 rows gathered to 131,072 would otherwise give a group of 8,928 beside every full one.
PyStatus ParquetFile::flush(bool all) {
  if (pending_rows_ == 0 || abandoned_.load()) return {};
  const std::size_t rows = all ? pending_rows_ : pending_rows_ / group_rows_ * group_rows_;
  if (rows == 0) return {};
  Ref schema = attr(writer_.get(), "schema");
  if (!schema) return raised();
  Ref table = Ref::steal(
      PyObject_CallFunctionObjArgs(from_batches_.get(), pending_.get(), schema.get(), nullptr));
  if (!table) return raised();
  if (rows < pending_rows_) {
    Ref rest = Ref::steal(PyObject_CallMethod(table.get(), "slice", "n",
                                              static_cast<Py_ssize_t>(rows)));
    Ref batches = rest ? Ref::steal(PyObject_CallMethod(rest.get(), "to_batches", nullptr)) : Ref();
    if (!batches) return raised();
    Ref head = Ref::steal(
        PyObject_CallMethod(table.get(), "slice", "nn", Py_ssize_t{0}, static_cast<Py_ssize_t>(rows)));
    if (!head) return raised();
    pending_ = std::move(batches);
    table = std::move(head);
  } else {
    pending_ = Ref::steal(PyList_New(0));
    if (!pending_) return raised();
  }
  pending_rows_ -= rows;
  Ref group = Ref::steal(PyLong_FromSize_t(group_rows_));
  if (!group) return raised();
  Ref done =
      Ref::steal(PyObject_CallMethod(writer_.get(), "write_table", "OO", table.get(), group.get()));
  if (!done) return told_by_target();
  return {};
}

PyResult<Ref> ParquetFile::commit() {
  auto target = stage();
  if (!target) return target;
  if (auto s = publish(); !s) return raised();
  return target;
}

PyResult<Ref> ParquetFile::stage() {
  if (abandoned_.load() || !writer_) {
    return std::unexpected(raise_panic("a Parquet file was committed without its columns"));
  }
  if (auto s = flush(true); !s) return raised();
  Ref closed = Ref::steal(PyObject_CallMethod(writer_.get(), "close", nullptr));
  if (!closed) return std::unexpected(told_by_target().error());
  if (where_.way == WriteTarget::Way::InPlace) {
    // Every byte has gone to the device or the pipe: nothing to sync or to name.
    staged_ = true;
    return path_text();
  }
  // Owner-only while written; then the mode of the file it replaces, or the one a file made by
  // the program would have had.
  if (const int err = apply_target_attributes(fd_, where_); err != 0) {
    return std::unexpected(raise_naming(Error::io(err)));
  }
  // The syncs wait for the disk, without the interpreter's lock: other threads (other days of a
  // cache being written) go on meanwhile.
  Status synced = [&] {
    gil::Release unlocked;
    return flatfiles::sync_file(fd_);
  }();
  if (!synced) return std::unexpected(raise_naming(std::move(synced.error())));
  staged_ = true;
  return path_text();
}

Raised ParquetFile::raise_naming(Error e) const {
  return raise(flatfiles::naming_target(target_, std::move(e)));
}

PyResult<Ref> ParquetFile::path_text() const {
  const std::string& name = target_.native();
  Ref out = Ref::steal(
      PyUnicode_DecodeFSDefaultAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
  if (!out) return raised();
  return out;
}

PyStatus ParquetFile::publish() {
  if (abandoned_.load() || !staged_) {
    return std::unexpected(raise_panic("a Parquet file was published before it was whole"));
  }
  if (where_.way == WriteTarget::Way::InPlace) {
    committed_ = true;
    return {};
  }
  if (!guard_.armed()) {
    // Written without a name: it gets one beside its place, then takes the place's.
    auto named = flatfiles::name_unnamed(fd_, temp_name(where_.path, hidden_));
    if (!named) return std::unexpected(raise_naming(std::move(named.error())));
    guard_ = std::move(*named);
  }
  Status published = [&] {
    gil::Release unlocked;
    return flatfiles::publish_synced(guard_.path(), where_, target_);
  }();
  if (!published) {
    guard_.reset();
    return std::unexpected(raise(std::move(published.error())));
  }
  guard_.disarm();
  committed_ = true;
  return {};
}

PyResult<Ref> write_parquet_table(PyObject* path, const std::function<PyResult<Ref>()>& make,
                                  bool hidden, PyObject* options) {
  auto file = ParquetFile::open(path, kParquetRowGroupRows, hidden, options);
  if (!file) return std::unexpected(file.error());
  const auto fail = [&]() -> PyResult<Ref> {
    (*file)->abandon();
    return raised();
  };
  auto made = make();
  if (!made) return fail();
  Ref table = std::move(*made);
  Ref schema = attr(table.get(), "schema");
  if (!schema || !(*file)->begin(schema.get())) return fail();
  Ref size = Ref::steal(PyLong_FromSize_t(kParquetRowGroupRows));
  if (!size) return fail();
  Ref batches = Ref::steal(PyObject_CallMethod(table.get(), "to_batches", "O", size.get()));
  if (!batches) return fail();
  Ref it = Ref::steal(PyObject_GetIter(batches.get()));
  if (!it) return fail();
  while (Ref batch = Ref::steal(PyIter_Next(it.get()))) {
    if (fault_points::hold_armed(fault_points::Point::TableRowGroup)) {
      gil::Release unlocked;
      fault_points::hold(fault_points::Point::TableRowGroup);
    }
    if (PyErr_CheckSignals() < 0) return fail();
    if (!(*file)->write(std::move(batch))) return fail();
  }
  if (PyErr_Occurred() || PyErr_CheckSignals() < 0) return fail();
  auto out = (*file)->commit();
  if (!out) return fail();
  return out;
}

namespace {

constexpr Param kWriteParams[] = {{"path"}, {"table"}, {"options", true, "None"}};
constexpr Signature kWriteSig{"write_parquet", kWriteParams};

PyObject* write_parquet(PyObject*, FastArgs a) {
  Bound<3> given{};
  if (!bind_args(kWriteSig, a, given)) return nullptr;
  PyObject* table = given[1];
  return hand_over(write_parquet_table(
      given[0], [table]() -> PyResult<Ref> { return Ref::borrow(table); }, true, given[2]));
}

}  // namespace

PyStatus publish_write_parquet(PyObject* module) {
  static const MethodSpec spec = function<&write_parquet>(
      "write_parquet", kWriteSig,
      fmt::format("Writes the pyarrow.Table `table` to `path` as a typed list's to_parquet writes "
                  "(row groups of {} rows, published under `path` only once whole and on the "
                  "disk), under a hidden temporary name; `options`: a dict of ParquetWriter's "
                  "keyword arguments, or None; the path as a str.",
                  kParquetRowGroupRows));
  if (auto s = publish_function(module, spec); !s) return s;
  // The one row-group size, for the writers of the library's written in Python.
  if (PyModule_AddIntConstant(module, "PARQUET_ROW_GROUP_ROWS",
                              static_cast<long>(kParquetRowGroupRows)) < 0) {
    return raised();
  }
  return {};
}

}  // namespace velqor::py
