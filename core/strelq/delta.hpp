// Delta coding of tick rows: the first row of a (layout, contract) chain is absolute, every later
// row carries differences to the row before it, and a short row repeats the trailing fields.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>

namespace velqor::strelq {

inline constexpr std::size_t kMaxRowFields = 11;
using DeltaRow = std::array<std::int32_t, kMaxRowFields>;

// Per-session decoding state, owned by the I/O thread.
struct DeltaState {
  std::array<std::int32_t, 12> scratch{};
  bool skip_row = false;  // the last row decoded was an empty (0xCE) row
  // When the last market close arrived; the missing-contract warning stays quiet after it.
  std::optional<std::chrono::steady_clock::time_point> last_close;
  // Last absolute row per (layout key byte, contract id).
  std::unordered_map<std::uint64_t, DeltaRow> previous;

  // Forgets every chain (keeping the map's capacity) and the skip flag.
  void reset() {
    previous.clear();
    skip_row = false;
  }
};

// The head of one row: its contract id and how many fields follow it.
struct RowHead {
  std::int32_t contract_id;
  std::size_t fields;
};

// Reads one row of `payload` into the scratch. Nothing when the payload is empty, the row is
// incomplete, empty (skip_row then set) or has no values.
std::optional<RowHead> read_row(DeltaState& state, std::span<const std::uint8_t> payload);

// Turns the row in the scratch into absolute values of the layout `key` with `expected` fields
// (at most 11), updating the chain. False when the field count does not fit; `code` is logged.
bool apply_delta(DeltaState& state, std::uint8_t key, std::uint8_t code, const RowHead& head,
                 std::size_t expected, DeltaRow& out);

// read_row then apply_delta: the contract id, or nothing.
std::optional<std::int32_t> decode_fields(DeltaState& state, std::uint8_t key, std::uint8_t code,
                                          std::span<const std::uint8_t> payload,
                                          std::size_t expected, DeltaRow& out);

}  // namespace velqor::strelq
