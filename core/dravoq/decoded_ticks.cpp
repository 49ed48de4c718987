/*
 * Makes two passes over one table, first for typed rows, then for the column set, which a failed
 * extraction skips.
 */
#include "core/dravoq/decoded_ticks.hpp"

#include <utility>

#include "core/dravoq/decode/extract.hpp"

namespace velqor::dravoq {

template <class R>
Result<DecodedTicks<R>> decode_ticks(const decode::DataTable& table) {
  auto rows = decode::extract<R>(table);
  if (!rows) return std::unexpected(Error::from_extract(std::move(rows.error())));
  return DecodedTicks<R>{std::move(*rows),
                         columns::collect_symbol_rows(decode::RowTraits<R>::kind, table)};
}

// The template's body is visible only in this source, so other sources link against these
// instantiations; only RowT is used here.
#define VELQOR_INSTANTIATE(Kind, RowT, name, FIELDS, engine, row_bytes) \
  template Result<DecodedTicks<decode::RowT>> decode_ticks<decode::RowT>(const decode::DataTable&);
VELQOR_TICK_KINDS(VELQOR_INSTANTIATE)
#undef VELQOR_INSTANTIATE

}  // namespace velqor::dravoq
