#include "core/dravoq/endpoints/normalise.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "core/util/text.hpp"

namespace velqor::endpoints {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

unsigned digits_value(std::string_view s) {
  unsigned v = 0;
  for (char c : s) v = v * 10 + static_cast<unsigned>(c - '0');
  return v;
}

bool is_leap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(unsigned y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// The standard unsigned parser: digits with one optional leading "+".
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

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

std::optional<DashedDate> parse_dashed_date(std::string_view t) {
  if (!is_dashed_date(t)) return std::nullopt;
  return DashedDate{digits_value(t.substr(0, 4)), digits_value(t.substr(5, 2)),
                    digits_value(t.substr(8, 2))};
}

std::expected<Right, std::string> parse_right(std::string_view text) {
  if (text == "*") return Right::Both;
  std::string lower = text::lower_ascii(text);
  if (lower == "c" || lower == "call") return Right::Call;
  if (lower == "p" || lower == "put") return Right::Put;
  if (lower == "both") return Right::Both;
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

bool is_dashed_date(std::string_view t) {
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!is_digit(t[i])) return false;
  return true;
}

std::string strip_date_dashes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '-') out.push_back(c);
  return out;
}

std::string normalize_date_text(std::string_view text) {
  return is_dashed_date(text) ? strip_date_dashes(text) : std::string(text);
}

Status validate_yyyymmdd(std::string_view text, std::string_view name) {
  unsigned y, m, d;
  if (auto dashed = parse_dashed_date(text)) {
    y = dashed->year;
    m = dashed->month;
    d = dashed->day;
  } else if (text.size() == 8 && all_digits(text)) {
    y = digits_value(text.substr(0, 4));
    m = digits_value(text.substr(4, 2));
    d = digits_value(text.substr(6, 2));
  } else {
    return std::unexpected(Error::invalid_value(
        "endpoint.params",
        fmt::format("'{}' must be 'YYYYMMDD' (8 digits) or 'YYYY-MM-DD', got: '{}'", name, text)));
  }
  if (y < 1900 || y > 2100 || m < 1 || m > 12 || d < 1 || d > days_in_month(y, m))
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

std::string format_ms_of_day(std::int64_t v) {
  return fmt::format("{:02}:{:02}:{:02}.{:03}", v / 3'600'000, (v % 3'600'000) / 60'000,
                     (v % 60'000) / 1000, v % 1000);
}

std::string normalize_time_of_day(std::string_view text) {
  if (text.empty()) return std::string(text);
  if (all_digits(text)) {
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc() && p == text.data() + text.size() && v < 86'400'000)
      return format_ms_of_day(static_cast<std::int64_t>(v));
    return std::string(text);
  }
  // H:M or H:M:S[.f]; a third ":" leaves the text as it is.
  std::size_t c1 = text.find(':');
  if (c1 == std::string_view::npos) return std::string(text);
  std::string_view hours = text.substr(0, c1);
  std::string_view rest = text.substr(c1 + 1);
  std::size_t c2 = rest.find(':');
  std::string_view minutes = rest.substr(0, c2);
  std::string_view seconds_part =
      c2 == std::string_view::npos ? std::string_view{} : rest.substr(c2 + 1);
  if (c2 != std::string_view::npos && seconds_part.find(':') != std::string_view::npos)
    return std::string(text);
  auto h = parse_unsigned(hours);
  auto m = parse_unsigned(minutes);
  if (!h || !m) return std::string(text);
  std::uint64_t s = 0, ms = 0;
  if (c2 != std::string_view::npos) {
    std::size_t dot = seconds_part.find('.');
    auto sec = parse_unsigned(seconds_part.substr(0, dot));
    if (!sec) return std::string(text);
    s = *sec;
    if (dot != std::string_view::npos) {
      std::string_view frac = seconds_part.substr(dot + 1);
      if (frac.empty() || frac.size() > 3) return std::string(text);
      auto f = parse_unsigned(frac);
      if (!f) return std::string(text);
      ms = *f * (frac.size() == 1 ? 100 : frac.size() == 2 ? 10 : 1);
    }
  }
  if (*h > 23 || *m > 59 || s > 59) return std::string(text);
  return format_ms_of_day(static_cast<std::int64_t>(((*h * 60 + *m) * 60 + s) * 1000 + ms));
}

}  // namespace velqor::endpoints
