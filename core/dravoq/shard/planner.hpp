// The shard planner: decides whether a history pull is cut into date or time bands that run
// in parallel over the request pool. Pure logic: no I/O, no failure, at most one debug event.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/dravoq/endpoints/endpoint.hpp"
#include "core/dravoq/endpoints/request_builder.hpp"
#include "core/dravoq/shard/band.hpp"
#include "core/util/civil_date.hpp"

namespace velqor::shard {

// The planner's view of one request: a slot is absent when the endpoint has no such
// parameter, the request leaves it unset, or its text is empty. Dates are already normalised.
struct ShardRequest {
  std::optional<std::string> symbol, expiration, strike, right, date, start_date, end_date,
      start_time, end_time, interval;
};

// The planner's view of a prepared request: its normalised non-empty texts. Only a plain symbol
// text is the planner's symbol; a symbol list never reaches it.
ShardRequest shard_request(const endpoints::PreparedRequest& request);

enum class SkipReason : std::uint8_t {
  NotShardable = 0,
  NoCutAxis = 1,
  WidthUnderTwo = 2,
  WindowDoesNotParse = 3,
  BarGridSmall = 4,
  WindowTooNarrow = 5,
  BarsAnchorToWindow = 6,
  InDeliveryHandler = 7,
};
std::string_view reason_text(SkipReason r);

struct PlannerSettings {
  bool bulk_fetch = true;                          // "auto"; false for "off"
  std::optional<std::uint32_t> shard_concurrency;  // cap of the fan-out width
  std::size_t pool_channels = 1;                   // channels = request permits
  bool in_delivery_handler = false;                // the caller runs a delivery handler
};

// The fan-out width: the pool size, capped by shard_concurrency.
std::uint64_t fan_out_width(const PlannerSettings& s);

// What the planner decided and why; skip is absent when it sharded or was switched off.
struct PlanDecision {
  ShardPlan plan;
  std::optional<SkipReason> skip;
};

PlanDecision decide_shards(const endpoints::EndpointSpec& endpoint, const ShardRequest& request,
                           const PlannerSettings& settings);
// decide_shards plus the planner's debug event (target velqor::dravoq::shard).
ShardPlan plan_shards(const endpoints::EndpointSpec& endpoint, const ShardRequest& request,
                      const PlannerSettings& settings);

// --- the pieces the planner is made of ------------------------------------------------------

struct DateTextError {
  std::string input;
  std::string message;
};
// Eight ASCII digits naming a day of 1900-2100.
std::expected<civil::CivilDate, DateTextError> parse_yyyymmdd(std::string_view text);
// Window bounds read with civil::parse_time_of_day_ms, the grammar the normaliser uses.
std::optional<std::int64_t> parse_interval_ms(std::string_view text);

bool is_tick_level(const ShardRequest& r);
bool is_option_chain(const ShardRequest& r);
bool is_chain_both_rights(const ShardRequest& r);

}  // namespace velqor::shard
