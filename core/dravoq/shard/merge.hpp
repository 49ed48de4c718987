// The merge of a sharded buffered pull: the band results, in plan order, become one typed list.
#pragma once

#include <compare>
#include <cstdint>
#include <vector>

#include "core/dravoq/decode/accumulate.hpp"
#include "core/dravoq/decode/decoded_ticks.hpp"
#include "core/dravoq/decode/tick_rows.hpp"
#include "core/error/error.hpp"

namespace velqor::shard {

// The order of option contracts: named expirations ascending before none (0), named strikes in
// IEEE total order before a zero strike, then call, put, anything else. Members compare in
// declaration order.
struct ContractKey {
  std::uint8_t expiration_is_zero;
  std::int32_t expiration;
  std::uint8_t strike_is_zero;  // +0.0 and -0.0; NaN is not zero
  std::uint64_t strike_rank;    // the strike's bits mapped onto the IEEE-754 total order
  std::uint8_t right_rank;      // 0 'C', 1 'P', 2 anything else

  friend auto operator<=>(const ContractKey&, const ContractKey&) = default;
};

ContractKey contract_key(std::int32_t expiration, double strike, std::int32_t right);

// Whether the merge orders a kind's rows by contract: the kinds with contract columns.
template <class R>
inline constexpr bool kContractOrder =
    decode::kind_spec(decode::RowTraits<R>::kind).contract_tail;

// The key the merge sorts a row by (stably): its contract's, or one key for every row of a kind
// without contract order.
template <class R>
ContractKey order_key(const R& row) {
  if constexpr (kContractOrder<R>) {
    return contract_key(row.expiration, row.strike, row.right);
  } else {
    return ContractKey{};
  }
}

// The order merge_band_tables gives rows that are already in band order (one band's, or bands
// joined in plan order): for each place of the result, the index of the row it takes. A stable
// sort by order_key, so the rows of a kind without contract order keep their places. The
// merge's own runs and sort, for a caller that orders rows it joined itself (velqor.Cache's
// days). Instantiated for every row type.
template <class R>
std::vector<std::size_t> contract_order(const decode::TickVec<R>& rows);

// All bands must carry the reference headers (the first non-empty list; empty lists are exempt),
// else a Decode error (kind Codec) names the first differing band's index. Rows are taken in
// band order; rows of the kinds with contract columns are then stably sorted by contract. The
// columns are resolved from the reference headers, and the symbol is the bands' common one or one
// per row. Each band's rows are freed once they are in the result, whose capacity is its size.
// Instantiated for every row type.
template <class R>
Result<decode::DecodedTicks<R>> merge_band_tables(std::vector<decode::BandTicks<R>> bands);

}  // namespace velqor::shard
