// The downloaded blob: a header naming the columns, an INDEX section with one record per contract
// block and a DATA section of FIT blocks, all integers big-endian. This is its one reader: the
// header parser, the section check, the index cursor, the block decoder, and the walk over the
// whole blob that both consumers (the row decoder and the conversion to a file) drive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error/error.hpp"
#include "core/flatfiles/column_table.hpp"
#include "core/flatfiles/dataset_table.hpp"

namespace velqor::flatfiles {

struct FlatFileColumn {
  ColumnKind kind;
  std::int32_t code;  // the wire code as read
};

struct FlatFileHeader {
  std::vector<FlatFileColumn> columns;
  std::optional<std::size_t> price_type_column;  // the first column of kind price_type
  std::int64_t index_byte_len = 0;
  std::int64_t data_byte_len = 0;
  std::size_t index_offset = 0;  // 20 + 4 per column
};

struct BlobSections {
  std::span<const std::uint8_t> index;
  std::span<const std::uint8_t> data;
};

// One INDEX record: the contract of a block and the block's range in DATA.
struct IndexEntry {
  std::string root;
  std::optional<std::int32_t> expiration;  // options only
  std::optional<std::int32_t> strike;      // options only, thousandths as read
  std::optional<char> right;               // options only, 'C' or 'P'
  std::int64_t block_start = 0;
  std::int64_t block_end = 0;
};

// The short read of every fixed-width field: Io, unexpected end of file, "failed to fill whole
// buffer".
Error short_read();

Result<FlatFileHeader> parse_header(std::span<const std::uint8_t> blob);
Result<BlobSections> check_blob(std::span<const std::uint8_t> blob, const FlatFileHeader& header);

// Walks the INDEX section record by record; once it reports the end it keeps doing so.
class IndexCursor {
 public:
  IndexCursor(std::span<const std::uint8_t> index, FlatFileSecType sec_type)
      : index_(index), sec_type_(sec_type) {}
  // The next entry, nothing at the end of the section, or the record's error.
  Result<std::optional<IndexEntry>> next();

 private:
  std::span<const std::uint8_t> index_;
  std::size_t pos_ = 0;
  FlatFileSecType sec_type_;
};

// The rows of one block: `width` values per row, back to back. Reused for every block.
class RowBuffer {
 public:
  explicit RowBuffer(std::size_t width, std::size_t rows = 1024) : width_(width) {
    values_.reserve(width * rows);
  }
  std::size_t width() const { return width_; }
  std::size_t rows() const { return width_ == 0 ? rows_ : values_.size() / width_; }
  std::span<const std::int32_t> row(std::size_t i) const {
    return {values_.data() + i * width_, width_};
  }
  void clear() {
    values_.clear();
    rows_ = 0;
  }
  void push(std::span<const std::int32_t> row) {
    values_.insert(values_.end(), row.begin(), row.end());
    ++rows_;
  }

 private:
  std::size_t width_;
  std::vector<std::int32_t> values_;
  std::size_t rows_ = 0;
};

// Fails when the entry's block lies outside DATA.
Status check_block_bounds(const IndexEntry& entry, std::int64_t data_byte_len);
// Empties `rows`, then appends the block's rows: the first message of a block as read, later
// ones as differences to the row before; empty (0xCE) messages give no row.
Status decode_fit_block(std::span<const std::uint8_t> block, RowBuffer& rows);

// What a consumer of the walk receives once per INDEX record: the entry and its block's rows.
// It returns an error to stop the walk (that error becomes the walk's).
class BlockConsumer {
 public:
  virtual ~BlockConsumer() = default;
  virtual Status block(const IndexEntry& entry, const RowBuffer& rows) = 0;
};

// Parses, checks and walks a whole blob in index order; the first error ends the walk.
// `on_header` runs once, after the header and sections were checked and before any block.
Status walk_blob(std::span<const std::uint8_t> blob, FlatFileSecType sec_type,
                 const std::function<Status(const FlatFileHeader&)>& on_header,
                 BlockConsumer& consumer);

// The whole file at `path`; an Io error carries the operating system's error.
Result<std::vector<std::uint8_t>> read_blob_file(const std::filesystem::path& path);

}  // namespace velqor::flatfiles
