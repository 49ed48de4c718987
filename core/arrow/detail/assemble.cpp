/*
 * Turns finished columns into a RecordBatch in which the struct array and each child have their
 * own release callback and private block. mark_null edits a column's bitmap before assembly;
 * assemble_batch then moves the column's buffers into a child, while assemble_shared_batch makes
 * children over buffers that a shared owner keeps. Both allocate first, fill the children after,
 * and finish in struct_batch, whose release_batch later releases the children still in place.
 */
#include "core/arrow/detail/assemble.hpp"

#include <cstring>

namespace velqor::arrow::detail {
namespace {

void release_column(ArrowArray* a) noexcept {
  delete static_cast<ColumnBuffers*>(a->private_data);
  // A null release marks an array as released in the C data interface; release_batch tests for it.
  a->release = nullptr;
}

// The structures of the children; their buffers belong to the children.
struct BatchPrivate {
  std::vector<ArrowArray> children;
  std::vector<ArrowArray*> child_ptrs;
  const void* buffers[1] = {nullptr};
};

// A column over another owner's buffers: what keeps them, and the column's own list of them.
struct SharedPrivate {
  std::shared_ptr<const void> owner;
  const void* buffers[3] = {};
};

void release_shared_column(ArrowArray* a) noexcept {
  // Drops this column's share of the owner; the buffers themselves are not freed directly.
  delete static_cast<SharedPrivate*>(a->private_data);
  a->release = nullptr;
}

void release_batch(ArrowArray* a) noexcept {
  auto* p = static_cast<BatchPrivate*>(a->private_data);
  for (ArrowArray* c : p->child_ptrs) {
    // A child that a consumer moved out has a null release here and is skipped, since its buffers
    // are now the consumer's to release.
    if (c->release != nullptr) c->release(c);
  }
  // Comes last, because the child structures visited above live inside this block.
  delete p;
  a->release = nullptr;
}

// The struct array of a batch whose children are made: the batch owns their structures.
RecordBatch struct_batch(std::shared_ptr<const Schema> schema, std::unique_ptr<BatchPrivate> batch,
                         std::size_t rows) noexcept {
  const std::size_t n = batch->children.size();
  BatchPrivate* raw = batch.release();
  const ArrowArray array{
      .length = static_cast<std::int64_t>(rows),
      .null_count = 0,
      .offset = 0,
      .n_buffers = 1,
      .n_children = static_cast<std::int64_t>(n),
      .buffers = raw->buffers,
      .children = n == 0 ? nullptr : raw->child_ptrs.data(),
      .dictionary = nullptr,
      .release = &release_batch,
      .private_data = raw,
  };
  return RecordBatch(std::move(schema), array);
}

}  // namespace

void mark_null(FinishedColumn& column, std::size_t rows, std::size_t i) {
  Buffer& v = column.buffers->validity;
  if (!v.allocated()) {
    // Rounded up to whole bytes: 10 rows take 2.
    v = Buffer((rows + 7) / 8);
    std::memset(v.data(), 0xFF, v.size());
  }
  // Row 10 is bit 2 of byte 1, so the mask is 0xFB.
  v.data()[i >> 3] &= static_cast<std::byte>(~(1u << (i & 7)));
  // Counts calls, not cleared bits, so a row must be marked only once.
  ++column.null_count;
}

RecordBatch assemble_batch(std::vector<FinishedColumn>& columns, std::size_t rows) {
  const std::size_t n = columns.size();
  auto schema = std::make_shared<Schema>();
  schema->fields.reserve(n);
  for (const FinishedColumn& c : columns) schema->fields.push_back(c.field);
  auto batch = std::make_unique<BatchPrivate>();
  batch->children.resize(n);
  batch->child_ptrs.resize(n);
  // Nothing below allocates: the columns pass to the batch's children whole.
  for (std::size_t k = 0; k < n; ++k) {
    FinishedColumn& c = columns[k];
    ColumnBuffers& b = *c.buffers;
    Buffer& v = b.validity;
    if (v.allocated() && rows % 8 != 0) {  // padding bits past the last row stay clear
      // For 10 rows the mask is 0x03, which keeps rows 8 and 9. For 8 rows it would be 0 and wipe
      // a full byte, hence the remainder test.
      v.data()[v.size() - 1] &= static_cast<std::byte>((1u << (rows % 8)) - 1);
    }
    b.buffers[0] = v.allocated() ? v.data() : nullptr;
    b.buffers[1] = b.values.data();
    b.buffers[2] = b.data.data();
    ArrowArray& a = batch->children[k];
    // The release() below gives up ownership without freeing, so `b.buffers` stays valid for the
    // child.
    a = ArrowArray{
        .length = static_cast<std::int64_t>(rows),
        .null_count = c.null_count,
        .offset = 0,
        .n_buffers = c.field.type == DataType::Utf8 ? 3 : 2,
        .n_children = 0,
        .buffers = b.buffers,
        .children = nullptr,
        .dictionary = nullptr,
        .release = &release_column,
        .private_data = c.buffers.release(),
    };
    batch->child_ptrs[k] = &a;
  }
  return struct_batch(std::move(schema), std::move(batch), rows);
}

RecordBatch assemble_shared_batch(std::shared_ptr<const Schema> schema,
                                  const std::vector<SharedColumn>& columns, std::size_t rows,
                                  const std::shared_ptr<const void>& owner) {
  const std::size_t n = columns.size();
  auto batch = std::make_unique<BatchPrivate>();
  batch->children.resize(n);
  batch->child_ptrs.resize(n);
  // Holds the blocks until allocation is over, so a throw frees them and their shares of the
  // owner.
  std::vector<std::unique_ptr<SharedPrivate>> kept(n);
  for (std::size_t k = 0; k < n; ++k) {
    kept[k] = std::make_unique<SharedPrivate>();
    kept[k]->owner = owner;
  }
  // Nothing below allocates.
  for (std::size_t k = 0; k < n; ++k) {
    const SharedColumn& c = columns[k];
    SharedPrivate& p = *kept[k];
    // The pointers are copied because the child may outlive `columns`.
    for (std::size_t b = 0; b < 3; ++b) p.buffers[b] = c.buffers[b];
    ArrowArray& a = batch->children[k];
    a = ArrowArray{
        .length = static_cast<std::int64_t>(rows),
        .null_count = c.null_count,
        .offset = c.offset,
        .n_buffers = c.n_buffers,
        .n_children = 0,
        .buffers = p.buffers,
        .children = nullptr,
        .dictionary = nullptr,
        .release = &release_shared_column,
        .private_data = kept[k].release(),
    };
    batch->child_ptrs[k] = &a;
  }
  return struct_batch(std::move(schema), std::move(batch), rows);
}

}  // namespace velqor::arrow::detail
