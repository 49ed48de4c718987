#include "core/arrow/column_builder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "core/arrow/detail/assemble.hpp"

namespace velqor::arrow {
namespace {

using detail::Buffer;

// Utf8 offsets are 32-bit: one column holds at most this many bytes of text.
constexpr std::uint64_t kMaxTextBytes = std::numeric_limits<std::int32_t>::max();

// A buffer of `size` bytes holding the first `used` bytes of `old`.
Buffer regrown(const Buffer& old, std::size_t used, std::size_t size) {
  Buffer b(size);
  if (used != 0) std::memcpy(b.data(), old.data(), used);
  return b;
}

// Clears the bits of `bits` (a bitmap of `size` bytes) from bit `at` on whose bits in `invalid`
// are set: one unaligned word's read and write where nine bytes from the first are in the bitmap
// (a bitmap's bit i is bit i % 8 of byte i / 8, so a little-endian word holds 64 bits in order),
// else a byte at a time; the other bits are written back as they were.
void clear_bits(std::byte* bits, std::size_t size, std::size_t at, std::uint64_t invalid) {
  if (invalid == 0) return;
  const std::size_t first = at >> 3;
  const unsigned shift = at & 7;
  if constexpr (std::endian::native == std::endian::little) {
    if (first + 9 <= size) {
      std::uint64_t word;
      std::memcpy(&word, bits + first, 8);
      word &= ~(invalid << shift);
      std::memcpy(bits + first, &word, 8);
      if (shift != 0) bits[first + 8] &= static_cast<std::byte>(~(invalid >> (64 - shift)));
      return;
    }
  }
  unsigned __int128 spread = static_cast<unsigned __int128>(invalid) << shift;
  for (std::byte* p = bits + first; spread != 0; ++p, spread >>= 8) {
    *p &= static_cast<std::byte>(~static_cast<unsigned>(spread & 0xFF));
  }
}

// The low `rows` bits set (rows <= 64).
std::uint64_t low_bits(std::size_t rows) {
  return rows >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << rows) - 1;
}
}  // namespace

ColumnBuilder::ColumnBuilder(DataType type, std::size_t rows, std::size_t text_bytes)
    : type_(type), capacity_(std::max<std::size_t>(rows, 1)) {
  if (type_ == DataType::Utf8) {
    values_ = Buffer((capacity_ + 1) * sizeof(std::int32_t));
    values_.as<std::int32_t>()[0] = 0;
    data_ = Buffer(std::max<std::size_t>(text_bytes, 64));
  } else {
    values_ = Buffer(capacity_ * width());
  }
}

std::size_t ColumnBuilder::width() const noexcept {
  switch (type_) {
    case DataType::Int32:
      return 4;
    case DataType::Utf8:
      return sizeof(std::int32_t);  // an offset per row, after the leading one
    default:
      return 8;
  }
}

void ColumnBuilder::grow_rows() {
  const std::size_t rows = capacity_ * 2;
  if (type_ == DataType::Utf8) {
    values_ =
        regrown(values_, (length_ + 1) * sizeof(std::int32_t), (rows + 1) * sizeof(std::int32_t));
  } else {
    values_ = regrown(values_, length_ * width(), rows * width());
  }
  if (validity_.allocated()) {
    Buffer v((rows + 7) / 8);
    std::memset(v.data(), 0xFF, v.size());
    std::memcpy(v.data(), validity_.data(), validity_.size());
    validity_ = std::move(v);
  }
  capacity_ = rows;
}

void ColumnBuilder::append_first_null() {
  if (length_ == capacity_) grow_rows();
  if (!validity_.allocated()) {  // the first null: every row before it was valid
    validity_ = Buffer((capacity_ + 7) / 8);
    std::memset(validity_.data(), 0xFF, validity_.size());
  }
  append_null();
}

void ColumnBuilder::append_text(std::string_view v) {
  if (type_ != DataType::Utf8) return append_null();
  if (length_ == capacity_) grow_rows();
  auto* offsets = values_.as<std::int32_t>();
  const std::uint64_t at = text_bytes_;
  text_bytes_ += v.size();
  if (text_bytes_ <= kMaxTextBytes) {
    if (text_bytes_ > data_.size()) {
      data_ = regrown(data_, at, std::max<std::size_t>(text_bytes_, data_.size() * 2));
    }
    std::memcpy(data_.data() + at, v.data(), v.size());
  }
  // Past the limit nothing more is stored: the column is refused when it is finished.
  offsets[length_ + 1] = static_cast<std::int32_t>(std::min(text_bytes_, kMaxTextBytes));
  ++length_;
}

void ColumnBuilder::append_nulls(std::size_t n) {
  if (n == 0) return;
  reserve_cells(n, n);
  const std::size_t end = length_ + n;
  for (std::size_t at = length_; at < end; at += 64) {
    clear_bits(validity_.data(), validity_.size(), at, low_bits(end - at));
  }
  if (type_ == DataType::Utf8) {
    auto* offsets = values_.as<std::int32_t>();
    std::fill(offsets + length_ + 1, offsets + end + 1, offsets[length_]);
  } else {
    std::memset(values_.data() + length_ * width(), 0, n * width());
  }
  nulls_ += static_cast<std::int64_t>(n);
  length_ = end;
}

void ColumnBuilder::reserve_cells(std::size_t n, std::size_t nulls) {
  reserve_rows(n);
  if (nulls != 0 && !validity_.allocated()) {  // the first nulls: every row before them was valid
    validity_ = Buffer((capacity_ + 7) / 8);
    std::memset(validity_.data(), 0xFF, validity_.size());
  }
}

void ColumnBuilder::clear_invalid_bits(const std::uint64_t* valid, std::size_t n) noexcept {
  // Every bit from length_ on is set (a grown or cleared bitmap is all valid past its rows): only
  // the null rows' bits change, a word of rows at a time.
  for (std::size_t w = 0; w * 64 < n; ++w) {
    clear_bits(validity_.data(), validity_.size(), length_ + w * 64,
               ~valid[w] & low_bits(n - w * 64));
  }
}

void ColumnBuilder::append_cells(const void* values, const std::uint64_t* valid, std::size_t n,
                                 std::size_t nulls) {
  if (n == 0) return;
  reserve_cells(n, nulls);
  std::memcpy(values_.data() + length_ * width(), values, n * width());
  if (nulls != 0) clear_invalid_bits(valid, n);
  nulls_ += static_cast<std::int64_t>(nulls);
  length_ += n;
}

void ColumnBuilder::append_texts(const std::string_view* texts, const std::uint64_t* valid,
                                 std::size_t n, std::size_t nulls) {
  if (n == 0) return;
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < n; ++i) bytes += texts[i].size();
  if (text_bytes_ + bytes > kMaxTextBytes) {
    // A column past what its offsets can say, refused at its finish: the rows one by one, which
    // store what fits.
    for (std::size_t i = 0; i < n; ++i) {
      if (((valid[i / 64] >> (i % 64)) & 1u) != 0) {
        append_text(texts[i]);
      } else {
        append_null();
      }
    }
    return;
  }
  reserve_cells(n, nulls);
  if (text_bytes_ + bytes > data_.size()) {
    data_ = regrown(data_, text_bytes_,
                    std::max<std::size_t>(text_bytes_ + bytes, data_.size() * 2));
  }
  auto* offsets = values_.as<std::int32_t>() + length_ + 1;
  std::byte* to = data_.data();
  std::uint64_t at = text_bytes_;
  for (std::size_t i = 0; i < n; ++i) {
    if (!texts[i].empty()) std::memcpy(to + at, texts[i].data(), texts[i].size());
    at += texts[i].size();
    offsets[i] = static_cast<std::int32_t>(at);
  }
  if (nulls != 0) clear_invalid_bits(valid, n);
  text_bytes_ = at;
  nulls_ += static_cast<std::int64_t>(nulls);
  length_ += n;
}

void ColumnBuilder::clear() noexcept {
  // Only the rows used can have a cleared bit: the bitmap is all valid again.
  if (validity_.allocated()) {
    std::memset(validity_.data(), 0xFF, std::min(validity_.size(), (length_ + 7) / 8));
  }
  length_ = 0;
  nulls_ = 0;
  text_bytes_ = 0;
  if (type_ == DataType::Utf8) values_.as<std::int32_t>()[0] = 0;
}

BatchResult<RecordBatch> finish_batch(std::shared_ptr<const Schema> schema,
                                      std::span<ColumnBuilder> columns) noexcept {
  auto taken = [&] {
    for (ColumnBuilder& c : columns) {
      c.validity_ = {};
      c.values_ = {};
      c.data_ = {};
      c.length_ = c.capacity_ = 0;
      c.nulls_ = 0;
      c.text_bytes_ = 0;
    }
  };
  try {
    const std::size_t rows = columns.empty() ? 0 : columns[0].length_;
    std::optional<BatchError> refused;
    for (std::size_t k = 0; k < columns.size() && !refused; ++k) {
      const ColumnBuilder& c = columns[k];
      if (c.length_ != rows || k >= schema->fields.size()) {
        refused = BatchError::invalid(
            "Invalid argument error: all columns in a record batch must have the specified row "
            "count");
      } else if (c.text_bytes_ > kMaxTextBytes) {
        refused = BatchError::invalid(fmt::format(
            "column \"{}\" needs {} bytes of text, more than the {} an Arrow string column can "
            "hold",
            schema->fields[k].name, c.text_bytes_, kMaxTextBytes));
      }
    }
    if (refused) {
      taken();
      return std::unexpected(std::move(*refused));
    }
    std::vector<detail::FinishedColumn> finished(columns.size());
    for (std::size_t k = 0; k < columns.size(); ++k) {
      finished[k].field = schema->fields[k];
      finished[k].buffers = std::make_unique<detail::ColumnBuffers>();
    }
    // Nothing below allocates until the assembly: the buffers pass over whole.
    for (std::size_t k = 0; k < columns.size(); ++k) {
      ColumnBuilder& c = columns[k];
      detail::FinishedColumn& f = finished[k];
      if (c.nulls_ != 0) f.buffers->validity = std::move(c.validity_);
      f.buffers->values = std::move(c.values_);
      f.buffers->data = std::move(c.data_);
      f.null_count = c.nulls_;
    }
    taken();
    return detail::assemble_batch(finished, rows);
  } catch (const std::bad_alloc&) {
    taken();
    return std::unexpected(BatchError::out_of_memory());
  }
}

}  // namespace velqor::arrow
