// What a flat-file pull asks for: the security type and the request type (dataset kind), their
// wire values and texts, and which pairs the service serves. Every check, request text, message
// and parser of these values reads these rows.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velqor::flatfiles {

// One byte on the wire; not the numbering of the feed's security types.
enum class FlatFileSecType : std::uint8_t { Option = 0, Stock = 1, Index = 2 };

// The request code sent as REQ.
enum class FlatFileReqType : std::uint32_t {
  Eod = 1,
  Quote = 101,
  OpenInterest = 103,
  Ohlc = 104,
  Trade = 201,
  TradeQuote = 207,
};

struct SecTypeRow {
  FlatFileSecType value;
  std::string_view name;  // sent as SEC, accepted by the parser (any ASCII case)
  std::string_view text;  // in messages
};

inline constexpr SecTypeRow kSecTypes[] = {
    {FlatFileSecType::Option, "OPTION", "option"},
    {FlatFileSecType::Stock, "STOCK", "stock"},
    {FlatFileSecType::Index, "INDEX", "index"},
};

struct ReqTypeRow {
  FlatFileReqType value;
  std::string_view name;   // accepted by the parser (any ASCII case)
  std::string_view alias;  // a second accepted spelling; empty when none
  std::string_view text;   // the dataset in messages
};

inline constexpr ReqTypeRow kReqTypes[] = {
    {FlatFileReqType::Eod, "EOD", {}, "eod"},
    {FlatFileReqType::Quote, "QUOTE", {}, "quote"},
    {FlatFileReqType::OpenInterest, "OPEN_INTEREST", "OPENINTEREST", "open_interest"},
    {FlatFileReqType::Ohlc, "OHLC", {}, "ohlc"},
    {FlatFileReqType::Trade, "TRADE", {}, "trade"},
    {FlatFileReqType::TradeQuote, "TRADE_QUOTE", "TRADEQUOTE", "trade_quote"},
};

struct ServedDataset {
  FlatFileSecType sec_type;
  FlatFileReqType req_type;
};

// Every other pair is refused before any network activity.
inline constexpr ServedDataset kServedDatasets[] = {
    {FlatFileSecType::Option, FlatFileReqType::Eod},
    {FlatFileSecType::Option, FlatFileReqType::OpenInterest},
    {FlatFileSecType::Option, FlatFileReqType::TradeQuote},
    {FlatFileSecType::Stock, FlatFileReqType::Eod},
    {FlatFileSecType::Stock, FlatFileReqType::TradeQuote},
};

constexpr const SecTypeRow& sec_type_row(FlatFileSecType t) {
  for (const SecTypeRow& r : kSecTypes) {
    if (r.value == t) return r;
  }
  return kSecTypes[0];
}

constexpr const ReqTypeRow& req_type_row(FlatFileReqType t) {
  for (const ReqTypeRow& r : kReqTypes) {
    if (r.value == t) return r;
  }
  return kReqTypes[0];
}

constexpr bool is_served(FlatFileSecType s, FlatFileReqType r) {
  for (const ServedDataset& d : kServedDatasets) {
    if (d.sec_type == s && d.req_type == r) return true;
  }
  return false;
}

constexpr std::uint32_t req_code(FlatFileReqType t) { return static_cast<std::uint32_t>(t); }

// The request type of a code, when it is one.
std::optional<FlatFileReqType> req_type_from_code(std::uint32_t code);
// The security type of a byte, when it is one.
std::optional<FlatFileSecType> sec_type_from_byte(std::uint8_t value);

// The argument parsers: ASCII letters compared without regard to case, nothing trimmed. The
// error is the message that tells the caller what to pass ("sec_type must be OPTION, STOCK or
// INDEX, got "opt""), with the input quoted as text::quoted writes it.
std::expected<FlatFileSecType, std::string> parse_sec_type(std::string_view text);
std::expected<FlatFileReqType, std::string> parse_req_type(std::string_view text);

}  // namespace velqor::flatfiles
