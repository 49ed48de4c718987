#include "core/dravoq/shard/merge.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/dravoq/decode/cell.hpp"
#include "core/dravoq/decode/headers.hpp"
#include "core/dravoq/decode/reference_headers.hpp"
#include "core/dravoq/decode/symbols.hpp"

namespace velqor::shard {
namespace {

using decode::BandTicks;

// A stretch of consecutive rows of one band with one contract.
struct Run {
  ContractKey key;  // all zero for kinds without contract order
  std::size_t band;
  std::size_t first;
  std::size_t count;
  std::size_t seq;  // of the run within its band
};

// The runs of one band's rows, appended to `runs`: with contract order the band is cut where the
// contract changes, so the sort moves stretches, not rows; a band without rows gives no run.
template <class R>
void cut_band_runs(const decode::TickVec<R>& rows, std::size_t band, bool by_contract,
                   std::vector<Run>& runs) {
  if (rows.empty()) return;
  if constexpr (kContractOrder<R>) {
    if (by_contract) {
      std::size_t start = 0, seq = 0;
      ContractKey key = order_key(rows[0]);
      for (std::size_t i = 1; i < rows.size(); ++i) {
        const ContractKey k = order_key(rows[i]);
        if (k == key) continue;
        runs.push_back({key, band, start, i - start, seq++});
        start = i;
        key = k;
      }
      runs.push_back({key, band, start, rows.size() - start, seq++});
      return;
    }
  }
  runs.push_back({ContractKey{}, band, 0, rows.size(), 0});
}

// The runs of the bands in order, sorted as the merge orders them (a stable sort by key) where
// the kind has contract order.
template <class R>
void order_runs(std::vector<Run>& runs) {
  if constexpr (kContractOrder<R>) {
    std::stable_sort(runs.begin(), runs.end(),
                     [](const Run& a, const Run& b) { return a.key < b.key; });
  }
}

// Gives back the pages of rows [0, n) of a row buffer, rows [0, before) being given back already
// (a vector keeps them).
template <class Rows>
void discard_front(Rows& rows, std::size_t before, std::size_t n) {
  if constexpr (requires { rows.discard_front(before, n); }) rows.discard_front(before, n);
}

// Every row of `from` behind the rows of `to`, in steps of about a megabyte; the pages of `from`
// that have been copied are given back after each step.
template <class Rows>
void move_rows(Rows& to, Rows& from) {
  using R = typename Rows::value_type;
  const std::size_t count = from.size();
  constexpr std::size_t kStep = std::max<std::size_t>(1, (std::size_t{1} << 20) / sizeof(R));
  for (std::size_t done = 0; done < count;) {
    const std::size_t n = std::min(kStep, count - done);
    auto at = from.begin() + static_cast<std::ptrdiff_t>(done);
    to.insert(to.end(), std::make_move_iterator(at),
              std::make_move_iterator(at + static_cast<std::ptrdiff_t>(n)));
    discard_front(from, done, done + n);
    done += n;
  }
}

// Rearranges `rows` so that place i holds what was at from[i] (a permutation of the places);
// `from` is used up as the record of the places done.
template <class Rows>
void permute_in_place(Rows& rows, std::vector<std::size_t>& from) {
  using R = typename Rows::value_type;
  for (std::size_t i = 0; i < from.size(); ++i) {
    if (from[i] == i) continue;
    R held = std::move(rows[i]);
    std::size_t at = i;
    for (;;) {
      const std::size_t next = from[at];
      from[at] = at;
      if (next == i) {
        rows[at] = std::move(held);
        break;
      }
      rows[at] = std::move(rows[next]);
      at = next;
    }
  }
}

}  // namespace

ContractKey contract_key(std::int32_t expiration, double strike, std::int32_t right) {
  constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
  const auto bits = std::bit_cast<std::uint64_t>(strike);
  const std::uint8_t right_rank = right == decode::kRightCall  ? 0
                                  : right == decode::kRightPut ? 1
                                                               : 2;
  return ContractKey{
      static_cast<std::uint8_t>(expiration == 0),
      expiration,
      static_cast<std::uint8_t>(strike == 0.0),
      (bits & kSign) ? ~bits : bits ^ kSign,
      right_rank,
  };
}

template <class R>
Result<decode::DecodedTicks<R>> merge_band_tables(std::vector<BandTicks<R>> bands) {
  decode::ReferenceHeaders reference;
  for (std::size_t b = 0; b < bands.size(); ++b) {
    if (auto ok = reference.admit(decode::header_views(bands[b].headers), b); !ok) {
      return std::unexpected(decode::to_error(std::move(ok.error())));
    }
  }

  std::size_t total = 0;
  for (const auto& band : bands) total += band.rows.size();
  constexpr bool by_contract = kContractOrder<R>;
  std::vector<Run> runs;
  for (std::size_t b = 0; b < bands.size(); ++b) {
    cut_band_runs<R>(bands[b].rows, b, by_contract, runs);
  }
  order_runs<R>(runs);

  decode::DecodedTicks<R> out;
  {
    std::vector<decode::SymbolRun> symbol_runs;
    symbol_runs.reserve(runs.size());
    for (const Run& run : runs) {
      symbol_runs.push_back({&bands[run.band].symbols, run.first, run.count});
    }
    out.columns = columns::list_columns(
        decode::RowTraits<R>::kind, decode::header_views(reference.names()), symbol_runs, total);
  }

  // Rows are moved so that the bands and the result together hold each row about once: the first
  // band with rows becomes the result (growing it moves no row once it is large), the others
  // follow it and each band's rows are freed as they are moved.
  std::vector<std::size_t> base(bands.size(), 0);  // of each band's first row in the result
  for (std::size_t b = 0; b < bands.size(); ++b) {
    auto& band = bands[b];
    base[b] = out.rows.size();
    if (band.rows.empty()) continue;
    if (out.rows.empty()) {
      out.rows = std::move(band.rows);
      out.rows.reserve(total);
      continue;
    }
    move_rows(out.rows, band.rows);
    band.rows = {};
  }
  if (by_contract) {
    // The sorted runs put in place: rows move along the cycles of the permutation, one row held
    // aside per cycle, so that the contract order costs no second copy of the rows.
    std::vector<std::size_t> from;  // the row each place of the result takes
    from.reserve(total);
    for (const Run& run : runs) {
      for (std::size_t k = 0; k < run.count; ++k) from.push_back(base[run.band] + run.first + k);
    }
    permute_in_place(out.rows, from);
  }
  out.rows.shrink_to_fit();
  return out;
}

template <class R>
std::vector<std::size_t> contract_order(const decode::TickVec<R>& rows) {
  std::vector<Run> runs;
  cut_band_runs<R>(rows, 0, kContractOrder<R>, runs);
  order_runs<R>(runs);
  std::vector<std::size_t> from;
  from.reserve(rows.size());
  for (const Run& run : runs) {
    for (std::size_t k = 0; k < run.count; ++k) from.push_back(run.first + k);
  }
  return from;
}

#define VELQOR_INSTANTIATE(Kind, RowT, name, FIELDS, engine, row_bytes)                           \
  template Result<decode::DecodedTicks<decode::RowT>> merge_band_tables<decode::RowT>( \
      std::vector<BandTicks<decode::RowT>>);                                                 \
  template std::vector<std::size_t> contract_order<decode::RowT>(                             \
      const decode::TickVec<decode::RowT>&);
VELQOR_TICK_KINDS(VELQOR_INSTANTIATE)
#undef VELQOR_INSTANTIATE

}  // namespace velqor::shard
