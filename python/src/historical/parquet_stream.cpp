#include "historical/parquet_stream.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "binding/gil.hpp"
#include "core/arrow/tick_batch.hpp"
#include "core/columns/column_set.hpp"
#include "core/dravoq/retry.hpp"
#include "core/dravoq/shard/band_spill.hpp"
#include "core/flatfiles/temp_file.hpp"
#include "core/util/fault_points.hpp"
#include "rows/arrow_export.hpp"
#include "rows/parquet_file.hpp"
#include "services/errors.hpp"

namespace velqor::py {
namespace {

using Clock = std::chrono::steady_clock;

// A file for the spill beside `target` (ParquetFile::scratch_beside) that has no name, so that nothing of it outlives the
// write; where the file system has no unnamed files, a named one removed as soon as it is open.
Result<int> spill_file(const std::filesystem::path& target) {
  auto unnamed = flatfiles::create_unnamed(target.parent_path());
  if (!unnamed) return std::unexpected(std::move(unnamed.error()));
  if (*unnamed) return **unnamed;
  auto named = flatfiles::create_exclusive([&](std::string_view random) {
    return flatfiles::with_suffix(target, fmt::format(".{}.spill", random));
  });
  if (!named) return std::unexpected(std::move(named.error()));
  ::close(named->fd);
  const int rw = ::open(named->guard.path().c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  const int err = errno;
  named->guard.reset();
  if (rw < 0) return std::unexpected(Error::io(err));
  return rw;
}

std::size_t rows_of(const decode::AnyDecoded& d) {
  return std::visit([](const auto& t) { return t.rows.size(); }, d);
}

// A list without rows or headers: what `list()` gives for a response without a chunk.
template <std::size_t... I>
decode::AnyDecoded empty_list(decode::TickKind kind, std::index_sequence<I...>) {
  using Make = decode::AnyDecoded (*)();
  static constexpr Make makers[] = {[]() -> decode::AnyDecoded {
    using R = typename std::variant_alternative_t<I, decode::AnyRows>::value_type;
    return decode::AnyDecoded(std::in_place_index<I>,
                              decode::DecodedTicks<R>{{}, columns::list_columns(
                                                              decode::RowTraits<R>::kind, {}, {},
                                                              0)});
  }...};
  return makers[static_cast<std::size_t>(kind)]();
}

// What a write given up between two row groups ends with, where nothing else says why.
Error cancelled_error() { return Error::Io{ECANCELED, "the call was cancelled"}; }

// Whether a list's batch leads with a symbol column.
bool names_symbols(const columns::ColumnSet& c) {
  return c.symbol() != nullptr || c.row_symbols() != nullptr;
}

class ParquetWrite final : public ChunkConsumer {
 public:
  // `started`: when the call began, from which its deadline counts.
  ParquetWrite(std::unique_ptr<ParquetFile> file, decode::TickKind kind,
               std::optional<std::uint64_t> timeout_ms, Clock::time_point started)
      : file_(std::move(file)),
        kind_(kind),
        timeout_ms_(timeout_ms),
        deadline_(timeout_ms ? started + dravoq::deadline_timer_delay(*timeout_ms)
                             : Clock::time_point::max()) {}

  // The spill's containers throw where memory runs out: MemoryError then.
  Ref consume(decode::AnyDecoded&& chunk, dravoq::ChunkOrigin&& origin) override {
    try {
      if (origin.bands > 1) return spill(std::move(chunk), origin);
      return write_chunk(std::move(chunk));
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
      return take_exception();
    }
  }

  PyResult<Ref> finish(ProgressReport* report) override {
    try {
      return write_out(report);
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
      return raised();
    }
  }

  PyStatus publish() override { return file_->publish(); }
  void abandon() noexcept override { file_->abandon(); }
  void cancel() noexcept override { cancelled_.store(true); }

 private:
  // What is left to write, then the file closed, to be published by publish(). `report`: a
  // blocking write's progress, told between two row groups.
  PyResult<Ref> write_out(ProgressReport* report) {
    if (spill_) {
      for (;;) {
        if (auto s = going_on(); !s) return raised();
        Result<std::optional<decode::AnyDecoded>> next;
        bool stopped = false;
        {
          gil::Release unlocked;
          fault_points::hold(fault_points::Point::SpillRowGroup);
          // The callable's failure, which stops the write, is raised from the call in place of
          // the one raised here.
          stopped = report != nullptr && !report->report_if_due();
          if (!trimmed_) {
            // The stream's chunks, freed by now, go back to the system before the writer's
            // memory comes on top of them (DESIGN.md, "Parquet writes").
            ::malloc_trim(0);
            trimmed_ = true;
          }
          if (!stopped) next = spill_->next(kParquetStreamGroupRows);
        }
        if (stopped) return std::unexpected(raise(cancelled_error()));
        if (!next) return std::unexpected(file_->raise_naming(std::move(next.error())));
        if (!*next) break;
        if (Ref failure = write(**next)) {
          restore_exception(std::move(failure));
          return raised();
        }
      }
    } else if (!wrote_) {
      // No rows: the file still has the list's columns.
      decode::AnyDecoded none =
          empty_ ? std::move(*empty_)
                 : empty_list(kind_, std::make_index_sequence<decode::kTickKindCount>{});
      if (Ref failure = write(none)) {
        restore_exception(std::move(failure));
        return raised();
      }
    }
    if (auto s = going_on(); !s) return raised();
    return file_->stage();
  }

  // A single stream's chunk, into the file as it is.
  Ref write_chunk(decode::AnyDecoded&& chunk) {
    if (rows_of(chunk) == 0) {
      // Nothing to add; its columns serve a response that never has a row.
      if (!wrote_) empty_ = std::move(chunk);
      return {};
    }
    const bool late_symbol = std::visit(
        [&](auto& t) {
          auto& columns = t.columns;
          const bool names = names_symbols(columns);
          if (!wrote_) {
            file_symbols_ = names;
          } else if (!names && file_symbols_) {
            // Rows without a symbol after rows with one: the list names the empty text there.
            columns.symbols = {decode::SymbolColumn::PerRow{
                std::vector<std::optional<std::string>>(t.rows.size(), std::string{})}};
          }
          return names && !file_symbols_;
        },
        chunk);
    if (late_symbol) {
      (void)raise(PendingException{
          ExcClass::SchemaMismatchError,
          "to_parquet: rows that name a symbol came after rows that named none, which the "
          "file's columns no longer take; write `list()` instead",
          {}});
      return take_exception();
    }
    wrote_ = true;
    return write(chunk);
  }

  // The list's record batch appended to the file; the exception, owned, when that failed.
  Ref write(const decode::AnyDecoded& list) {
    auto batch = [&] {
      gil::Release unlocked;
      return std::visit([](const auto& t) { return arrow::tick_record_batch(t); }, list);
    }();
    if (!batch) {
      (void)raise_batch_error(batch.error());
      return take_exception();
    }
    auto py = record_batch_to_pyarrow(std::move(*batch));
    if (!py) return take_exception();
    if (!file_->write(std::move(*py))) return take_exception();
    return {};
  }

  // A chunk of a band, into the spill beside the file.
  Ref spill(decode::AnyDecoded&& chunk, const dravoq::ChunkOrigin& origin) {
    Status added;
    {
      gil::Release unlocked;
      if (!spill_) {
        auto fd = spill_file(file_->scratch_beside());
        auto made = fd ? shard::make_band_spill(kind_, *fd)
                       : Result<std::unique_ptr<shard::BandSpill>>(std::unexpected(fd.error()));
        if (made) {
          spill_ = std::move(*made);
        } else {
          added = std::unexpected(std::move(made.error()));
        }
      }
      if (spill_) added = spill_->add(std::move(chunk), origin);
    }
    if (!added) {
      (void)file_->raise_naming(std::move(added.error()));
      return take_exception();
    }
    return {};
  }

  // Between two row groups: the awaitable was not cancelled, the deadline has not passed, and no
  // signal handler raised.
  PyStatus going_on() {
    if (cancelled_.load()) {
      (void)raise(cancelled_error());
      return raised();
    }
    if (timeout_ms_ && Clock::now() >= deadline_) {
      (void)raise(dravoq::deadline_expired(*timeout_ms_));
      return raised();
    }
    if (PyErr_CheckSignals() < 0) return raised();
    return {};
  }

  std::unique_ptr<ParquetFile> file_;
  const decode::TickKind kind_;
  const std::optional<std::uint64_t> timeout_ms_;
  const Clock::time_point deadline_;
  std::unique_ptr<shard::BandSpill> spill_;
  std::optional<decode::AnyDecoded> empty_;
  bool wrote_ = false;
  bool file_symbols_ = false;
  bool trimmed_ = false;
  std::atomic<bool> cancelled_{false};
};

// Each chunk's rows handed to a callable as a pyarrow.RecordBatch of the list's columns, as the
// chunk arrives: the stream's order, in which a banded pull's chunks interleave. The columns are
// the response's (its headers), which a handler's `list` of row objects no longer knows; rows
// without a symbol after rows with one name the empty text, as the list does. The run's result
// is None, or the pyarrow.Schema of the list where no row came (the columns of an empty file).
class BatchHandler final : public ChunkConsumer {
 public:
  BatchHandler(PyObject* handler, decode::TickKind kind)
      : handler_(Ref::borrow(handler)), kind_(kind) {}

  Ref consume(decode::AnyDecoded&& chunk, dravoq::ChunkOrigin&&) override {
    try {
      return hand_on(std::move(chunk));
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
      return take_exception();
    }
  }

  PyResult<Ref> finish(ProgressReport*) override {
    if (handed_) return Ref::borrow(Py_None);
    try {
      decode::AnyDecoded none =
          empty_ ? std::move(*empty_)
                 : empty_list(kind_, std::make_index_sequence<decode::kTickKindCount>{});
      auto batch = [&] {
        gil::Release unlocked;
        return std::visit([](const auto& t) { return arrow::tick_record_batch(t); }, none);
      }();
      if (!batch) return std::unexpected(raise_batch_error(batch.error()));
      auto py = record_batch_to_pyarrow(std::move(*batch));
      if (!py) return std::unexpected(py.error());
      Ref schema = Ref::steal(PyObject_GetAttrString(py->get(), "schema"));
      if (!schema) return raised();
      return schema;
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
      return raised();
    }
  }

 private:
  Ref hand_on(decode::AnyDecoded&& chunk) {
    if (rows_of(chunk) == 0) {
      if (!handed_ && !empty_) empty_ = std::move(chunk);
      return {};
    }
    const bool late_symbol = std::visit(
        [&](auto& t) {
          auto& columns = t.columns;
          const bool names = names_symbols(columns);
          if (!handed_) {
            symbols_ = names;
          } else if (!names && symbols_) {
            columns.symbols = {decode::SymbolColumn::PerRow{
                std::vector<std::optional<std::string>>(t.rows.size(), std::string{})}};
          }
          return names && !symbols_;
        },
        chunk);
    if (late_symbol) {
      (void)raise(PendingException{
          ExcClass::SchemaMismatchError,
          "rows that name a symbol came after rows that named none, which the batches' "
          "columns no longer take; use `list()` instead",
          {}});
      return take_exception();
    }
    handed_ = true;
    auto batch = [&] {
      gil::Release unlocked;
      return std::visit([](const auto& t) { return arrow::tick_record_batch(t); }, chunk);
    }();
    if (!batch) {
      (void)raise_batch_error(batch.error());
      return take_exception();
    }
    auto py = record_batch_to_pyarrow(std::move(*batch));
    if (!py) return take_exception();
    Ref result =
        Ref::steal(PyObject_CallFunctionObjArgs(handler_.get(), py->get(), nullptr));
    if (!result) return take_exception();
    return {};
  }

  Ref handler_;
  const decode::TickKind kind_;
  std::optional<decode::AnyDecoded> empty_;
  bool handed_ = false, symbols_ = false;
};

}  // namespace

std::shared_ptr<ChunkConsumer> batch_consumer(PyObject* handler,
                                              const endpoints::RequestBuilder& request) {
  return std::make_shared<BatchHandler>(handler, request.endpoint().tick);
}

PyResult<std::shared_ptr<ChunkConsumer>> parquet_consumer(
    PyObject* path, const client::ClientPtr& client, const endpoints::RequestBuilder& request,
    PyObject* options) {
  const auto started = Clock::now();
  auto file = ParquetFile::open(path, kParquetStreamGroupRows, false, options);
  if (!file) return std::unexpected(file.error());
  return std::make_shared<ParquetWrite>(std::move(*file), request.endpoint().tick,
                                        client::call_timeout_ms(*client, request), started);
}

PyResult<std::shared_ptr<ChunkConsumer>> parquet_consumer(
    PyObject* path, const client::ClientPtr& client, const endpoints::RequestBuilder& request) {
  return parquet_consumer(path, client, request, nullptr);
}

}  // namespace velqor::py
