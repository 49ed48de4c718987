// Recorded responses read back without a client: the encoded ResponseData messages of one
// response, from a record file or handed in one by one (decode_response_bytes), decoded as the
// single-stream call decodes its stream, into the typed list that call returns.
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/dravoq/decode/accumulate.hpp"
#include "core/dravoq/decode/decoded_ticks.hpp"
#include "core/dravoq/decode/tick_kind.hpp"
#include "core/error/error.hpp"

namespace velqor::decode {

// A record file: a plain sequence of records, each a 4-byte little-endian length and then that
// many bytes of one encoded ResponseData, nothing before, between or after them.
class RecordFile {
 public:
  // The file at `path`; the system's text for why it cannot be opened.
  static std::expected<RecordFile, std::string> open(const std::string& path);

  // The next record's message, valid until the next call; nullopt after the last record. A
  // partial length ("truncated record length") or a record shorter than its length ("truncated
  // record") is an error.
  std::expected<std::optional<std::span<const std::uint8_t>>, std::string> next();

 private:
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  explicit RecordFile(std::FILE* f) : file_(f) {}

  std::unique_ptr<std::FILE, Closer> file_;
  std::vector<std::uint8_t> record_;
};

// Why a recorded response did not decode: the step, the chunk it failed in and the core error.
struct RecordedChunkError {
  enum class Step : std::uint8_t {
    Message,  // the chunk is no ResponseData (Grpc 13 with the reader's failure text)
    Payload,  // unpacking or reading its table failed (Decompress, or Decode of kind Protobuf)
    Headers,  // its headers drifted from the first (Decode of kind Codec)
    Rows,     // the rows of the whole response do not extract (Decode of kind Codec)
  };
  Step step;
  std::uint64_t chunk;  // 0-based; for Rows the number of chunks read
  Error error;
  // "chunk 3 is not a valid proto::ResponseData: failed to decode Protobuf message: ...",
  // "chunk 3 decode failed: <the error's display text>",
  // "chunk 3 header drift: first [ms_of_day,price] != chunk [price]",
  // and for Rows the extraction error's own text.
  std::string text;
};

// The chunks of one response in order, of one tick kind: each chunk unpacked within the
// recorded-chunk limit (kRecordedChunkMaxMessageSize) and its rows added under the first header
// list as they come (nothing of a chunk is kept beyond its rows); at the end the rows with their
// columns and symbol, or the error the response joined into one table gives.
class RecordedResponseReader {
 public:
  explicit RecordedResponseReader(TickKind kind);

  // One chunk: the bytes of one encoded ResponseData. After an error the reader must be dropped.
  std::expected<void, RecordedChunkError> add(std::span<const std::uint8_t> message);

  std::uint64_t chunk_count() const;
  std::size_t row_count() const;

  // The typed list of every chunk added; its alternative is the reader's kind.
  std::expected<AnyDecoded, RecordedChunkError> finish() &&;

 private:
  template <class Rows>
  struct AccumulatorOf;
  template <class... Vecs>
  struct AccumulatorOf<std::variant<Vecs...>> {
    using type = std::variant<RowAccumulator<typename Vecs::value_type>...>;
  };

  AccumulatorOf<AnyRows>::type acc_;  // the alternative's index is the kind
};

}  // namespace velqor::decode
