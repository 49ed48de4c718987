// Finding a table's columns by name: exact header first, then the fixed alias table.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/dravoq/decode/wire.hpp"

namespace velqor::decode {

using HeaderList = std::span<const std::string_view>;

struct HeaderAlias {
  std::string_view name;
  std::string_view alternative;
};

// Alternative headers the server uses for some columns; the order of the rows decides.
inline constexpr std::array<HeaderAlias, 13> HEADER_ALIASES = {{
    {"ms_of_day", "timestamp"},
    {"ms_of_day", "trade_timestamp"},
    {"quote_ms_of_day", "quote_timestamp"},
    {"created", "timestamp"},
    {"last_trade", "timestamp2"},
    {"date", "timestamp"},
    {"date", "created"},
    {"date", "trade_timestamp"},
    {"root", "symbol"},
    {"implied_volatility", "implied_vol"},
    {"bid_implied_volatility", "bid_implied_vol"},
    {"ask_implied_volatility", "ask_implied_vol"},
    {"underlying_ms_of_day", "underlying_timestamp"},
}};

// Index of the first header exactly equal to `name` (byte for byte), without aliases.
std::optional<std::size_t> find_exact(HeaderList headers, std::string_view name);

// Index of the column for `name`: the exact header, else the first alias row that matches.
// A miss leaves a trace event.
std::optional<std::size_t> find_column(HeaderList headers, std::string_view name);

// find_column over a table; a miss in a table with rows leaves a warning.
std::optional<std::size_t> locate_column(const DataTable& table, std::string_view name,
                                         std::string_view column_kind);

// One optional text per row of the named column; an empty list when no header names it.
std::vector<std::optional<std::string>> extract_text_column(const DataTable& table,
                                                            std::string_view name);

// The headers joined by "," as error texts show them.
std::string join_headers(HeaderList headers);

}  // namespace velqor::decode
