/*
 * Looks up request types, security types, formats and column names in the constant tables, for
 * wire codes as well as for text a user typed. Typed text is folded to the case its table uses and
 * compared whole, so surrounding blanks or a prefix do not match. An unknown code gives nothing,
 * while unknown text gives a message listing the accepted words.
 */
#include <fmt/format.h>

#include "core/flatfiles/column_table.hpp"
#include "core/flatfiles/dataset_table.hpp"
#include "core/flatfiles/format_table.hpp"
#include "core/util/text.hpp"

namespace velqor::flatfiles {
namespace {

// Upper- or lower-case folding of the ASCII letters only.
std::string fold(std::string_view text, bool upper) {
  std::string out(text);
  for (char& c : out) {
    // Explicit ranges keep the result independent of the locale and leave bytes outside ASCII as
    // they are.
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::optional<FlatFileReqType> req_type_from_code(std::uint32_t code) {
  for (const ReqTypeRow& r : kReqTypes) {
    if (req_code(r.value) == code) return r.value;
  }
  return std::nullopt;
}

std::optional<FlatFileSecType> sec_type_from_byte(std::uint8_t value) {
  for (const SecTypeRow& r : kSecTypes) {
    if (static_cast<std::uint8_t>(r.value) == value) return r.value;
  }
  return std::nullopt;
}

std::expected<FlatFileSecType, std::string> parse_sec_type(std::string_view text) {
  const std::string upper = fold(text, true);
  for (const SecTypeRow& r : kSecTypes) {
    if (upper == r.name) return r.value;
  }
  return std::unexpected("sec_type must be OPTION, STOCK or INDEX, got " + text::quoted(text));
}

std::expected<FlatFileReqType, std::string> parse_req_type(std::string_view text) {
  const std::string upper = fold(text, true);
  for (const ReqTypeRow& r : kReqTypes) {
    // The empty check matters: without it an empty text would match the first row that has no
    // alias.
    if (upper == r.name || (!r.alias.empty() && upper == r.alias)) return r.value;
  }
  // The message quotes the text as typed, not the folded copy.
  return std::unexpected(
      "req_type must be EOD, QUOTE, OPEN_INTEREST, OHLC, TRADE or TRADE_QUOTE, got " +
      text::quoted(text));
}

std::expected<FlatFileFormat, std::string> parse_format(std::string_view text) {
  const std::string lower = fold(text, false);
  for (const FormatRow& r : kFormats) {
    if (lower == r.name || (!r.alias.empty() && lower == r.alias)) return r.value;
  }
  return std::unexpected("format must be csv, json, jsonl, ndjson or html, got " +
                         text::quoted(text));
}

std::string column_name(ColumnKind kind, std::int32_t wire_code) {
  // The kind is the index into the table; one past its end is named after its wire code, so code
  // 900 gives unknown_900.
  if (kind < kColumnKinds.size()) return std::string(kColumnKinds[kind].name);
  return fmt::format("unknown_{}", wire_code);
}

std::vector<std::size_t> output_positions(std::size_t column_count,
                                          std::optional<std::size_t> price_type_column) {
  std::vector<std::size_t> out;
  out.reserve(column_count);
  for (std::size_t i = 0; i < column_count; ++i) {
    // An empty optional differs from any index, so without a price type column all positions stay.
    // Five columns with the price type at 3 give 0, 1, 2, 4.
    if (i != price_type_column) out.push_back(i);
  }
  return out;
}

}  // namespace velqor::flatfiles
