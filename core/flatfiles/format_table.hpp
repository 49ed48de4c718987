// The output formats of a flat-file conversion: code, the names the parser accepts and the file
// extension that the output path receives when it has none.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velqor::flatfiles {

enum class FlatFileFormat : std::uint8_t { Csv = 0, Jsonl = 1, Json = 2, Html = 3 };

struct FormatRow {
  FlatFileFormat value;
  std::string_view name;   // accepted by the parser (any ASCII case)
  std::string_view alias;  // a second accepted name; empty when none
  std::string_view extension;
};

inline constexpr FormatRow kFormats[] = {
    {FlatFileFormat::Csv, "csv", {}, "csv"},
    {FlatFileFormat::Jsonl, "jsonl", "ndjson", "jsonl"},
    {FlatFileFormat::Json, "json", {}, "json"},
    {FlatFileFormat::Html, "html", {}, "html"},
};

constexpr const FormatRow& format_row(FlatFileFormat f) {
  return kFormats[static_cast<std::size_t>(f) < std::size(kFormats) ? static_cast<std::size_t>(f)
                                                                     : 0];
}

// "csv", "jsonl" or "ndjson", "json", "html" in any ASCII case; the error names the choices and
// quotes the input.
std::expected<FlatFileFormat, std::string> parse_format(std::string_view text);

}  // namespace velqor::flatfiles
