#include "core/dravoq/endpoints/normalise.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/util/date_text.hpp"
#include "core/util/text.hpp"
#include "core/util/time_of_day.hpp"

namespace velqor::endpoints {

std::vector<std::string> split_symbol_list(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    std::string_view piece = text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    piece = text::trim(piece);
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

void sort_distinct_symbols(std::vector<std::string>& symbols) {
  // std::string compares as unsigned bytes through char_traits<char>::compare.
  std::sort(symbols.begin(), symbols.end());
  symbols.erase(std::unique(symbols.begin(), symbols.end()), symbols.end());
}

std::expected<Right, std::string> parse_right(std::string_view text) {
  const std::string lower = text::lower_ascii(text);
  for (const RightSpelling& s : kRightSpellings) {
    if (lower == text::lower_ascii(s.text)) return s.right;
  }
  return std::unexpected(fmt::format(
      "invalid option right: '{}' (expected one of: 'call', 'put', 'both', 'C', 'P', '*' -- "
      "case-insensitive)",
      text));
}

std::string_view right_text(Right r) {
  switch (r) {
    case Right::Call:
      return "call";
    case Right::Put:
      return "put";
    case Right::Both:
      return "both";
  }
  return "both";
}

Result<std::string> normalize_right(std::string_view text) {
  auto r = parse_right(text);
  if (!r) return std::unexpected(Error::invalid_value("right", r.error()));
  return std::string(right_text(*r));
}

std::expected<Right, std::string> parse_right_strict(std::string_view text) {
  auto r = parse_right(text);
  if (!r) return r;
  if (*r == Right::Both)
    return std::unexpected(fmt::format(
        "option right '{}' resolves to 'both' but this endpoint requires a single side (call or "
        "put)",
        text));
  return r;
}

std::string normalize_strike(std::string_view text) {
  if (text.empty() || text == "*") return "*";
  return std::string(text);
}

Status validate_yyyymmdd(std::string_view text, std::string_view name) {
  auto date = civil::read_dashed_date(text);
  if (!date) date = civil::read_compact_date(text);
  if (!date)
    return std::unexpected(Error::invalid_value(
        "endpoint.params",
        fmt::format("'{}' must be 'YYYYMMDD' (8 digits) or 'YYYY-MM-DD', got: '{}'", name, text)));
  if (!civil::is_valid_date(date->year, date->month, date->day))
    return std::unexpected(Error::invalid_value(
        "endpoint.params",
        fmt::format("'{}' is not a valid Gregorian date (year 1900-2100, month 1-12, "
                    "day-of-month including 4/100/400 leap rule), got: '{}'",
                    name, text)));
  return {};
}

Result<std::vector<std::string>> parse_symbol_list(std::string_view text) {
  auto symbols = split_symbol_list(text);
  if (symbols.empty())
    return std::unexpected(Error::invalid_value(
        "symbol", fmt::format("'symbol' ({}) names no symbol", text::quoted(text))));
  return symbols;
}

Result<std::vector<std::string>> parse_single_symbol(std::string_view text) {
  auto symbols = parse_symbol_list(text);
  if (!symbols) return symbols;
  sort_distinct_symbols(*symbols);
  if (symbols->size() > 1) {
    std::string list;
    for (const auto& s : *symbols) {
      if (!list.empty()) list.push_back(',');
      list += s;
    }
    return std::unexpected(Error::invalid_value(
        "symbol", fmt::format("'symbol' names {} symbols ({}); this list cannot say which symbol "
                              "each value belongs to, so request one symbol at a time",
                              symbols->size(), list)));
  }
  return symbols;
}

std::string normalize_time_of_day(std::string_view text) {
  const auto ms = civil::parse_time_of_day_ms(text);
  return ms ? civil::format_ms_of_day(*ms) : std::string(text);
}

}  // namespace velqor::endpoints
