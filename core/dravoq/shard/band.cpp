/*
 * Cuts a range of days or of milliseconds into inclusive bands and writes a band into a copy of
 * the request. cut does the arithmetic for both axes; its two public wrappers differ in the axis
 * and in the function that formats a bound. apply_shard_band later picks the fields to replace by
 * that axis.
 */
#include "core/dravoq/shard/band.hpp"

#include <fmt/format.h>

#include "core/util/civil_date.hpp"
#include "core/util/text.hpp"
#include "core/util/time_of_day.hpp"

namespace velqor::shard {
namespace {

// Expects a <= b and n no larger than the number of units in the range; with more bands than units
// some would end before they start.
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
    // One less than the next band's lo, which uses the same quotient. For 10 to 19 in 3 bands the
    // span is 10, giving 10-12, 13-15 and 16-19; the last band ends at b.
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
  const civil::CivilDate d = civil::civil_from_days(days);
  return fmt::format("{:04}{:02}{:02}", d.year, d.month, d.day);
}

}  // namespace

std::vector<ShardBand> cut_date_bands(std::int64_t first_day, std::int64_t last_day,
                                      std::uint64_t n, std::optional<std::string_view> right) {
  return cut(Axis::Date, first_day, last_day, n, right, date_text);
}

std::vector<ShardBand> cut_time_bands(std::int64_t first_ms, std::int64_t last_ms, std::uint64_t n,
                                      std::optional<std::string_view> right) {
  return cut(Axis::Time, first_ms, last_ms, n, right, civil::format_ms_of_day);
}

proto::ParamMessage apply_shard_band(const proto::ParamMessage& params, const ShardBand& band) {
  // Works on a copy, so the same params can serve every band.
  proto::ParamMessage out = params;
  if (band.right)
    if (auto* f = out.field("contract"))
      if (auto* c = std::get_if<proto::ContractSpec>(f)) c->right = *band.right;
  const bool date = band.axis == Axis::Date;
  // Replaces a field only where the lookup finds one; a bound the message lacks is not added.
  if (auto* f = out.field(date ? "start_date" : "start_time")) *f = band.start;
  if (auto* f = out.field(date ? "end_date" : "end_time")) *f = band.end;
  return out;
}

std::string debug_text(const ShardBand& b) {
  const bool date = b.axis == Axis::Date;
  return fmt::format("{} {{ {}: {}, {}: {}, right: {} }}", date ? "Date" : "Time",
                     date ? "start_date" : "start_time", text::quoted(b.start),
                     date ? "end_date" : "end_time", text::quoted(b.end), right_debug_text(b));
}

obs::SpanRef shard_band_span(const ShardBand& b) {
  return VELQOR_STEP_SPAN(obs::Level::Debug, "velqor::dravoq::shard", "shard_band",
                          {"band_start", obs::debug(b.start)}, {"band_end", obs::debug(b.end)},
                          {"band_right", right_debug_text(b)})
      .steps();
}

}  // namespace velqor::shard
