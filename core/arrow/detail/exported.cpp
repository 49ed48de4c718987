/*
 * Builds the arrays of an exported batch and the callbacks that free them. The block from
 * batch_private gets its slots filled, with column_array making the children, before
 * assemble_batch takes it over. From then on release_batch releases the children still in place,
 * then the block.
 */
#include "core/arrow/detail/exported.hpp"

#include <fmt/format.h>

namespace velqor::arrow::detail {
namespace {

void release_column(ArrowArray* a) noexcept {
  delete static_cast<ColumnPrivate*>(a->private_data);
  a->release = nullptr;
}

void release_batch(ArrowArray* a) noexcept {
  auto* p = static_cast<BatchPrivate*>(a->private_data);
  for (ArrowArray* c : p->child_ptrs) {
    // Null where the child was moved out or already released.
    if (c->release != nullptr) c->release(c);
  }
  // Must follow the loop, as the child structures are part of this block.
  delete p;
  a->release = nullptr;
}

}  // namespace

std::string too_much_text(std::string_view column, std::uint64_t bytes) {
  return fmt::format(
      "column \"{}\" needs {} bytes of text, more than the {} an Arrow string column can hold; "
      "convert slices of the list instead",
      column, bytes, kMaxTextBytes);
}

ArrowArray column_array(std::unique_ptr<ColumnPrivate> column, std::int64_t length,
                        std::int64_t null_count, bool text) noexcept {
  ColumnPrivate* raw = column.release();
  // Without a bitmap the entry is null, which tells consumers that no row is null.
  raw->buffers[0] = raw->validity.allocated() ? raw->validity.data() : nullptr;
  raw->buffers[1] = raw->values.data();
  // Set for non-text columns too, but their n_buffers of 2 leaves it out of the array.
  raw->buffers[2] = raw->data.data();
  return ArrowArray{
      .length = length,
      .null_count = null_count,
      .offset = 0,
      .n_buffers = text ? 3 : 2,
      .n_children = 0,
      .buffers = raw->buffers,
      .children = nullptr,
      .dictionary = nullptr,
      .release = &release_column,
      .private_data = raw,
  };
}

std::unique_ptr<BatchPrivate> batch_private(std::size_t n) {
  auto batch = std::make_unique<BatchPrivate>();
  batch->children.resize(n);
  batch->child_ptrs.resize(n);
  // These addresses hold only while `children` keeps its size, so slots must be filled in place.
  for (std::size_t k = 0; k < n; ++k) batch->child_ptrs[k] = &batch->children[k];
  return batch;
}

RecordBatch assemble_batch(std::shared_ptr<const Schema> schema, std::int64_t rows,
                           std::unique_ptr<BatchPrivate> batch) noexcept {
  // Moving the unique_ptr never moved the block, so the pointers set by batch_private still hold.
  BatchPrivate* raw = batch.release();
  const ArrowArray array{
      .length = rows,
      .null_count = 0,
      .offset = 0,
      .n_buffers = 1,
      .n_children = static_cast<std::int64_t>(raw->children.size()),
      .buffers = raw->buffers,
      .children = raw->children.empty() ? nullptr : raw->child_ptrs.data(),
      .dictionary = nullptr,
      .release = &release_batch,
      .private_data = raw,
  };
  return RecordBatch(std::move(schema), array);
}

}  // namespace velqor::arrow::detail
