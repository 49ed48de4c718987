// A Parquet file written through pyarrow.parquet.ParquetWriter into a temporary file, and
// published under the target's name only once whole, as flat-file downloads publish theirs
// (DESIGN.md, "Parquet writes"): a write that fails or is given up leaves no partial file and
// keeps an older file of that name as it was. The file has no name while it is written (where
// the file system has unnamed files and /proc is mounted), so that nothing of it is left whatever
// ends the process; it is named beside the target just before it takes the target's name. The
// write rule (core/util/write_target.hpp) says where: a link's file, its mode kept, or, for a
// device or a named pipe, the target itself, written in place. pyarrow is imported here, when a
// write asks for it.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "binding/fault.hpp"
#include "binding/ref.hpp"
#include "core/flatfiles/temp_file.hpp"
#include "core/util/write_target.hpp"

namespace velqor::py {

// A path argument (a str, bytes or os.PathLike) as the operating system takes it: the bytes of
// os.fsencode(os.fspath(o)); one with a null byte is refused. Failures carry `param`'s note.
PyResult<std::string> path_bytes(PyObject* o, std::string_view param = "path");

// Raises the write rule's refusal: InvalidParameterError where the path names what is never
// written, else the flat files' NetworkError "IO error: ..." of its text.
Raised raise_target_error(WriteTargetError e);

// The rows of one row group at most, in every Parquet file the library writes (a list's, a
// stream's, the cache's kept days, a recording's, velqor.dask's, the command's, which reads it as
// velqor._hooks.PARQUET_ROW_GROUP_ROWS): sized for the readers (DESIGN.md, "Parquet writes";
// bench/rowgroup), and small enough that a write arriving in pieces gathers one row group in
// bounded memory.
inline constexpr std::size_t kParquetRowGroupRows = 65'536;
// The rows a write that arrives in pieces (a chunk stream's) gathers before it writes them as a
// row group: the same row groups, its memory that of one row group.
inline constexpr std::size_t kParquetStreamGroupRows = kParquetRowGroupRows;

class ParquetFile {
 public:
  // With the lock: the file for `path` (a str, bytes or os.PathLike, written as named): looks
  // pyarrow up (without it, to_arrow's ModuleNotFoundError; pyarrow.parquet is imported by the
  // first write where it is not imported yet, on the writing thread), refuses a path that names
  // no file (InvalidParameterError "path must name a file, got ..."), makes the missing parent
  // directories and creates the temporary file, or opens a target written in place (a failure
  // there is the flat files' NetworkError "IO error: ...", naming the path; what is never written
  // is an InvalidParameterError). Row groups of `group_rows` rows (at most kParquetRowGroupRows)
  // are written once that many rows wait, whatever the batches' sizes; the last may be shorter.
  // `hidden`: the name the file has for a moment before it takes the target's (or all along,
  // where the file system has no unnamed files) starts with a dot, as the readers of a
  // partitioned dataset skip such names. `options`: a dict of ParquetWriter's keyword arguments
  // (a cached day's file: its pages with their CRCs, which a reader that verifies them checks),
  // or nullptr.
  static PyResult<std::unique_ptr<ParquetFile>> open(PyObject* path,
                                                     std::size_t group_rows = kParquetRowGroupRows,
                                                     bool hidden = false,
                                                     PyObject* options = nullptr);
  // Abandons the file unless it was committed; needs no lock.
  ~ParquetFile();
  ParquetFile(const ParquetFile&) = delete;
  ParquetFile& operator=(const ParquetFile&) = delete;

  // With the lock: the file's columns, from a pyarrow.Schema, once; the first write sets them
  // otherwise.
  PyStatus begin(PyObject* schema);
  // With the lock: appends a pyarrow.RecordBatch of the file's columns, written once enough rows
  // wait. Nothing is written once the file was abandoned.
  PyStatus write(Ref batch);
  // With the lock: writes what waits, closes the file and publishes it under the target's name;
  // the target as a str. The same as stage() then publish().
  PyResult<Ref> commit();
  // With the lock: writes what waits and closes the file, its data on the disk, still without
  // the target's name; the target as a str.
  PyResult<Ref> stage();
  // With the lock, once staged: the file takes the target's name.
  PyStatus publish();
  // Any thread, without the lock, also while a write runs on another thread: a named temporary
  // file is removed at once, and nothing more is written to it. Its descriptor and the writer are
  // let go with the object.
  void abandon() noexcept;

  const std::filesystem::path& target() const { return target_; }
  // The file's descriptor, while the object has it (the cache reads a staged file's CRC there).
  int fd() const { return fd_; }
  // Raises the failure `e` of the write's own files (its temporary file, its sync, its rename, a
  // spill beside it) told by the target's name.
  Raised raise_naming(Error e) const;
  // A path beside which the write's scratch files go (a banded write's spill): the file's place,
  // on the disk it is written to; for a target written in place, one in the system's temporary
  // folder.
  std::filesystem::path scratch_beside() const;

 private:
  ParquetFile() = default;
  PyStatus flush(bool all);
  void close_writer() noexcept;
  // Whether pyarrow.parquet is imported already; whether pyarrow is there to import (its import
  // error raised where not); with the lock, pyarrow.parquet imported, once.
  bool parquet_loaded() const;
  static PyStatus pyarrow_findable();
  PyStatus load();
  // With a pending exception of pyarrow's writer: an OSError with an errno (a full disk, a
  // failing device) raised again as the write's own failure, naming the target; any other, and
  // a pipe's reader gone (EPIPE), as it is. Always the failure.
  PyStatus told_by_target() const;
  // The target as a str.
  PyResult<Ref> path_text() const;

  std::filesystem::path target_;
  WriteTarget where_;  // how the target is written
  flatfiles::TempFileGuard guard_;  // its name while it has one
  int fd_ = -1;  // the temporary file, or the target written in place
  bool by_entry_ = false;  // the writer opens it through /proc/self/fd
  bool hidden_ = false;    // its temporary name starts with a dot
  Ref options_;  // the writer's keyword arguments, or none
  Ref parquet_;  // pyarrow.parquet
  Ref from_batches_;
  Ref writer_;
  Ref pending_;  // the batches of the next row group
  std::size_t pending_rows_ = 0;
  std::size_t group_rows_ = kParquetRowGroupRows;
  std::atomic<bool> abandoned_{false};
  bool staged_ = false;
  bool committed_ = false;
};

// With the lock: the pyarrow.Table that `table()` makes (once the path was taken) written to
// `path` as above, a row group per kParquetRowGroupRows rows, with a check for signals (Ctrl-C)
// before each; the path as a str.
PyResult<Ref> write_parquet_table(PyObject* path, const std::function<PyResult<Ref>()>& table,
                                  bool hidden = false, PyObject* options = nullptr);

// Publishes `write_parquet(path, table, options=None)` (in velqor._hooks): a pyarrow.Table written
// as write_parquet_table writes, its temporary name hidden, `options` (a dict) ParquetWriter's
// keyword arguments (velqor.dask's dataset files, a velqor.Cache's days).
PyStatus publish_write_parquet(PyObject* module);

}  // namespace velqor::py
