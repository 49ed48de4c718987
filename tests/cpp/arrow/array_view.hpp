// Reads a column of an exported batch the way a consumer of the C data interface would.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/arrow/c_abi.hpp"

namespace velqor::testing {

// Keeps a reference to the array, which must outlive the view and the texts it returns. Row
// indexes are not checked.
class ColumnView {
 public:
  explicit ColumnView(const arrow::ArrowArray& a) : a_(a) {}

  bool is_null(std::int64_t i) const {
    const auto* bits = static_cast<const std::uint8_t*>(a_.buffers[0]);
    // A set bit means valid, lowest bit first: row 10 is bit 2 of byte 1. Without a bitmap no row
    // is null.
    return bits != nullptr && ((bits[i >> 3] >> (i & 7)) & 1) == 0;
  }
  std::int32_t i32(std::int64_t i) const { return value<std::int32_t>(i); }
  std::int64_t i64(std::int64_t i) const { return value<std::int64_t>(i); }
  double f64(std::int64_t i) const { return value<double>(i); }
  std::string_view str(std::int64_t i) const {
    const auto* offsets = static_cast<const std::int32_t*>(a_.buffers[1]);
    const auto* bytes = static_cast<const char*>(a_.buffers[2]);
    // Offsets 0, 1, 3 make row 1 the two bytes from 1.
    return {bytes + offsets[i], static_cast<std::size_t>(offsets[i + 1] - offsets[i])};
  }

 private:
  template <class T>
  T value(std::int64_t i) const {
    T v;
    std::memcpy(&v, static_cast<const char*>(a_.buffers[1]) + i * sizeof(T), sizeof v);
    return v;
  }

  const arrow::ArrowArray& a_;
};

}  // namespace velqor::testing
