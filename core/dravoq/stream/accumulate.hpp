// Typed rows of one stream (a band of a sharded pull, or a whole single-stream response), built
// chunk by chunk as the chunks arrive, so a stream holds its typed rows and at most one chunk's
// cells.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/dravoq/decode/errors.hpp"
#include "core/dravoq/decode/headers.hpp"
#include "core/dravoq/decode/tick_rows.hpp"
#include "core/dravoq/decode/wire.hpp"
#include "core/error/error.hpp"

namespace velqor::stream {

// Which symbol each row held belongs to, by the root (or symbol) column. It only moves forward:
// NotRecorded to Uniform or PerRow, Uniform to PerRow.
struct SymbolColumn {
  // No symbol column, or no row recorded yet.
  struct NotRecorded {
    friend bool operator==(const NotRecorded&, const NotRecorded&) = default;
  };
  // Every row has this symbol; none when no row holds a text there. An empty text is a symbol.
  struct Uniform {
    std::optional<std::string> symbol;
    friend bool operator==(const Uniform&, const Uniform&) = default;
  };
  // One entry per row held, in row order.
  struct PerRow {
    std::vector<std::optional<std::string>> symbols;
    friend bool operator==(const PerRow&, const PerRow&) = default;
  };
  std::variant<NotRecorded, Uniform, PerRow> v;
  friend bool operator==(const SymbolColumn&, const SymbolColumn&) = default;
};

// What one band hands to the merge: its reference headers (empty when it never received any),
// its rows in stream order and their symbols.
template <class R>
struct BandTicks {
  std::vector<std::string> headers;
  decode::TickVec<R> rows;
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

// Checks one chunk's headers against the stream's reference (the first non-empty list; an empty
// list is read as the reference), extracts its rows against the reference, records their
// symbols and appends them. A header drift, or in a Band an extraction failure, is a Decode
// error of kind Codec; the accumulator must then be dropped. Instantiated for every row type.
template <class R>
Status accumulate_chunk(RowAccumulator<R>& acc, decode::DataTable chunk);

// accumulate_chunk for one received chunk before its payload is read as a table: chunks in the
// layout servers send, under the reference headers, of a kind read in one pass and without a
// symbol column, go straight from the payload into rows; every other chunk is read as a table
// and goes through accumulate_chunk. Rows, symbols and errors are the same either way.
template <class R>
Status accumulate_response_data(RowAccumulator<R>& acc, decode::ResponseData chunk,
                                std::uint64_t max_message_size);

// The end of a Response stream: its headers, rows and symbols, or the extraction failure of the
// whole response (a Decode error of kind Codec). A response that never carried headers is read
// as one table without headers. Instantiated for every row type.
template <class R>
Result<BandTicks<R>> finish_response(RowAccumulator<R>&& acc);

// Records the symbols of a chunk's rows, `held` rows being held before it.
void record_chunk_symbols(SymbolColumn& symbols, std::size_t held, const decode::DataTable& chunk,
                          std::size_t root_column);

// One attempt at reading one stream; a retried stream starts with a new accumulator.
template <class R>
class RowAccumulator {
 public:
  RowAccumulator() = default;
  explicit RowAccumulator(StreamScope scope) : scope_(scope) {}

  const std::vector<std::string>& headers() const { return headers_; }
  std::optional<std::size_t> root_column() const { return root_column_; }
  const decode::TickVec<R>& rows() const { return rows_; }
  const SymbolColumn& symbols() const { return symbols_; }
  std::uint64_t chunk_count() const { return chunk_count_; }
  std::size_t row_count() const { return rows_.size(); }

  // Room for `rows` rows; the collection loop sizes it from the first payload before rows come.
  void reserve(std::size_t rows) { rows_.reserve(rows); }

  // The band's result at the end of the stream.
  BandTicks<R> finish() && { return {std::move(headers_), std::move(rows_), std::move(symbols_)}; }

 private:
  friend Status accumulate_chunk<R>(RowAccumulator<R>&, decode::DataTable);
  friend Status accumulate_response_data<R>(RowAccumulator<R>&, decode::ResponseData,
                                            std::uint64_t);
  friend Result<BandTicks<R>> finish_response<R>(RowAccumulator<R>&&);

  // Extracts a chunk read under the reference and appends its rows (defined in the .cpp, used
  // only there).
  Status take_rows(decode::DataTable chunk);

  // A Response after an extraction failure: no more rows are kept, only the chunks that the
  // failing global fill block can reach, from the failing chunk on.
  struct Failure {
    std::size_t first_row;  // of the failing chunk, in the response
    std::size_t keep_until;  // response row where the failing chunk's last block ends
    std::vector<decode::DataTable> tables;
    decode::ExtractError error;  // the failing chunk's own
  };

  StreamScope scope_ = StreamScope::Band;
  std::vector<decode::DataTable> waiting_;  // Response: chunks before the first headers
  std::optional<Failure> failure_;
  std::size_t rows_taken_ = 0;  // rows of the chunks read under the reference so far
  std::optional<std::size_t> root_column_;
  std::vector<std::string> headers_;
  decode::TickVec<R> rows_;
  SymbolColumn symbols_;
  std::uint64_t chunk_count_ = 0;
};

namespace detail {

// Views of owned header texts, for the lookups that take a HeaderList.
std::vector<std::string_view> header_views(const std::vector<std::string>& headers);

// The ChunkHeaderDrift error of a header list (of a chunk or of a band at `index`) that differs
// from the reference.
Error header_drift(std::uint64_t index, decode::HeaderList reference, decode::HeaderList other);

// Entry for entry, byte for byte.
bool same_headers(const std::vector<std::string>& reference, decode::HeaderList other);

}  // namespace detail

}  // namespace velqor::stream
