// The other way of tick_batch.hpp: a typed list's rows made again from Arrow data laid out as a
// list's batch is (what `to_arrow()` gives, and a Parquet file of it read back), through the C
// stream interface. Each rule of tick_columns.hpp is read backwards: a column present is one of
// the list's columns, a null of a nullable column is the field's absence (an unset code, a zero
// contract date, strike or right), a text column's one character is the right's code point, a day
// type's name its code; a leading "symbol" column (for the kinds that hold none as a field) is the
// list's symbols, one text for every row or one per row.
#pragma once

#include <cstddef>

#include "core/arrow/batch_error.hpp"
#include "core/arrow/c_abi.hpp"
#include "core/dravoq/decode/decoded_ticks.hpp"
#include "core/dravoq/decode/tick_kind.hpp"

namespace velqor::arrow {

// The rows of every batch of `stream`, in order, as one decoded result of `kind`; the stream is
// read to its end and left for its owner to release, each batch released (on the calling thread)
// once its rows are made, so that a few batches at most are held beside the rows.
// `expected_rows`, where the caller knows it, is how many rows the stream holds: their room is
// taken at once (a hint only: a stream of more or fewer rows is read as well). Accepts a struct schema whose children are
// columns of the kind's list, each at most once and of its type (Int32, Int64, Float64, or a
// text: string, large_string or string_view), in any order. Fails with Invalid, naming the column and the row, on
// another column or type, a null where the kind's rows cannot hold one, a text that is no right
// or day type, a null row of the struct, or a failed read of the stream (its own text); with
// OutOfMemory when memory runs out. Touches no Python object.
BatchResult<decode::AnyDecoded> tick_rows_from_stream(decode::TickKind kind,
                                                      ArrowArrayStream& stream,
                                                      std::size_t expected_rows = 0) noexcept;

}  // namespace velqor::arrow
