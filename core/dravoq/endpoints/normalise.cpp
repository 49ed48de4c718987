/*
 * Reads the texts of request parameters (symbol lists, rights, strikes, dates, times of day) and
 * either rewrites them to one spelling or refuses them with an error that quotes the text. The
 * functions keep no state and build on one another: the single-symbol form runs the list form,
 * which runs the splitter, and both right checks rest on parse_right. The normalize functions
 * return a new text, while the validate functions change nothing and return an empty status on
 * success.
 */
#include "core/dravoq/endpoints/normalise.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/util/date_text.hpp"
#include "core/util/decimal_digit_table.hpp"
#include "core/util/text.hpp"
#include "core/util/time_of_day.hpp"

namespace velqor::endpoints {

// Cuts from `start` to the next comma until no comma is left, so " ABC,,XY " gives "ABC" and "XY".
// A text without a comma is one piece, and an empty text gives an empty list.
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
    // After a trailing comma `start` equals the text's size. substr still accepts that position
    // and gives an empty piece, which is dropped, and the loop ends there.
    start = comma + 1;
  }
  return out;
}

void sort_distinct_symbols(std::vector<std::string>& symbols) {
  // std::string compares as unsigned bytes through char_traits<char>::compare.
  std::sort(symbols.begin(), symbols.end());
  // std::unique joins only neighbours, so the sort has to come first: "B","A","B" sorts to
  // "A","B","B" and leaves "A","B". The erase then cuts off the leftover tail.
  symbols.erase(std::unique(symbols.begin(), symbols.end()), symbols.end());
}

// Both sides are lowered before comparing, because the table itself holds capitals such as "C".
// The whole text must match, so the empty text matches no spelling and fails.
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
  // Reached only by a Right cast from a number outside the enumerators.
  return "both";
}

// Parsing and then printing folds the aliases together: "P" becomes Right::Put and comes back as
// "put", and "*" comes back as "both".
Result<std::string> normalize_right(std::string_view text) {
  auto r = parse_right(text);
  if (!r) return std::unexpected(Error::invalid_value("right", r.error()));
  return std::string(right_text(*r));
}

std::expected<Right, std::string> parse_right_strict(std::string_view text) {
  auto r = parse_right(text);
  if (!r) return r;
  // "both" and "*" arrive here as the same value, so the message quotes the caller's text to show
  // which was written.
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

// Shape and calendar are judged in two steps so that each failure has its own message: first a
// text in neither shape, then one that reads as a date but names no real day.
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
  // Repeats of one symbol collapse here, so "ABC,ABC" passes as a single symbol. The caller's
  // order is lost, which shows only in the failure's list.
  sort_distinct_symbols(*symbols);
  if (symbols->size() > 1) {
    std::string list;
    for (const auto& s : *symbols) {
      // The splitter drops empty pieces, so `list` is empty only before the first symbol.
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

// Reports no failure itself; validate_time_of_day refuses the unreadable texts, asking the same
// parser.
std::string normalize_time_of_day(std::string_view text) {
  const auto ms = civil::parse_time_of_day_ms(text);
  return ms ? civil::format_ms_of_day(*ms) : std::string(text);
}

namespace {

Error params_error(std::string message) {
  return Error::invalid_value("endpoint.params", std::move(message));
}

// The code point at `i` of a text held as UTF-8 (Python hands over valid UTF-8), and its length;
// a byte that starts no sequence is taken alone, as itself.
std::pair<char32_t, std::size_t> code_point_at(std::string_view s, std::size_t i) {
  // Plain char may be signed; without the cast a byte from 0x80 up could turn negative and spoil
  // the comparisons and shifts below.
  const auto b = static_cast<unsigned char>(s[i]);
  const std::size_t n = b < 0x80            ? 1
                        : (b >> 5) == 0x6   ? 2
                        : (b >> 4) == 0xE   ? 3
                        : (b >> 3) == 0x1E  ? 4
                                            : 1;
  // A sequence cut short by the end of the text is also taken as one byte. The length is at least
  // 1, so a caller stepping by it moves forward.
  if (n == 1 || i + n > s.size()) return {b, 1};
  // The mask keeps the lead byte's payload bits, and each following byte adds six. For EF BC 91
  // the value goes 0xF, 0x3FC, 0xFF11.
  char32_t cp = b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, n};
}

bool is_non_ascii_digit(char32_t cp) {
  for (const auto& r : text::detail::kNonAsciiDigits)
    if (cp >= r.first && cp <= r.last) return true;
  return false;
}

}  // namespace

Status validate_time_of_day(std::string_view text, std::string_view name) {
  if (civil::parse_time_of_day_ms(text)) return {};
  return std::unexpected(params_error(fmt::format(
      "'{}' must be a time of day from 00:00 to 23:59:59.999 (HH:MM, HH:MM:SS, HH:MM:SS.mmm or "
      "milliseconds since midnight), got: {}",
      name, text::quoted(text))));
}

Status validate_symbol(std::string_view text, std::string_view name) {
  if (text.empty())
    return std::unexpected(
        params_error(fmt::format("'{}' is empty: give a symbol, such as AAPL", name)));
  // Steps by code point, not by byte: U+00C0 is stored as C3 80, and its second byte alone would
  // look like a control character.
  for (std::size_t i = 0; i < text.size();) {
    const auto [cp, n] = code_point_at(text, i);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
      return std::unexpected(params_error(fmt::format(
          "'{}' {} holds the control character U+{:04X}: a symbol is printable text", name,
          text::quoted(text), static_cast<std::uint32_t>(cp))));
    if (is_non_ascii_digit(cp))
      return std::unexpected(params_error(fmt::format(
          "'{}' {} holds the digit U+{:04X}, which is not one of 0-9: write its digits as "
          "ASCII",
          name, text::quoted(text), static_cast<std::uint32_t>(cp))));
    i += n;
  }
  return {};
}

// Only words the error; the caller does the comparing.
Error reversed_range(std::string_view first_name, std::string_view first_text,
                     std::string_view last_name, std::string_view last_text) {
  return params_error(
      fmt::format("the range ends before it starts: '{}' ({}) is before '{}' ({})", last_name,
                  last_text, first_name, first_text));
}

}  // namespace velqor::endpoints
