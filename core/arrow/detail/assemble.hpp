// The last step of every batch builder: finished column buffers handed to an exported struct
// array. Each column owns its buffers (a consumer may move a child out and release it alone); the
// struct array owns only the child structures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/arrow/detail/buffer.hpp"
#include "core/arrow/record_batch.hpp"
#include "core/arrow/schema.hpp"

namespace velqor::arrow::detail {

// The buffers of one column: a validity bitmap only where a null occurs (cleared bits), the
// values (or the Utf8 offsets), and the Utf8 bytes.
struct ColumnBuffers {
  Buffer validity;
  Buffer values;
  Buffer data;
  const void* buffers[3] = {};
};

struct FinishedColumn {
  Field field;
  std::unique_ptr<ColumnBuffers> buffers;
  std::int64_t null_count = 0;
};

// Marks row `i` of a column of `rows` rows null, making the bitmap (all valid) at the first null.
// Throws std::bad_alloc.
void mark_null(FinishedColumn& column, std::size_t rows, std::size_t i);

// The batch of `rows` rows. Allocates (and may throw std::bad_alloc) only before it takes the
// columns over; nothing is lost on a throw.
RecordBatch assemble_batch(std::vector<FinishedColumn>& columns, std::size_t rows);

// A column whose buffers another owner holds: rows [offset, offset + rows) of them.
struct SharedColumn {
  const void* buffers[3] = {};
  std::int64_t n_buffers = 2;
  std::int64_t offset = 0;
  std::int64_t null_count = 0;
};

// A batch of `schema` over such columns (one per field, in order), each of which keeps `owner`
// alive until its consumer releases it. Throws std::bad_alloc, with nothing made.
RecordBatch assemble_shared_batch(std::shared_ptr<const Schema> schema,
                                  const std::vector<SharedColumn>& columns, std::size_t rows,
                                  const std::shared_ptr<const void>& owner);

}  // namespace velqor::arrow::detail
