/*
 * Decodes one row per call with a small state machine over nibbles, collecting digits in a Pending
 * value that a separator, skip or terminator stores. The cursor then stands on the byte after the
 * row, so repeated calls walk the buffer. At the end of the data a call returns 0 with both flags
 * false.
 */
#include "core/kovra/fit/fit_reader.hpp"

namespace velqor::fit {
namespace {

constexpr std::uint8_t kEmptyRow = 0xCE;
constexpr std::size_t kMaxDigits = 10;

// One value under construction: digits accumulate with 32-bit wrapping arithmetic.
struct Pending {
  std::uint32_t magnitude = 0;
  std::size_t digits = 0;
  bool negative = false;

  std::int32_t value() const {
    // Negating as unsigned keeps the wraparound defined, where negating a signed minimum would not
    // be.
    const std::uint32_t v = negative ? 0u - magnitude : magnitude;
    return static_cast<std::int32_t>(v);
  }
};

}  // namespace

std::size_t FitReader::read_fit_values(std::int32_t* values, std::size_t capacity) {
  skip_row_ = false;
  complete_ = false;
  const std::size_t n = data_.size();
  if (position_ >= n) return 0;

  if (data_[position_] == kEmptyRow) {
    skip_row_ = true;
    for (std::size_t i = position_ + 1; i < n; ++i) {
      const std::uint8_t b = data_[i];
      // Either nibble may hold the terminator; without one the cursor goes to the end and
      // complete_ stays false.
      if ((b >> 4) == 0xD || (b & 0xF) == 0xD) {
        position_ = i + 1;
        complete_ = true;
        return 0;
      }
    }
    position_ = n;
    return 0;
  }

  Pending cur;
  bool overflowed = false;
  std::size_t index = 0;
  auto store = [&](std::size_t at, std::int32_t v) {
    if (at < capacity) values[at] = v;
  };
  for (std::size_t i = position_; i < n; ++i) {
    const std::uint8_t byte = data_[i];
    for (int half = 0; half < 2; ++half) {
      const std::uint8_t sym = half == 0 ? byte >> 4 : byte & 0xF;
      if (sym <= 9) {
        // An eleventh digit is dropped but parsing goes on, so the cursor still reaches the next
        // row.
        if (cur.digits == kMaxDigits) {
          overflowed = true;
        } else {
          cur.magnitude = cur.magnitude * 10u + sym;
          ++cur.digits;
        }
        continue;
      }
      switch (sym) {
        case 0xB:
          store(index, cur.value());
          ++index;
          cur = {};
          break;
        case 0xC:
          store(index, cur.value());
          // A skip within the first four values zero-fills through index 4: bytes 0x1C 0x2D give
          // 1, 0, 0, 0, 0, 2 and return 6.
          if (index + 1 <= 4) {
            for (std::size_t j = index + 1; j <= 4; ++j) store(j, 0);
            index = 5;
          } else {
            ++index;
          }
          cur = {};
          break;
        case 0xD:
          // Rows start on whole bytes, so a low nibble after a high-nibble terminator is ignored.
          position_ = i + 1;
          store(index, cur.value());
          complete_ = !overflowed;
          return index + 1;
        case 0xE:
          cur.negative = true;
          break;
        default:  // 0xA and 0xF carry nothing
          break;
      }
    }
  }
  position_ = n;
  // The data ended before a terminator: a value already begun is kept and counted, with complete_
  // still false.
  if (cur.digits > 0 || cur.negative) {
    store(index, cur.value());
    return index + 1;
  }
  return index;
}

}  // namespace velqor::fit
