// The other way of tick_batch.hpp: Arrow data laid out as a typed list's batch is (what
// `to_arrow()` gives, and a Parquet file of it read back), read through the C stream interface
// and held as a list's data, and the list's rows made from it. Each rule of tick_columns.hpp is
// read backwards: a column present is one of the list's columns, a null of a nullable column is
// the field's absence (an unset code, a zero contract date, strike or right), a text column's one
// character is the right's code point, a day type's name its code; a leading "symbol" column (for
// the kinds that hold none as a field) is the list's symbols, one text for every row or one per
// row.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/arrow/batch_error.hpp"
#include "core/arrow/c_abi.hpp"
#include "core/arrow/record_batch.hpp"
#include "core/arrow/schema.hpp"
#include "core/dravoq/decode/decoded_ticks.hpp"
#include "core/dravoq/decode/tick_kind.hpp"

namespace velqor::arrow {

namespace tick_import {
class DataReader;
template <class R>
class RowMaker;
}  // namespace tick_import

// The batches of a stream of a kind's list columns, checked and held: each column as the list's
// own batch lays it out (tick_batch.hpp: a string with 32-bit offsets, a null exactly where the
// rows hold the field's absence, the columns in the list's order), which is the stream's own
// buffers where they are laid out so already (the common case: what `to_arrow()` wrote, read
// back), and else a copy of the column made as it was read (a text of another layout, a zero
// contract date that is not null, a strike whose row has no contract, a nullable symbol). It
// never changes once read, so any thread may read it; the stream's arrays are released with it,
// on whichever thread drops the last reference.
class TickData : public std::enable_shared_from_this<TickData> {
 public:
  struct Column;  // one column of the list's batch, and where the stream has it
  struct Batch;   // one batch of the stream, held

  ~TickData();
  TickData(const TickData&) = delete;
  TickData& operator=(const TickData&) = delete;

  decode::TickKind kind() const noexcept { return kind_; }
  std::size_t rows() const noexcept { return rows_; }
  // The list's columns: the names its ColumnSet holds, in the kind's field order.
  const std::vector<std::string>& columns() const noexcept { return names_; }
  // Whether the list carries symbols apart from its rows (a leading "symbol" column).
  bool has_symbols() const noexcept { return symbols_; }
  // The list's schema: tick_list_schema(kind, its columns), the symbol column first where it has
  // one. Every batch has it.
  const std::shared_ptr<const Schema>& schema() const noexcept { return schema_; }

  // The batches, in order and without the empty ones, as record batches that read the data's
  // buffers where they lie, each keeping the data alive until its consumer releases it. Fails
  // only when memory runs out.
  BatchResult<std::vector<RecordBatch>> batches() const noexcept;

 private:
  // Its reader, and the maker of its rows (tick_import.cpp).
  friend class tick_import::DataReader;
  template <class R>
  friend class tick_import::RowMaker;
  explicit TickData(decode::TickKind kind) noexcept;

  decode::TickKind kind_;
  std::size_t rows_ = 0;
  bool symbols_ = false;
  std::vector<std::string> names_;
  std::shared_ptr<const Schema> schema_;
  std::vector<Column> plan_;
  std::vector<std::unique_ptr<Batch>> held_;
};

// Reads every batch of `stream`, in order, as the data of a list of `kind`; the stream is read to
// its end and left for its owner to release. `expected_rows`, where the caller knows it, is how
// many rows the stream holds (a hint only: a stream of more or fewer rows is read as well).
// Accepts a struct schema whose children are columns of the kind's list, each at most once and
// of its type (Int32, Int64, Float64, or a text: string, large_string or string_view), in any
// order. Fails with Invalid, naming the column and the row (the lowest row refused), on another
// column or type, a null where the kind's rows cannot hold one, a text that is no right or day
// type, a null row of the struct, a batch whose texts in one column exceed what 32-bit offsets
// reach, or a failed read of the stream (its own text); with OutOfMemory when memory runs out.
// Touches no Python object.
BatchResult<std::shared_ptr<const TickData>> read_tick_data(decode::TickKind kind,
                                                            ArrowArrayStream& stream,
                                                            std::size_t expected_rows = 0) noexcept;

// The rows of `data`, as one decoded result of its kind with its columns and symbols: made by the
// calling thread and, for a large list, up to three `velqor-rows` helpers (as many as the
// processors the thread may run on allow). `keep_going` is asked on the calling thread before the
// first row and then between stretches of rows and in each wait for the helpers; once it answers
// false no further row is made and the result is nothing. Fails with OutOfMemory when memory runs
// out (and where the fault point arrow_rows fires). Touches no Python object.
BatchResult<std::optional<decode::AnyDecoded>> make_tick_rows(
    const TickData& data, const std::function<bool()>& keep_going) noexcept;

}  // namespace velqor::arrow
