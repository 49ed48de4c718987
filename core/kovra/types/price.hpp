// Prices travel as a scaled integer and a price type 0..19; the type says where the decimal
// point goes (10 is the plain integer, 8 hundredths, 12 hundreds).
#pragma once

#include <array>
#include <cstdint>
#include <expected>

namespace velqor::types {

inline constexpr std::int32_t kMaxPriceType = 19;

namespace detail {
inline constexpr std::array<double, 20> kPowersOfTen = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,
                                                        1e7,  1e8,  1e9,  1e10, 1e11, 1e12, 1e13,
                                                        1e14, 1e15, 1e16, 1e17, 1e18, 1e19};
inline constexpr std::array<std::int64_t, 11> kIntPowersOfTen = {
    1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000, 10000000000};
}  // namespace detail

constexpr bool valid_price_type(std::int32_t type) { return type >= 0 && type <= kMaxPriceType; }

// A price type outside 0..19, as received.
struct InvalidPriceType {
  std::int32_t raw;
};

// The real value of a price. A type outside 0..19 (negative ones included) is refused rather
// than used to index the powers-of-ten table.
constexpr std::expected<double, InvalidPriceType> price_to_f64(std::int32_t value,
                                                               std::int32_t type) {
  if (!valid_price_type(type)) {
    return std::unexpected(InvalidPriceType{type});
  }
  if (type == 0) return 0.0;
  if (type < 10) return static_cast<double>(value) / detail::kPowersOfTen[10 - type];
  return static_cast<double>(value) * detail::kPowersOfTen[type - 10];
}

// The integer value of a price, truncated toward zero. A zero value is 0 whatever its type.
constexpr std::expected<std::int64_t, InvalidPriceType> price_to_i64(std::int32_t value,
                                                                     std::int32_t type) {
  if (value == 0) return 0;
  if (!valid_price_type(type)) {
    return std::unexpected(InvalidPriceType{type});
  }
  if (type <= 10) return value / detail::kIntPowersOfTen[10 - type];
  return static_cast<std::int64_t>(value) * detail::kIntPowersOfTen[type - 10];
}

}  // namespace velqor::types
