// The Arrow IPC stream format, both ways, for the types of our own schemas: each message is the
// continuation marker 0xFFFFFFFF, the 32-bit length of its flatbuffer metadata (padded to 8
// bytes), the metadata (a Message table whose header is a Schema or a RecordBatch), then the
// body, every buffer of it on an 8-byte boundary; the stream ends with the marker and a zero
// length. The writer makes one message at a time, so a caller can write each whole or not at
// all; the reader checks every offset and length against the bytes it was given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/arrow/c_abi.hpp"
#include "core/arrow/schema.hpp"

namespace velqor::arrow::ipc {

using KeyValues = std::vector<std::pair<std::string, std::string>>;

// The schema message, with `metadata` as the schema's custom metadata and `message_metadata` as
// the message's own.
std::vector<std::uint8_t> schema_message(const Schema& schema, const KeyValues& metadata,
                                         const KeyValues& message_metadata = {});
// The record batch message of a struct array of `schema`'s fields (children at offset 0, as our
// builders make them), with `message_metadata` as the message's custom metadata. Throws
// std::bad_alloc.
std::vector<std::uint8_t> batch_message(const Schema& schema, const ArrowArray& batch,
                                        const KeyValues& message_metadata = {});
// The same message as its metadata and the parts of its body in order (the buffers, each
// followed by the zeros that pad it to 8 bytes), which point into `batch`: for a writer that
// gathers them in one write rather than copying them into one message.
struct MessageParts {
  std::vector<std::uint8_t> head;
  std::vector<std::span<const std::uint8_t>> body;
};
MessageParts batch_message_parts(const Schema& schema, const ArrowArray& batch,
                                 const KeyValues& message_metadata = {});
// The end-of-stream marker.
std::vector<std::uint8_t> end_of_stream();

// One column of a batch read back: views into the bytes given to read_message.
struct ColumnView {
  std::int64_t length = 0;
  std::int64_t null_count = 0;
  const std::uint8_t* validity = nullptr;  // null: no nulls
  const std::uint8_t* values = nullptr;    // fixed-width values, or the Utf8 offsets (int32)
  const std::uint8_t* data = nullptr;      // Utf8 bytes
  std::size_t data_size = 0;

  bool is_null(std::int64_t i) const {
    return validity != nullptr && ((validity[i >> 3] >> (i & 7)) & 1) == 0;
  }
  template <class T>
  T value(std::int64_t i) const {
    T v;
    __builtin_memcpy(&v, values + static_cast<std::size_t>(i) * sizeof(T), sizeof(T));
    return v;
  }
  std::string_view text(std::int64_t i) const;
};

struct SchemaRead {
  Schema schema;
  KeyValues metadata;
};
struct BatchRead {
  std::int64_t rows = 0;
  std::vector<ColumnView> columns;
};
struct EndRead {};
// Too few bytes for the whole message: the stream was cut (or is still being written).
struct CutRead {};
struct BadRead {
  std::string reason;
};
using Read = std::variant<SchemaRead, BatchRead, EndRead, CutRead, BadRead>;

// How many bytes the message at the start of `bytes` takes in all (`whole`), once `bytes` holds its
// prefix and its metadata; before that, how many bytes those take, to read before asking again.
// For a start that is no message's, what read_message needs to say what is wrong. So a reader of
// a file holds one message at a time.
struct Extent {
  std::uint64_t size = 0;
  bool whole = false;
};
Extent message_extent(std::span<const std::uint8_t> bytes);

// The custom metadata of the message at the start of `bytes` (whose prefix and metadata
// read_message took), in order: each key and value, which view `bytes`, and the offset in `bytes`
// at which the value's own bytes begin.
struct MessageKeyValue {
  std::string_view key, value;
  std::size_t value_at = 0;
};
std::vector<MessageKeyValue> message_metadata(std::span<const std::uint8_t> bytes);

// Reads the message at the start of `bytes`; `used` is set to its size for a whole message.
// Batches are read against `schema` (the stream's), which must be given for them.
Read read_message(std::span<const std::uint8_t> bytes, const Schema* schema, std::size_t& used);

}  // namespace velqor::arrow::ipc
