#include "core/dravoq/decode/cell.hpp"

#include <charconv>
#include <limits>

#include "core/kovra/types/price.hpp"
#include "core/observability/log.hpp"

namespace velqor::decode {
namespace {

constexpr std::string_view kExtractTarget = "velqor::dravoq::decode::extract";

// A decimal integer with an optional leading "+" (and "-" when signed), digits only.
template <class T>
std::optional<T> parse_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  } else if (!s.empty() && s.front() == '-' && !std::numeric_limits<T>::is_signed) {
    return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  T v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

ExtractError invalid_date_text(std::string_view text) {
  return ExtractError{ExtractError::InvalidDate{std::string(text)}};
}

// Shortest decimal text that reads back as the same double, never with an exponent.
std::string price_text(double v) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, ec == std::errc{} ? end : buf);
}

}  // namespace

std::string i64_to_text(std::int64_t v) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, end);
}

ExtractResult<std::int32_t> parse_date_text(std::string_view text) {
  if (const auto whole = parse_decimal<std::int32_t>(text)) {
    if (valid_date_number(*whole)) return *whole;
    return std::unexpected(invalid_date_text(text));
  }
  const std::size_t d1 = text.find('-');
  const std::size_t d2 = d1 == std::string_view::npos ? d1 : text.find('-', d1 + 1);
  if (d2 == std::string_view::npos || text.find('-', d2 + 1) != std::string_view::npos) {
    return std::unexpected(invalid_date_text(text));
  }
  const auto year = parse_decimal<std::int32_t>(text.substr(0, d1));
  const auto month = parse_decimal<std::uint32_t>(text.substr(d1 + 1, d2 - d1 - 1));
  const auto day = parse_decimal<std::uint32_t>(text.substr(d2 + 1));
  if (!year || !month || !day || *month > 12 || *day > 31) {
    return std::unexpected(invalid_date_text(text));
  }
  const std::int64_t n = std::int64_t{*year} * 10000 + *month * 100 + *day;
  if (*year < 1900 || *year > 2100 || !valid_date_number(n)) {
    return std::unexpected(invalid_date_text(text));
  }
  return static_cast<std::int32_t>(n);
}

std::optional<std::string> read_text_cell(Row row, std::size_t column, std::string_view requested) {
  if (column >= row.size()) return std::nullopt;
  const Cell& c = row[column];
  switch (c.kind) {
    case CellKind::Text:
      return std::string(c.text());
    case CellKind::Number:
      VELQOR_LOG(obs::Level::Trace, kExtractTarget, "coercing Number cell to string in text column",
                 {"requested", requested}, {"column_kind", "Text"}, {"observed", "Number"});
      return i64_to_text(c.number);
    case CellKind::Price: {
      const auto v = types::price_to_f64(c.price_value(), c.price_type());
      if (!v) {
        VELQOR_LOG(obs::Level::Warn, kExtractTarget,
                   "dropping Price cell with out-of-range price_type from text column",
                   {"requested", requested}, {"column_kind", "Text"},
                   {"price_value", c.price_value()}, {"price_type", c.price_type()},
                   {"error", fmt::format("price_type {} outside valid range [0, {}]",
                                         c.price_type(), types::kMaxPriceType)});
        return std::nullopt;
      }
      VELQOR_LOG(obs::Level::Trace, kExtractTarget, "coercing Price cell to string in text column",
                 {"requested", requested}, {"column_kind", "Text"}, {"observed", "Price"});
      return price_text(*v);
    }
    default:
      return std::nullopt;
  }
}

namespace detail {

ExtractError missing_cell(std::size_t column) {
  return ExtractError{ExtractError::MissingCell{column}};
}

ExtractError type_mismatch(std::size_t column, std::string_view expected, CellKind observed) {
  return ExtractError{ExtractError::TypeMismatch{column, expected, cell_kind_name(observed)}};
}

ExtractError invalid_date_number(std::int64_t n) {
  return ExtractError{ExtractError::InvalidDate{i64_to_text(n)}};
}

ExtractError numeric_overflow(std::int64_t n) {
  return ExtractError{ExtractError::NumericOverflow{i64_to_text(n)}};
}

ExtractError unknown_right(std::string_view raw) {
  return ExtractError{ExtractError::UnknownEnumVariant{"right", std::string(raw)}};
}

ExtractError unknown_right_number(std::int64_t n) {
  return ExtractError{ExtractError::UnknownEnumVariant{"right", i64_to_text(n)}};
}

}  // namespace detail
}  // namespace velqor::decode
