#include "core/arrow/stream.hpp"

#include <cerrno>
#include <cstring>
#include <new>

namespace velqor::arrow {
namespace {

struct StreamPrivate {
  std::shared_ptr<const Schema> schema;
  std::vector<RecordBatch> batches;
  std::size_t next = 0;
  // The last failure's text; held here so that reading it allocates nothing.
  char last_error[64] = {};
};

StreamPrivate& state(ArrowArrayStream* s) noexcept {
  return *static_cast<StreamPrivate*>(s->private_data);
}

int get_schema(ArrowArrayStream* s, ArrowSchema* out) noexcept {
  StreamPrivate& p = state(s);
  if (!export_schema(*p.schema, out)) {
    std::strncpy(p.last_error, "out of memory exporting the schema", sizeof p.last_error - 1);
    return ENOMEM;
  }
  return 0;
}

int get_next(ArrowArrayStream* s, ArrowArray* out) noexcept {
  StreamPrivate& p = state(s);
  if (p.next < p.batches.size()) {
    std::move(p.batches[p.next++]).export_array(out);
  } else {
    std::memset(out, 0, sizeof *out);  // the end: a released array
  }
  return 0;
}

const char* get_last_error(ArrowArrayStream* s) noexcept {
  const StreamPrivate& p = state(s);
  return p.last_error[0] != '\0' ? p.last_error : nullptr;
}

void release_stream(ArrowArrayStream* s) noexcept {
  delete static_cast<StreamPrivate*>(s->private_data);
  s->release = nullptr;
}

}  // namespace

BatchResult<void> export_stream(std::shared_ptr<const Schema> schema,
                                std::vector<RecordBatch> batches, ArrowArrayStream* out) noexcept {
  std::memset(out, 0, sizeof *out);
  StreamPrivate* p = new (std::nothrow) StreamPrivate;
  if (p == nullptr) return std::unexpected(BatchError::out_of_memory());
  p->schema = std::move(schema);
  p->batches = std::move(batches);
  *out = ArrowArrayStream{
      .get_schema = &get_schema,
      .get_next = &get_next,
      .get_last_error = &get_last_error,
      .release = &release_stream,
      .private_data = p,
  };
  return {};
}

BatchResult<void> export_stream(RecordBatch batch, ArrowArrayStream* out) noexcept {
  std::memset(out, 0, sizeof *out);
  try {
    std::shared_ptr<const Schema> schema = batch.shared_schema();
    std::vector<RecordBatch> batches;
    batches.push_back(std::move(batch));
    return export_stream(std::move(schema), std::move(batches), out);
  } catch (const std::bad_alloc&) {
    return std::unexpected(BatchError::out_of_memory());
  }
}

}  // namespace velqor::arrow
