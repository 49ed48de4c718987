// The nibble-packed row format of the feed's tick messages and of the flat-file blocks: each byte
// holds two four-bit symbols, high nibble first; digits build decimal values, control symbols end
// a value, skip ahead, end the row or mark a value negative.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace velqor::fit {

// A cursor over one buffer of rows; it borrows the bytes. One reader yields successive rows.
class FitReader {
 public:
  explicit FitReader(std::span<const std::uint8_t> data, std::size_t position = 0)
      : data_(data), position_(position) {}

  // Reads the row at the position into `values` (the caller zeroes it) and returns how many
  // values the row holds; values at an index of `capacity` or more are counted, not stored.
  // Afterwards position(), skip_row() and complete() describe the row.
  std::size_t read_fit_values(std::int32_t* values, std::size_t capacity);

  std::size_t position() const noexcept { return position_; }
  // The last row was an empty (0xCE) row.
  bool skip_row() const noexcept { return skip_row_; }
  // The last row ended with its terminator and no value had more than ten digits.
  bool complete() const noexcept { return complete_; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t position_ = 0;
  bool skip_row_ = false;
  bool complete_ = false;
};

}  // namespace velqor::fit
