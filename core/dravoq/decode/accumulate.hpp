// Typed rows of one stream (a band of a sharded pull, a whole single-stream response, or a
// recorded response), built chunk by chunk as the chunks arrive, so a stream holds its typed rows
// and at most one chunk's cells.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/dravoq/decode/extract.hpp"
#include "core/dravoq/decode/reference_headers.hpp"
#include "core/dravoq/decode/symbols.hpp"
#include "core/dravoq/decode/tick_rows.hpp"
#include "core/dravoq/decode/wire.hpp"
#include "core/error/error.hpp"

namespace velqor::decode {

// What one stream hands on (to the band merge, or to its typed list): its reference headers
// (empty when it never received any), its rows in stream order and their symbols.
template <class R>
struct BandTicks {
  std::vector<std::string> headers;
  TickVec<R> rows;
  SymbolColumn symbols;

  std::size_t row_count() const { return rows.size(); }
};

// How a stream's chunks are read.
// - Band: every chunk is extracted as it comes (a chunk before the first headers is read without
//   headers) and fails with its own error.
// - Response: the stream reads exactly as its chunks joined into one table and extracted at once:
//   chunks before the first headers wait for them and are read under them, and an extraction
//   failure is the one the joined table gives (its row and row count over the whole response),
//   reported by finish_response once the stream has ended, so that a failure of the stream
//   itself still comes first.
enum class StreamScope { Band, Response };

template <class R>
class RowAccumulator;

// Checks one chunk's headers against the stream's reference (ReferenceHeaders), extracts its rows
// against the reference, records their symbols and appends them. A header drift, or in a Band an
// extraction failure, is a Decode error of kind Codec; the accumulator must then be dropped.
// Instantiated for every row type.
template <class R>
Status accumulate_chunk(RowAccumulator<R>& acc, DataTable chunk);

// accumulate_chunk for one received chunk before its payload is read as a table: chunks in the
// layout servers send, under the reference headers, of a kind read in one pass and without a
// symbol column, go straight from the payload into rows; every other chunk is read as a table
// and goes through accumulate_chunk. Rows, symbols and errors are the same either way; an
// unpacking failure (Decompress, or Decode of kind Protobuf) comes first.
template <class R>
Status accumulate_response_view(RowAccumulator<R>& acc, const ResponseView& chunk,
                                std::uint64_t max_message_size);

// The same for one message of a response stream as it came, read in place for this call; a
// message that is no ResponseData fails as decode_response_view reports it.
template <class R>
Status accumulate_response_message(RowAccumulator<R>& acc, std::span<const std::uint8_t> message,
                                   std::uint64_t max_message_size);

// The same for a chunk read by copy.
template <class R>
Status accumulate_response_data(RowAccumulator<R>& acc, ResponseData chunk,
                                std::uint64_t max_message_size) {
  return accumulate_response_view(acc, view_of(chunk), max_message_size);
}

// The end of a Response stream: its headers, rows and symbols, or the extraction failure of the
// whole response (a Decode error of kind Codec). A response that never carried headers is read
// as one table without headers. Instantiated for every row type.
template <class R>
Result<BandTicks<R>> finish_response(RowAccumulator<R>&& acc);

// One attempt at reading one stream; a retried stream starts with a new accumulator.
template <class R>
class RowAccumulator {
 public:
  RowAccumulator() = default;
  explicit RowAccumulator(StreamScope scope) : scope_(scope) {}

  const std::vector<std::string>& headers() const { return headers_.names(); }
  std::optional<std::size_t> root_column() const { return root_column_; }
  const TickVec<R>& rows() const { return rows_; }
  const SymbolColumn& symbols() const { return symbols_; }
  std::uint64_t chunk_count() const { return chunk_count_; }
  std::size_t row_count() const { return rows_.size(); }
  // The header drift that failed the last chunk, for callers that word it themselves.
  const std::optional<ExtractError::ChunkHeaderDrift>& drift() const { return drift_; }

  // Room for `rows` rows, when the caller knows the size of the response before rows come.
  void reserve(std::size_t rows) { rows_.reserve(rows); }

  // Band scope: the rows and symbols gathered since the last take, under the stream's headers,
  // handed on as one chunk; the stream reads on against the same reference headers.
  BandTicks<R> take_chunk() {
    return {headers_.names(), std::exchange(rows_, {}), std::exchange(symbols_, {})};
  }

  // The band's result at the end of the stream.
  BandTicks<R> finish() && {
    return {std::move(headers_).take(), std::move(rows_), std::move(symbols_)};
  }

 private:
  friend Status accumulate_chunk<R>(RowAccumulator<R>&, DataTable);
  friend Status accumulate_response_view<R>(RowAccumulator<R>&, const ResponseView&,
                                           std::uint64_t);
  friend Result<BandTicks<R>> finish_response<R>(RowAccumulator<R>&&);

  // Extracts a chunk read under the reference and appends its rows (defined in the .cpp, used
  // only there).
  Status take_rows(DataTable chunk);

  StreamScope scope_ = StreamScope::Band;
  std::vector<DataTable> waiting_;  // Response: chunks before the first headers
  // Response: once a chunk failed, no more rows are kept, only what the joined table's error
  // needs.
  std::optional<JoinedFailure> failure_;
  std::size_t rows_taken_ = 0;  // rows of the chunks read under the reference so far
  std::optional<std::size_t> root_column_;
  ReferenceHeaders headers_;
  TickVec<R> rows_;
  SymbolColumn symbols_;
  std::uint64_t chunk_count_ = 0;
  std::optional<ExtractError::ChunkHeaderDrift> drift_;
};

}  // namespace velqor::decode
