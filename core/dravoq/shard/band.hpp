// A band of a sharded pull: a window of days or of milliseconds of the day, optionally for one
// side of an option chain.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/observability/span.hpp"
#include "core/proto/request.hpp"

namespace velqor::shard {

enum class Axis : std::uint8_t { Date = 0, Time = 1 };

struct ShardBand {
  Axis axis;
  std::optional<std::string> right;  // "call" or "put"; absent keeps the request's right
  std::string start;                 // YYYYMMDD or HH:MM:SS.mmm, inclusive
  std::string end;                   // inclusive

  bool operator==(const ShardBand&) const = default;
};

// Bands in plan order; an absent plan means one stream.
using ShardPlan = std::optional<std::vector<ShardBand>>;

// n bands tiling [first, last] of day numbers (civil::days_from_civil) or milliseconds of the
// day: band i covers [A + i*span/n, A + (i+1)*span/n - 1].
std::vector<ShardBand> cut_date_bands(std::int64_t first_day, std::int64_t last_day,
                                      std::uint64_t n, std::optional<std::string_view> right);
std::vector<ShardBand> cut_time_bands(std::int64_t first_ms, std::int64_t last_ms, std::uint64_t n,
                                      std::optional<std::string_view> right);

// The band's copy of a request: a band right replaces the contract's right, a date band the
// start and end dates, a time band the start and end times; everything else stays.
proto::ParamMessage apply_shard_band(const proto::ParamMessage& params, const ShardBand& band);

// Date { start: "20240101", end: "20240102", right: Some("call") }
std::string debug_text(const ShardBand& band);

// The debug span "shard_band" (target velqor::dravoq::shard) that every step of one band's task
// runs in, with the fields band_start, band_end and band_right in the debug form above; a
// disabled span when no sink takes it.
obs::SpanRef shard_band_span(const ShardBand& band);

}  // namespace velqor::shard
