/*
 * Decides whether a history request is pulled as one stream or cut into bands by day or by time of
 * day, with calls and puts apart where that fits the width. shard_request turns the endpoint's
 * parameters into a plain view, decide_shards picks the axis from the date fields, and time_axis
 * or date_axis computes the band count or gives a skip reason. plan_shards wraps that decision
 * with a debug log and hands back only the plan. No state is kept between calls; the result
 * depends on the request, the endpoint's shard rule and the settings alone.
 */
#include "core/dravoq/shard/planner.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "core/observability/log.hpp"
#include "core/util/civil_date.hpp"
#include "core/util/date_text.hpp"
#include "core/util/text.hpp"
#include "core/util/time_of_day.hpp"

namespace velqor::shard {
namespace {

constexpr std::string_view kTarget = "velqor::dravoq::shard";
constexpr std::int64_t kSlotMs = 300'000;              // one time slot per five minutes
// Estimates the bars of a day when the request has no usable time window of its own.
constexpr std::int64_t kDefaultWindowMs = 23'400'000;  // 09:30 to 16:00
constexpr std::uint64_t kBarGridThreshold = 10'000'000;

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Holds either bands or a skip reason, never both, so plan_shards can tell the two outcomes apart.
struct Decided {
  PlanDecision d;
  static Decided skip(SkipReason r) { return {PlanDecision{std::nullopt, r}}; }
  static Decided bands(std::vector<ShardBand> b) {
    return {PlanDecision{std::move(b), std::nullopt}};
  }
};

// Time axis: one day cut by windows of the day.
Decided time_axis(const ShardRequest& r, std::uint64_t w) {
  // The checks run from here in a fixed order, and the first that fails gives the reason: a bar
  // request with an unreadable window reports the window, not the bars.
  if (!r.start_time || !r.end_time) return Decided::skip(SkipReason::NoCutAxis);
  if (w < 2) return Decided::skip(SkipReason::WidthUnderTwo);
  auto t0 = civil::parse_time_of_day_ms(*r.start_time);
  auto t1 = civil::parse_time_of_day_ms(*r.end_time);
  if (!t0 || !t1 || *t1 <= *t0) return Decided::skip(SkipReason::WindowDoesNotParse);
  if (!is_tick_level(r)) return Decided::skip(SkipReason::BarsAnchorToWindow);
  // The end counts as part of the window: 09:30 to 15:59:59.999 is 23,399,999 ms, and the added 1
  // makes it 78 full slots instead of 77. A window under five minutes gives 0 slots.
  const auto slots = static_cast<std::uint64_t>((*t1 - *t0 + 1) / kSlotMs);
  if (is_chain_both_rights(r)) {
    // Half the width goes to each right: width 8 over 78 slots gives 4 call bands, then 4 put
    // bands. The floor of 1 keeps the split by right even when the window has no full slot.
    const std::uint64_t n = std::max<std::uint64_t>(1, std::min(w / 2, slots));
    auto bands = cut_time_bands(*t0, *t1, n, "call");
    auto puts = cut_time_bands(*t0, *t1, n, "put");
    bands.insert(bands.end(), puts.begin(), puts.end());
    return Decided::bands(std::move(bands));
  }
  const std::uint64_t n = std::min(w, slots);
  if (n < 2) return Decided::skip(SkipReason::WindowTooNarrow);
  return Decided::bands(cut_time_bands(*t0, *t1, n, std::nullopt));
}

// Date axis: two or more days.
Decided date_axis(const endpoints::EndpointSpec& e, const ShardRequest& r, std::uint64_t w,
                  std::int64_t s, std::int64_t end) {
  if (w < 2) return Decided::skip(SkipReason::WidthUnderTwo);
  // Both end days count, so Monday to Wednesday is 3.
  const auto days = static_cast<std::uint64_t>(end - s + 1);
  // Only an interval that parses to a length is measured here; ticks and unreadable intervals go
  // on to the cut below.
  if (!is_option_chain(r) && r.interval) {
    if (auto len = parse_interval_ms(*r.interval)) {
      std::int64_t span = kDefaultWindowMs;
      if (r.start_time && r.end_time) {
        auto t0 = civil::parse_time_of_day_ms(*r.start_time);
        auto t1 = civil::parse_time_of_day_ms(*r.end_time);
        if (t0 && t1 && *t1 > *t0) span = *t1 - *t0;
      }
      // The added 1 counts the bar at the window's far end. One-second bars over the default
      // window are 23,401 a day, so 427 days (9,992,227 bars) stay on one stream and 428
      // (10,015,628) are cut.
      const auto bars = static_cast<std::uint64_t>(span / std::max<std::int64_t>(*len, 1) + 1);
      // A product that overflows counts as not below the threshold.
      if (bars == 0 || days <= std::numeric_limits<std::uint64_t>::max() / bars) {
        if (days * bars < kBarGridThreshold) return Decided::skip(SkipReason::BarGridSmall);
      }
    }
  }
  const bool tick = is_tick_level(r);
  // Splitting by right pays only while days alone can't fill the width. With width 8, 3 tick days
  // become 6 bands; 5 tick days would need 10, so they fall through to one band per day, while 5
  // days of bars become 4 date ranges per right.
  if (is_chain_both_rights(r) && days < w && (!tick || 2 * days <= w)) {
    const std::uint64_t n = std::max<std::uint64_t>(1, std::min(w / 2, days));
    auto bands = cut_date_bands(s, end, n, "call");
    auto puts = cut_date_bands(s, end, n, "put");
    bands.insert(bands.end(), puts.begin(), puts.end());
    return Decided::bands(std::move(bands));
  }
  // A tick-level chain is cut one band per day, beyond the width: the surplus bands queue for
  // permits, but each stays small.
  const std::uint64_t n = tick && is_option_chain(r) && !e.at_time ? days : std::min(w, days);
  if (n < 2) return Decided::skip(SkipReason::WindowTooNarrow);
  return Decided::bands(cut_date_bands(s, end, n, std::nullopt));
}

// An empty text counts as absent, so an empty start date leads decide_shards to the single-date
// branch.
std::optional<std::string> slot(const endpoints::PreparedRequest& request, endpoints::Param p) {
  const auto* s = std::get_if<std::string>(&request.value(p));
  if (!s || s->empty()) return std::nullopt;
  return *s;
}

}  // namespace

ShardRequest shard_request(const endpoints::PreparedRequest& request) {
  using endpoints::Param;
  ShardRequest view;
  const endpoints::ParamUse* u = request.endpoint->find(Param::Symbol);
  // A symbol the endpoint normalises in some way is left unset in the view.
  if (u && u->normaliser == endpoints::Normaliser::None) view.symbol = slot(request, Param::Symbol);
  view.expiration = slot(request, Param::Expiration);
  view.strike = slot(request, Param::Strike);
  view.right = slot(request, Param::Right);
  view.date = slot(request, Param::Date);
  view.start_date = slot(request, Param::StartDate);
  view.end_date = slot(request, Param::EndDate);
  view.start_time = slot(request, Param::StartTime);
  view.end_time = slot(request, Param::EndTime);
  view.interval = slot(request, Param::Interval);
  return view;
}

std::string_view reason_text(SkipReason r) {
  switch (r) {
    case SkipReason::NotShardable:
      return "endpoint is not a shardable history endpoint";
    case SkipReason::NoCutAxis:
      return "request shape has no cut axis";
    case SkipReason::WidthUnderTwo:
      return "fan-out width under two";
    case SkipReason::WindowDoesNotParse:
      return "band window does not parse";
    case SkipReason::BarGridSmall:
      return "bar grid provably small";
    case SkipReason::WindowTooNarrow:
      return "window too narrow for two bands";
    case SkipReason::BarsAnchorToWindow:
      return "bounded-interval bars anchor to the window start";
    case SkipReason::InDeliveryHandler:
      return "issued inside the client's streaming delivery handler";
  }
  return "";
}

// The result is at least 1: no channels count as one, and a set concurrency of 0 also gives 1. A
// concurrency of 16 over 4 channels gives 4.
std::uint64_t fan_out_width(const PlannerSettings& s) {
  const std::uint64_t p = s.pool_channels == 0 ? 1 : s.pool_channels;
  if (!s.shard_concurrency) return p;
  return *s.shard_concurrency == 0 ? 1 : std::min<std::uint64_t>(*s.shard_concurrency, p);
}

PlanDecision decide_shards(const endpoints::EndpointSpec& e, const ShardRequest& r,
                           const PlannerSettings& settings) {
  // With bulk fetch off the decision carries neither plan nor reason, so plan_shards logs nothing.
  if (!settings.bulk_fetch) return {};
  const std::uint64_t w = fan_out_width(settings);
  if (settings.in_delivery_handler) return Decided::skip(SkipReason::InDeliveryHandler).d;
  if (e.shard == endpoints::ShardRule::Never) return Decided::skip(SkipReason::NotShardable).d;
  if (e.shard == endpoints::ShardRule::OptionChainOnly && !is_option_chain(r))
    return Decided::skip(SkipReason::BarGridSmall).d;

  if (r.start_date) {
    auto s = parse_yyyymmdd(*r.start_date);
    if (!s || !r.end_date) return Decided::skip(SkipReason::NoCutAxis).d;
    auto end = parse_yyyymmdd(*r.end_date);
    if (!end) return Decided::skip(SkipReason::NoCutAxis).d;
    const std::int64_t sd = civil::days_from_civil(*s), ed = civil::days_from_civil(*end);
    if (ed < sd || r.date) return Decided::skip(SkipReason::NoCutAxis).d;
    // A range that starts and ends on the same day has nothing to cut by date and is treated like
    // a single date.
    if (ed == sd) return time_axis(r, w).d;
    return date_axis(e, r, w, sd, ed).d;
  }
  if (!r.date || r.end_date) return Decided::skip(SkipReason::NoCutAxis).d;
  return time_axis(r, w).d;
}

ShardPlan plan_shards(const endpoints::EndpointSpec& e, const ShardRequest& r,
                      const PlannerSettings& settings) {
  PlanDecision d = decide_shards(e, r, settings);
  if (d.plan) {
    VELQOR_LOG(obs::Level::Debug, kTarget, "bulk fetch sharded across the request pool",
               {"endpoint", e.name}, {"axis", d.plan->front().axis == Axis::Date ? "date" : "time"},
               {"shards", d.plan->size()});
  } else if (d.skip) {
    VELQOR_LOG(obs::Level::Debug, kTarget, "bulk fetch not sharded — running on a single stream",
               {"endpoint", e.name}, {"reason", reason_text(*d.skip)});
  }
  // The plan is a member of a local, which a plain return would copy; the move avoids that.
  return std::move(d.plan);
}

// The two errors separate text of the wrong shape from a well-formed date that doesn't exist, such
// as 20230230. decide_shards drops the text and reports a missing cut axis for both.
std::expected<civil::CivilDate, DateTextError> parse_yyyymmdd(std::string_view t) {
  const auto d = civil::read_compact_date(t);
  if (!d) return std::unexpected(DateTextError{std::string(t), "must be 8 ASCII digits"});
  if (!civil::is_valid_date(d->year, d->month, d->day))
    return std::unexpected(DateTextError{
        std::string(t), fmt::format("{:04}-{:02}-{:02} is not a valid Gregorian date in 1900-2100",
                                    d->year, d->month, d->day)});
  return *d;
}

// Gives the length in milliseconds: "250" and "250ms" are 250, "+5s" is 5,000, "1m" is 60,000.
// Ticks, zero, negative or overflowing lengths and unknown units give nullopt; units must be lower
// case.
std::optional<std::int64_t> parse_interval_ms(std::string_view text) {
  std::string_view t = text::trim(text);
  if (t.empty() || text::iequals_ascii(t, "tick")) return std::nullopt;
  if (all_digits(t)) {
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || p != t.data() + t.size() || v == 0) return std::nullopt;
    return v;
  }
  std::int64_t factor;
  std::string_view number;
  // Tested before the one-letter units, or "250ms" would be read as seconds with the number "250m"
  // and refused.
  if (t.size() >= 2 && t.ends_with("ms")) {
    factor = 1;
    number = t.substr(0, t.size() - 2);
  } else {
    switch (t.back()) {
      case 'h':
        factor = 3'600'000;
        break;
      case 's':
        factor = 1'000;
        break;
      case 'm':
        factor = 60'000;
        break;
      default:
        return std::nullopt;
    }
    number = t.substr(0, t.size() - 1);
  }
  if (number.empty()) return std::nullopt;
  // std::from_chars takes no leading plus, so the sign is cut off before the digits are read.
  std::string_view digits = number;
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  if (!all_digits(digits)) return std::nullopt;
  std::int64_t v = 0;
  if (number.front() == '-') {
    return std::nullopt;  // a negative length is never at least 1
  }
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || p != digits.data() + digits.size() || v < 1) return std::nullopt;
  // Dividing first keeps the product below from overflowing, which would be undefined for a signed
  // type.
  if (v > std::numeric_limits<std::int64_t>::max() / factor) return std::nullopt;
  return v * factor;
}

// An interval that is set but unreadable counts as bars here, although parse_interval_ms gives
// nullopt for it as it does for ticks.
bool is_tick_level(const ShardRequest& r) {
  if (!r.interval) return true;
  std::string_view t = text::trim(*r.interval);
  return t.empty() || text::iequals_ascii(t, "tick");
}

// A named expiration with a named strike is not a chain; a wildcard expiration is one whatever the
// strike, and without an expiration nothing is.
bool is_option_chain(const ShardRequest& r) {
  return r.expiration && (*r.expiration == "*" || !r.strike || *r.strike == "*");
}

bool is_chain_both_rights(const ShardRequest& r) {
  return is_option_chain(r) && (!r.right || *r.right == "both");
}

}  // namespace velqor::shard
