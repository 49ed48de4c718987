// In-memory form of the historical service's response messages. A DataTable keeps the payload
// bytes it was decoded from, and text cells are views into them, so decoding copies no text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velqor::decode {

struct CompressionDescription {
  std::int32_t algo = 0;   // 0 none, 1 zstd
  std::int32_t level = 0;  // carried, never used
};

struct ResponseData {
  std::vector<std::uint8_t> compressed_data;
  std::optional<CompressionDescription> compression_description;
  std::int32_t original_size = 0;
};

// A ResponseData read in place: compressed_data views the message's own bytes, which must outlive
// it. What a response stream's chunks are read as, so that no chunk's bytes are copied before
// they are decompressed.
struct ResponseView {
  std::span<const std::uint8_t> compressed_data;
  std::optional<CompressionDescription> compression_description;
  std::int32_t original_size = 0;
};

inline ResponseView view_of(const ResponseData& chunk) {
  return {chunk.compressed_data, chunk.compression_description, chunk.original_size};
}

enum class CellKind : std::uint8_t { Unset, Text, Number, Price, Timestamp, Null };

// "Unset", "Text", "Number", "Price", "Timestamp", "Null": the names error texts use.
std::string_view cell_kind_name(CellKind k);

// One DataValue, 16 bytes. Which members mean something depends on kind:
//   Text: text() (pointer and length); Number: number; Price: number = value, aux = type;
//   Timestamp: number = epoch_ms, aux = zone; Null: aux = the ignored integer.
// Tables hold one Cell per value, so the size matters more than convenience: a text keeps its
// length where the other kinds keep aux, and its pointer where they keep the number.
struct Cell {
  CellKind kind = CellKind::Unset;
  std::int32_t aux = 0;
  union {
    std::int64_t number = 0;
    const char* text_data;
  };

  static constexpr Cell of(CellKind k, std::int32_t aux, std::int64_t number) {
    Cell c;
    c.kind = k;
    c.aux = aux;
    c.number = number;
    return c;
  }
  // Texts are views into a buffer the table keeps; protobuf strings are shorter than 2 GiB.
  static Cell of_text(std::string_view s) {
    Cell c;
    c.kind = CellKind::Text;
    c.aux = static_cast<std::int32_t>(s.size());
    c.text_data = s.data();
    return c;
  }

  std::string_view text() const {
    return kind == CellKind::Text ? std::string_view(text_data, static_cast<std::uint32_t>(aux))
                                  : std::string_view();
  }
  std::int32_t price_value() const { return static_cast<std::int32_t>(number); }
  std::int32_t price_type() const { return aux; }
  std::int64_t epoch_ms() const { return number; }
};
static_assert(sizeof(Cell) == 16);

class DataTable {
 public:
  DataTable() = default;
  DataTable(DataTable&&) noexcept = default;
  DataTable& operator=(DataTable&&) noexcept = default;
  DataTable(const DataTable&) = delete;  // cells point into payload_: moved, never copied
  DataTable& operator=(const DataTable&) = delete;

  std::span<const std::string_view> headers() const { return headers_; }
  std::size_t row_count() const { return row_offsets_.empty() ? 0 : row_offsets_.size() - 1; }
  std::span<const Cell> row(std::size_t i) const {
    return {cells_.data() + row_offsets_[i], cells_.data() + row_offsets_[i + 1]};
  }

  // Builder side, used by the decoder and by tests that make tables by hand.
  std::vector<std::uint8_t>& payload() { return payload_; }
  void add_header(std::string_view h) { headers_.push_back(h); }
  void begin_row() {
    if (row_offsets_.empty()) row_offsets_.push_back(0);
  }
  void push_cell(const Cell& c) { cells_.push_back(c); }
  void end_row() { row_offsets_.push_back(static_cast<std::uint32_t>(cells_.size())); }
  // Keeps an owned text alive for the table's lifetime (tables built by hand).
  std::string_view own(std::string s) {
    owned_.push_back(std::make_unique<std::string>(std::move(s)));
    return *owned_.back();
  }
  // Moves the rows of `other` to the end of this table and keeps the buffers its texts (and
  // headers) point into alive; the header list of `other` is dropped.
  void append_rows(DataTable&& other) {
    if (other.row_count() > 0) {
      if (row_offsets_.empty()) row_offsets_.push_back(0);
      const auto base = static_cast<std::uint32_t>(cells_.size());
      cells_.insert(cells_.end(), other.cells_.begin(), other.cells_.end());
      for (std::size_t i = 1; i < other.row_offsets_.size(); ++i) {
        row_offsets_.push_back(base + other.row_offsets_[i]);
      }
    }
    if (!other.payload_.empty()) kept_.push_back(std::move(other.payload_));
    for (auto& k : other.kept_) kept_.push_back(std::move(k));
    for (auto& o : other.owned_) owned_.push_back(std::move(o));
    other = DataTable();
  }
  void reserve(std::size_t rows, std::size_t cells) {
    row_offsets_.reserve(rows + 1);
    cells_.reserve(cells);
  }

 private:
  std::vector<std::uint8_t> payload_;
  std::vector<std::string_view> headers_;
  std::vector<Cell> cells_;
  std::vector<std::uint32_t> row_offsets_;
  std::vector<std::unique_ptr<std::string>> owned_;
  std::vector<std::vector<std::uint8_t>> kept_;  // payloads of appended tables
};

}  // namespace velqor::decode
