// The owned parts of an exported record batch, shared by every builder of this directory: what a
// column's release frees, what the struct array's release frees, and how they are put together.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/arrow/c_abi.hpp"
#include "core/arrow/detail/buffer.hpp"
#include "core/arrow/record_batch.hpp"

namespace velqor::arrow::detail {

// Utf8 offsets are 32-bit: one column holds at most this many bytes of text.
inline constexpr std::uint64_t kMaxTextBytes = std::numeric_limits<std::int32_t>::max();

// The refusal of a text column that outgrew its offsets.
std::string too_much_text(std::string_view column, std::uint64_t bytes);

// What one exported column owns; its release frees exactly this.
struct ColumnPrivate {
  Buffer validity;  // only where a null occurs
  Buffer values;    // values, or the Utf8 offsets
  Buffer data;      // Utf8 bytes
  const void* buffers[3] = {};
};

// A child array over `column`, which it takes over; cannot fail.
ArrowArray column_array(std::unique_ptr<ColumnPrivate> column, std::int64_t length,
                        std::int64_t null_count, bool text) noexcept;

// What the exported struct array owns: the structures of its children (their buffers belong to
// the children, which a consumer may have moved out and release on their own).
struct BatchPrivate {
  std::vector<ArrowArray> children;
  std::vector<ArrowArray*> child_ptrs;
  const void* buffers[1] = {nullptr};
};

// A batch block with room for `n` children, each pointer set to its slot.
std::unique_ptr<BatchPrivate> batch_private(std::size_t n);

// The struct array over finished children.
RecordBatch assemble_batch(std::shared_ptr<const Schema> schema, std::int64_t rows,
                           std::unique_ptr<BatchPrivate> batch) noexcept;

}  // namespace velqor::arrow::detail
