#include "core/dravoq/decode/calendar.hpp"

#include <charconv>
#include <limits>
#include <optional>

#include "core/dravoq/decode/headers.hpp"

namespace velqor::decode {
namespace {

// A decimal integer of at most 64 bits, optional "+" (or "-" when `allow_minus`), digits only.
std::optional<std::int64_t> parse_time_part(std::string_view s, bool allow_minus) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  } else if (!s.empty() && s.front() == '-' && !allow_minus) {
    return std::nullopt;
  }
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

ExtractError invalid_time(std::string raw) {
  return ExtractError{ExtractError::InvalidTime{std::move(raw)}};
}

ExtractResult<std::int32_t> parse_time_text(std::string_view text) {
  const std::size_t c1 = text.find(':');
  const std::size_t c2 = c1 == std::string_view::npos ? c1 : text.find(':', c1 + 1);
  if (c2 == std::string_view::npos || text.find(':', c2 + 1) != std::string_view::npos) {
    return std::unexpected(invalid_time(std::string(text)));
  }
  const auto h = parse_time_part(text.substr(0, c1), true);
  const auto m = parse_time_part(text.substr(c1 + 1, c2 - c1 - 1), false);
  const auto s = parse_time_part(text.substr(c2 + 1), false);
  if (!h || !m || !s || *h < 0 || *h > 23 || *m > 59 || *s > 59) {
    return std::unexpected(invalid_time(std::string(text)));
  }
  return static_cast<std::int32_t>((*h * 3600 + *m * 60 + *s) * 1000);
}

}  // namespace

ExtractResult<CalendarStatus> parse_calendar_day_type(std::string_view text) {
  for (std::size_t i = 0; i < kCalendarStatusTexts.size(); ++i) {
    if (text == kCalendarStatusTexts[i]) return static_cast<CalendarStatus>(i);
  }
  return std::unexpected(
      ExtractError{ExtractError::UnknownEnumVariant{"calendar.type", std::string(text)}});
}

ExtractResult<std::int32_t> read_time_cell(Row row, bool present, std::size_t column) {
  if (!present) return 0;
  if (column >= row.size()) return std::unexpected(detail::missing_cell(column));
  const Cell& c = row[column];
  switch (c.kind) {
    case CellKind::Text:
      return parse_time_text(c.text());
    case CellKind::Number:
      if (c.number < INT32_MIN || c.number > INT32_MAX) {
        return std::unexpected(detail::numeric_overflow(c.number));
      }
      if (c.number < 0 || c.number > 86'400'000) {
        return std::unexpected(invalid_time(i64_to_text(c.number)));
      }
      return static_cast<std::int32_t>(c.number);
    case CellKind::Null:
      return 0;
    default:
      return std::unexpected(detail::type_mismatch(column, "Text|Number", c.kind));
  }
}

ExtractResult<TickVec<CalendarDay>> decode_calendar_days(const DataTable& table) {
  const HeaderList headers = table.headers();
  const std::size_t n = table.row_count();
  // The wire headers are the tick table's, read by exact name only.
  constexpr std::string_view kDate = field_spec<CalendarDay>("date").wire;
  constexpr std::string_view kStatus = field_spec<CalendarDay>("status").wire;
  constexpr std::string_view kOpen = field_spec<CalendarDay>("open_time").wire;
  constexpr std::string_view kClose = field_spec<CalendarDay>("close_time").wire;
  const auto date = find_exact(headers, kDate);
  const auto type = find_exact(headers, kStatus);
  const auto open = find_exact(headers, kOpen);
  const auto close = find_exact(headers, kClose);
  if (!type) {
    if (n == 0) return TickVec<CalendarDay>{};
    return std::unexpected(
        ExtractError{ExtractError::MissingRequiredHeader{kStatus, n, join_headers(headers)}});
  }
  TickVec<CalendarDay> out(n);
  for (std::size_t r = 0; r < n; ++r) {
    const Row cells = table.row(r);
    CalendarDay& day = out[r];
    if (date) {
      auto d = read_date_cell(cells, *date);
      if (!d) return std::unexpected(std::move(d.error()));
      day.date = *d;
    }
    if (*type >= cells.size()) return std::unexpected(detail::missing_cell(*type));
    const Cell& t = cells[*type];
    if (t.kind != CellKind::Text) {
      return std::unexpected(detail::type_mismatch(*type, "Text", t.kind));
    }
    auto status = parse_calendar_day_type(t.text());
    if (!status) return std::unexpected(std::move(status.error()));
    day.status = *status;
    auto o = read_time_cell(cells, open.has_value(), open.value_or(0));
    if (!o) return std::unexpected(std::move(o.error()));
    day.open_time = *o;
    auto c = read_time_cell(cells, close.has_value(), close.value_or(0));
    if (!c) return std::unexpected(std::move(c.error()));
    day.close_time = *c;
  }
  return out;
}

}  // namespace velqor::decode
