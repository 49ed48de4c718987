// One frame from the server into at most one stream event: stamps the receive time, keeps the
// session's contract map and delta chains, scales prices, and raises or clears the session's
// authenticated and shutdown flags on login and disconnect messages. No input stops it.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>

#include "core/strelq/delta.hpp"
#include "core/strelq/events.hpp"
#include "core/util/random.hpp"

namespace velqor::strelq {

using ContractMap = std::unordered_map<std::int32_t, ContractRef>;

// What the decoder works on; everything but the flags belongs to the I/O thread alone.
struct DecodeContext {
  std::atomic<bool>& authenticated;
  std::atomic<bool>& shutdown;
  ContractMap& contracts;
  DeltaState& delta;
  RandomSource& random;
};

// An event, Empty for a frame that gives the user nothing, or nothing at all (an empty tick row,
// a binary Error frame). The first form stamps the event with the system clock's time now; the
// second with `received_at` (UNIX nanoseconds), for a reader that has read the clock already.
std::optional<StreamEvent> decode_frame(std::uint8_t code, std::span<const std::uint8_t> payload,
                                        DecodeContext& ctx);
std::optional<StreamEvent> decode_frame(std::uint8_t code, std::span<const std::uint8_t> payload,
                                        DecodeContext& ctx, std::uint64_t received_at);

// The system clock's time in UNIX nanoseconds; 0 (counted and warned about) for a time before
// the epoch.
std::uint64_t received_at_ns();

// Forgets every delta chain and contract id: the server's Reconnected, Start, Restart and Stop,
// and every reconnect of the client.
void reset_decoding(DecodeContext& ctx);

// The mapped contract of an id, or a placeholder "__pending:<id>" that is not added to the map.
ContractRef contract_for_id(std::int32_t id, const ContractMap& contracts);

// The market-value quote sides (raw units) from bid, ask and the two sizes.
std::pair<std::int32_t, std::int32_t> nudge_market_value(std::int32_t bid, std::int32_t ask,
                                                         std::int32_t bid_size,
                                                         std::int32_t ask_size);

// An index value moved by a random 0.01 to 0.05 up or down (types 1 to 8; no move from type 9
// on) and never below one raw unit; nothing for a price type above 19.
std::optional<std::int32_t> jitter_index_value(std::int32_t raw, std::uint32_t price_type,
                                               RandomSource& random);

// Rate-limited warnings, counted process-wide: logged at the 1st, 1025th, 2049th, ... event.
void warn_bad_price_type(std::string_view kind, std::int32_t contract_id, std::int32_t price_type);
void warn_missing_contract(std::int32_t contract_id, std::string_view kind, const DeltaState& delta,
                           const ContractMap& contracts);

// Whether a payload reads as binary rather than text (bytes below 9, or 14 to 31).
bool looks_binary(std::span<const std::uint8_t> payload);

}  // namespace velqor::strelq
