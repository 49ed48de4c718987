/*
 * Moves, exports and releases the batch's array; a null `release` marks a batch that no longer
 * owns one.
 */
#include "core/arrow/record_batch.hpp"

#include <utility>

namespace velqor::arrow {

RecordBatch::RecordBatch(RecordBatch&& other) noexcept
    : schema_(std::move(other.schema_)), array_(other.array_) {
  other.array_.release = nullptr;
}

RecordBatch& RecordBatch::operator=(RecordBatch&& other) noexcept {
  if (this != &other) {
    // The array held so far goes first, or overwriting `array_` would leak it.
    reset();
    schema_ = std::move(other.schema_);
    array_ = other.array_;
    other.array_.release = nullptr;
  }
  return *this;
}

void RecordBatch::export_array(ArrowArray* out) && noexcept {
  *out = array_;
  // Without this the destructor's reset() would release what `out` now owns.
  array_.release = nullptr;
}

void RecordBatch::reset() noexcept {
  if (array_.release != nullptr) array_.release(&array_);
}

}  // namespace velqor::arrow
