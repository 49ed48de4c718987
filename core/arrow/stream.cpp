#include "core/arrow/stream.hpp"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

namespace velqor::arrow {
namespace {

// Every stream is one of these: the batches it yields in order, then the end. A list's stream
// starts without any and has a source, which makes its batches at the first read.
struct StreamPrivate {
  std::shared_ptr<const Schema> schema;
  std::vector<RecordBatch> batches;
  std::size_t next = 0;
  // Makes the batches at the first read, moved into `batches` (which allocates nothing); kept
  // until the release destroys it.
  std::unique_ptr<BatchSource> source;
  bool made = false;
  int failure = 0;  // a failed read's code, which every later read returns
  // The last failure's text: a fixed text, so that no memory is needed to record running out of
  // it, or `message`.
  const char* last_error = nullptr;
  std::string message;
};

StreamPrivate& state(ArrowArrayStream* s) noexcept {
  return *static_cast<StreamPrivate*>(s->private_data);
}

// A failed call, its text fixed.
int failed(StreamPrivate& p, int code, const char* text) noexcept {
  p.last_error = text;
  return code;
}

// A failed read: it and every later read return `code`.
int failed_read(StreamPrivate& p, int code, const char* text) noexcept {
  p.failure = code;
  return failed(p, code, text);
}

// A failed read with a batch error's text, or with none where there is no memory for it.
int failed_read_with_message(StreamPrivate& p, int code, std::string_view message) noexcept {
  try {
    p.message.assign(message);
    return failed_read(p, code, p.message.c_str());
  } catch (const std::bad_alloc&) {
    return failed_read(p, code, nullptr);
  }
}

int get_schema(ArrowArrayStream* s, ArrowSchema* out) noexcept {
  StreamPrivate& p = state(s);
  if (!export_schema(*p.schema, out)) {
    return failed(p, ENOMEM, "out of memory exporting the schema");
  }
  return 0;
}

int get_next(ArrowArrayStream* s, ArrowArray* out) noexcept {
  StreamPrivate& p = state(s);
  if (p.failure != 0) return p.failure;
  if (p.source != nullptr && !p.made) {
    p.made = true;
    BatchResult<std::vector<RecordBatch>> made = p.source->make();
    if (!made) {
      if (made.error().kind == BatchError::Kind::OutOfMemory) {
        return failed_read(p, ENOMEM, "out of memory making the record batch");
      }
      return failed_read_with_message(p, EINVAL, made.error().message);
    }
    p.batches = std::move(*made);
  }
  if (p.next == p.batches.size()) {
    std::memset(out, 0, sizeof *out);  // the end: a released array
    return 0;
  }
  RecordBatch& batch = p.batches[p.next];
  // The consumer reads the buffers by the schema it was given: a batch of another one never
  // reaches it.
  if (batch.schema() != *p.schema) {
    return failed_read(p, EINVAL, "internal: the record batch does not have the stream's schema");
  }
  ++p.next;
  std::move(batch).export_array(out);
  return 0;
}

const char* get_last_error(ArrowArrayStream* s) noexcept { return state(s).last_error; }

void release_stream(ArrowArrayStream* s) noexcept {
  delete static_cast<StreamPrivate*>(s->private_data);
  s->release = nullptr;
}

// Fills `out` with a stream of the batches, or, given a source, of the batch it makes.
BatchResult<void> export_batches(std::shared_ptr<const Schema> schema,
                                 std::vector<RecordBatch> batches,
                                 std::unique_ptr<BatchSource> source,
                                 ArrowArrayStream* out) noexcept {
  std::memset(out, 0, sizeof *out);
  try {
    auto p = std::make_unique<StreamPrivate>();
    p->schema = std::move(schema);
    p->batches = std::move(batches);
    p->source = std::move(source);
    *out = ArrowArrayStream{
        .get_schema = &get_schema,
        .get_next = &get_next,
        .get_last_error = &get_last_error,
        .release = &release_stream,
        .private_data = p.release(),
    };
    return {};
  } catch (const std::bad_alloc&) {
    return std::unexpected(BatchError::out_of_memory());
  }
}

}  // namespace

BatchResult<void> export_source_stream(std::shared_ptr<const Schema> schema,
                                       std::unique_ptr<BatchSource> source,
                                       ArrowArrayStream* out) noexcept {
  return export_batches(std::move(schema), {}, std::move(source), out);
}

BatchResult<void> export_stream(std::shared_ptr<const Schema> schema,
                                std::vector<RecordBatch> batches, ArrowArrayStream* out) noexcept {
  return export_batches(std::move(schema), std::move(batches), nullptr, out);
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
