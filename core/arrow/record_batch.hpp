// A record batch in the C data layout: a struct array whose children are the columns, and the
// schema it was built against. The batch owns the array until it is handed to a consumer.
#pragma once

#include <cstdint>
#include <memory>

#include "core/arrow/c_abi.hpp"
#include "core/arrow/schema.hpp"

namespace velqor::arrow {

class RecordBatch {
 public:
  // Takes over `array` (a struct array of `schema`'s fields); `array.release` may be null only
  // for an empty batch.
  RecordBatch(std::shared_ptr<const Schema> schema, const ArrowArray& array) noexcept
      : schema_(std::move(schema)), array_(array) {}
  RecordBatch(RecordBatch&& other) noexcept;
  RecordBatch& operator=(RecordBatch&& other) noexcept;
  RecordBatch(const RecordBatch&) = delete;
  RecordBatch& operator=(const RecordBatch&) = delete;
  ~RecordBatch() { reset(); }

  const Schema& schema() const noexcept { return *schema_; }
  const std::shared_ptr<const Schema>& shared_schema() const noexcept { return schema_; }
  std::int64_t num_rows() const noexcept { return array_.length; }
  // The array as a consumer would see it; valid while the batch holds it.
  const ArrowArray& array() const noexcept { return array_; }
  bool holds_array() const noexcept { return array_.release != nullptr; }

  // Moves the array to `out`; the consumer releases it from then on and the batch is empty.
  void export_array(ArrowArray* out) && noexcept;

 private:
  void reset() noexcept;

  std::shared_ptr<const Schema> schema_;
  ArrowArray array_;
};

}  // namespace velqor::arrow
