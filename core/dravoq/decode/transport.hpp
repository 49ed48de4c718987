// From the bytes of one received message to a DataTable: reading the ResponseData, unpacking its
// payload by compression algorithm within a size limit, and reading the payload as a table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "core/dravoq/decode/wire.hpp"
#include "core/error/error.hpp"

namespace velqor::decode {

// The payload limit for recorded chunks (decode_response_bytes), whatever the configuration.
inline constexpr std::uint64_t kRecordedChunkMaxMessageSize = 4194304;

// One message of a response stream. A malformed message is the gRPC status INTERNAL (13) whose
// message is the failure text ("failed to decode Protobuf message: ..."). Callers that need the
// bare failure (decode_response_bytes) use read_response_data of protobuf_reader.hpp.
Result<ResponseData> decode_response_data(std::span<const std::uint8_t> bytes);

// The same message read in place, with the same errors: the view holds no copy of the payload
// and is valid while `bytes` are.
Result<ResponseView> decode_response_view(std::span<const std::uint8_t> bytes);

// A chunk payload as a table; a malformed payload is Decode, kind Protobuf, with the failure
// text as kind text and message.
Result<DataTable> decode_data_table(std::vector<std::uint8_t> payload);

// The chunk's payload as its compression_description says: stored payloads are moved out
// without a copy, zstd payloads are decompressed after their declared size passed the limit.
Result<std::vector<std::uint8_t>> decompress_payload(ResponseData&& chunk,
                                                     std::uint64_t max_message_size);

// Decompresses the whole zstd frame with a context of the decompression pool into its buffer
// (at least expected_size bytes, more when the buffer is larger) and returns a copy of what it
// produced.
Result<std::vector<std::uint8_t>> zstd_decompress_into_scratch(const ResponseData& chunk,
                                                               std::uint64_t expected_size);

// decompress_payload, then decode_data_table: one received chunk as one table.
Result<DataTable> decode_response_chunk(ResponseData&& chunk, std::uint64_t max_message_size);

namespace detail {

// A zstd context with its output buffer, lent to one decompression at a time.
struct ZstdState;
// Gives a lent state back to the pool (or frees it when the pool is full).
struct ZstdStateReturn {
  void operator()(ZstdState* state) const noexcept;
};
using ZstdLease = std::unique_ptr<ZstdState, ZstdStateReturn>;

// A chunk's payload: a view of the chunk's own stored bytes (valid while the chunk lives
// unchanged), or of the output buffer of the state lent for its decompression, which goes back
// to the pool when the view is destroyed.
class PayloadView {
 public:
  explicit PayloadView(std::span<const std::uint8_t> bytes, ZstdLease lease = {}) noexcept
      : bytes_(bytes), lease_(std::move(lease)) {}
  std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }

 private:
  std::span<const std::uint8_t> bytes_;
  ZstdLease lease_;
};

// The chunk's payload as decompress_payload gives it (with the same errors), without a copy.
Result<PayloadView> payload_view(const ResponseView& chunk, std::uint64_t max_message_size);
inline Result<PayloadView> payload_view(const ResponseData& chunk,
                                        std::uint64_t max_message_size) {
  return payload_view(view_of(chunk), max_message_size);
}

// The payload payload_view gave, read as a table: the table takes a copy of it.
Result<DataTable> decode_viewed_payload(std::span<const std::uint8_t> payload);

// How many decompression states the pool keeps between decompressions: the contexts and buffers
// of at most that many decompressions at once are reused, and any beyond them freed.
inline constexpr std::size_t kKeptZstdStates = 8;

// The states the pool holds now (for tests).
std::size_t idle_zstd_states() noexcept;

}  // namespace detail

// Thrown, like any allocation failure, when a zstd context cannot be created: an
// internal fault, not a decode error.
class ZstdContextUnavailable : public std::bad_alloc {
 public:
  const char* what() const noexcept override {
    return "zstd decompressor creation failed (possible OOM)";
  }
};

}  // namespace velqor::decode
