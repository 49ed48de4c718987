#include "core/arrow/stream.hpp"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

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

// A stream whose batch is made at its first read.
struct SourcePrivate {
  std::shared_ptr<const Schema> schema;
  std::unique_ptr<BatchSource> source;
  enum class State : unsigned char { Unread, Read, Failed } state = State::Unread;
  int failure = 0;
  std::string last_error;  // empty when none
};

SourcePrivate& source_state(ArrowArrayStream* s) noexcept {
  return *static_cast<SourcePrivate*>(s->private_data);
}

int source_get_schema(ArrowArrayStream* s, ArrowSchema* out) noexcept {
  SourcePrivate& p = source_state(s);
  if (!export_schema(*p.schema, out)) return ENOMEM;
  return 0;
}

// Records a failed read; its text is kept unless there is no memory for it.
int fail_read(SourcePrivate& p, int code, std::string_view text) noexcept {
  p.state = SourcePrivate::State::Failed;
  p.failure = code;
  try {
    p.last_error.assign(text);
  } catch (const std::bad_alloc&) {
    p.last_error.clear();
  }
  return code;
}

int source_get_next(ArrowArrayStream* s, ArrowArray* out) noexcept {
  SourcePrivate& p = source_state(s);
  switch (p.state) {
    case SourcePrivate::State::Read:
      std::memset(out, 0, sizeof *out);  // the end: a released array
      return 0;
    case SourcePrivate::State::Failed:
      return p.failure;
    case SourcePrivate::State::Unread:
      break;
  }
  BatchResult<RecordBatch> batch = p.source->make();
  if (!batch) {
    if (batch.error().kind == BatchError::Kind::OutOfMemory) {
      return fail_read(p, ENOMEM, "out of memory making the record batch");
    }
    return fail_read(p, EINVAL, batch.error().message);
  }
  if (batch->schema() != *p.schema) {
    return fail_read(p, EINVAL, "internal: the record batch does not have the stream's schema");
  }
  std::move(*batch).export_array(out);
  p.state = SourcePrivate::State::Read;
  return 0;
}

const char* source_get_last_error(ArrowArrayStream* s) noexcept {
  const SourcePrivate& p = source_state(s);
  return p.last_error.empty() ? nullptr : p.last_error.c_str();
}

void source_release(ArrowArrayStream* s) noexcept {
  delete static_cast<SourcePrivate*>(s->private_data);
  s->release = nullptr;
}

}  // namespace

BatchResult<void> export_source_stream(std::shared_ptr<const Schema> schema,
                                       std::unique_ptr<BatchSource> source,
                                       ArrowArrayStream* out) noexcept {
  std::memset(out, 0, sizeof *out);
  SourcePrivate* p = new (std::nothrow) SourcePrivate;
  if (p == nullptr) return std::unexpected(BatchError::out_of_memory());
  p->schema = std::move(schema);
  p->source = std::move(source);
  *out = ArrowArrayStream{
      .get_schema = &source_get_schema,
      .get_next = &source_get_next,
      .get_last_error = &source_get_last_error,
      .release = &source_release,
      .private_data = p,
  };
  return {};
}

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
