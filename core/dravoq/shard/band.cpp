#include "core/dravoq/shard/band.hpp"

#include <fmt/format.h>

#include "core/dravoq/endpoints/normalise.hpp"
#include "core/util/text.hpp"

namespace velqor::shard {
namespace {

template <class Bound>
std::vector<ShardBand> cut(Axis axis, std::int64_t a, std::int64_t b, std::uint64_t n,
                           std::optional<std::string_view> right, Bound bound) {
  std::vector<ShardBand> out;
  if (n == 0) return out;
  out.reserve(n);
  const auto span = static_cast<std::uint64_t>(b - a + 1);
  for (std::uint64_t i = 0; i < n; ++i) {
    // The products are never negative; dividing them whole keeps the bands contiguous.
    const auto lo = a + static_cast<std::int64_t>((i * span) / n);
    const auto hi = a + static_cast<std::int64_t>(((i + 1) * span) / n) - 1;
    out.push_back(ShardBand{axis, right ? std::optional<std::string>(*right) : std::nullopt,
                            bound(lo), bound(hi)});
  }
  return out;
}

// Some("call"), or None.
std::string right_debug_text(const ShardBand& b) {
  return b.right ? fmt::format("Some({})", text::quoted(*b.right)) : "None";
}

std::string date_text(std::int64_t days) {
  Date d = civil_from_days(days);
  return fmt::format("{:04}{:02}{:02}", d.year, d.month, d.day);
}

}  // namespace

// Days from a civil date and back, by the usual arithmetic over 400-year eras.
std::int64_t day_number(Date d) {
  const std::int64_t y = d.year - (d.month <= 2 ? 1 : 0);
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t m = d.month;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d.day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

Date civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return Date{static_cast<int>(y), static_cast<unsigned>(m), static_cast<unsigned>(d)};
}

std::vector<ShardBand> cut_date_bands(std::int64_t first_day, std::int64_t last_day,
                                      std::uint64_t n, std::optional<std::string_view> right) {
  return cut(Axis::Date, first_day, last_day, n, right, date_text);
}

std::vector<ShardBand> cut_time_bands(std::int64_t first_ms, std::int64_t last_ms, std::uint64_t n,
                                      std::optional<std::string_view> right) {
  return cut(Axis::Time, first_ms, last_ms, n, right, endpoints::format_ms_of_day);
}

std::string debug_text(const ShardBand& b) {
  const bool date = b.axis == Axis::Date;
  return fmt::format("{} {{ {}: {}, {}: {}, right: {} }}", date ? "Date" : "Time",
                     date ? "start_date" : "start_time", text::quoted(b.start),
                     date ? "end_date" : "end_time", text::quoted(b.end), right_debug_text(b));
}

obs::Span shard_band_span(const ShardBand& b) {
  return VELQOR_SPAN(obs::Level::Debug, "velqor::dravoq::shard", "shard_band",
                     {"band_start", text::quoted(b.start)}, {"band_end", text::quoted(b.end)},
                     {"band_right", right_debug_text(b)});
}

}  // namespace velqor::shard
