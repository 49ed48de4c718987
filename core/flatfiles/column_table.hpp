// The column vocabulary of flat-file blobs: each wire code of a blob header stands for a column
// kind with one name used everywhere (row pairs, CSV and HTML headers, JSON keys). Kind 43 is
// every code the table does not assign; such a column is named after its code. The 17 kinds
// marked price-scaled hold prices scaled by the row's price type.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velqor::flatfiles {

using ColumnKind = std::uint8_t;

struct ColumnKindRow {
  ColumnKind kind;
  std::int32_t wire_code;
  std::string_view name;
  bool price_scaled;
};

inline constexpr std::array<ColumnKindRow, 43> kColumnKinds = {{
    {0, 0, "date", false},
    {1, 1, "ms_of_day", false},
    {2, 2, "correction", false},
    {3, 4, "price_type", false},
    {4, 5, "ms_of_day2", false},
    {5, 101, "bid_size", false},
    {6, 102, "bid_exchange", false},
    {7, 103, "bid", true},
    {8, 104, "bid_condition", false},
    {9, 105, "ask_size", false},
    {10, 106, "ask_exchange", false},
    {11, 107, "ask", true},
    {12, 108, "ask_condition", false},
    {13, 111, "midpoint", true},
    {14, 112, "vwap", true},
    {15, 113, "qwap", true},
    {16, 114, "wap", true},
    {17, 121, "open_interest", false},
    {18, 131, "sequence", false},
    {19, 132, "size", false},
    {20, 133, "condition", false},
    {21, 134, "price", true},
    {22, 135, "exchange", false},
    {23, 136, "condition_flags", false},
    {24, 137, "price_flags", false},
    {25, 138, "volume_type", false},
    {26, 139, "records_back", false},
    {27, 141, "volume", false},
    {28, 142, "count", false},
    {29, 191, "open", true},
    {30, 192, "high", true},
    {31, 193, "low", true},
    {32, 194, "close", true},
    {33, 195, "net_change", true},
    {34, 201, "implied_vol", true},
    {35, 202, "bid_implied_vol", true},
    {36, 203, "ask_implied_vol", true},
    {37, 204, "underlying_price", true},
    {38, 205, "iv_error", true},
    {39, 241, "ext_condition1", false},
    {40, 242, "ext_condition2", false},
    {41, 243, "ext_condition3", false},
    {42, 244, "ext_condition4", false},
}};

inline constexpr ColumnKind kPriceTypeKind = 3;
inline constexpr ColumnKind kUnknownKind = 43;
// Wire codes 0 to 244 are looked up; every other code is unknown.
inline constexpr std::size_t kWireCodeCount = 245;

namespace detail {
consteval std::array<ColumnKind, kWireCodeCount> wire_code_kinds() {
  std::array<ColumnKind, kWireCodeCount> out{};
  out.fill(kUnknownKind);
  for (const ColumnKindRow& r : kColumnKinds) out[static_cast<std::size_t>(r.wire_code)] = r.kind;
  return out;
}
consteval bool rows_in_kind_order() {
  for (std::size_t i = 0; i < kColumnKinds.size(); ++i) {
    if (kColumnKinds[i].kind != i) return false;
  }
  return true;
}
static_assert(rows_in_kind_order(), "row i describes kind i");
}  // namespace detail

inline constexpr std::array<ColumnKind, kWireCodeCount> kWireCodeKinds = detail::wire_code_kinds();

constexpr ColumnKind column_kind(std::int32_t wire_code) {
  return wire_code >= 0 && static_cast<std::size_t>(wire_code) < kWireCodeCount
             ? kWireCodeKinds[static_cast<std::size_t>(wire_code)]
             : kUnknownKind;
}

constexpr bool is_price_scaled(ColumnKind kind) {
  return kind < kColumnKinds.size() && kColumnKinds[kind].price_scaled;
}

// The fixed name of kinds 0 to 42 (the code is not looked at); "unknown_" and the code for 43.
std::string column_name(ColumnKind kind, std::int32_t wire_code);

// The columns every consumer outputs, in ascending position: all but the price-type column.
std::vector<std::size_t> output_positions(std::size_t column_count,
                                          std::optional<std::size_t> price_type_column);

}  // namespace velqor::flatfiles
