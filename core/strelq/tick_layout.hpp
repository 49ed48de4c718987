// The tick messages (codes 21 to 25) as table rows: the delta chain a row continues, its field
// count, where its price type sits, the labels it is counted and warned under, and how its
// fields become an event. One generic tick step (decode.cpp) runs every row.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/strelq/delta.hpp"
#include "core/strelq/events.hpp"
#include "core/util/random.hpp"

namespace velqor::strelq {

// Labels of the events, decode_failures and invalid_price_type counters.
inline constexpr std::string_view kTickMetricKinds[] = {"quote", "trade", "open_interest", "ohlcvc",
                                                        "market_value"};

struct TickLayout {
  std::uint8_t code;           // message code
  std::uint8_t key;            // delta chain key byte (the layout, not the code)
  std::uint8_t fields;         // fields after the contract id
  std::int8_t price_type;      // position of the price type, -1 when the row has none
  std::uint8_t metric;         // index into kTickMetricKinds: the label of its counters
  std::string_view warn_kind;  // kind named by the bad-price-type and missing-contract warnings
  // Builds the event from absolute fields whose price type (when the row has one) is valid.
  StreamEvent (*build)(const DeltaRow& f, std::int32_t price_type, std::uint64_t received_at_ns,
                       ContractRef contract, RandomSource& random);
};

// The layout of a tick frame. A MARKET_VALUE row takes the trade layout for an index contract
// and the quote layout otherwise; `index_contract` tells which.
const TickLayout* tick_layout(std::uint8_t code, bool index_contract);

}  // namespace velqor::strelq
