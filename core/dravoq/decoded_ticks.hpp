// The typed result of a buffered pull: its rows, the columns the response carried and whose
// symbol the rows belong to. Both the single-stream path and the band merge end in one.
#pragma once

#include <cstddef>
#include <variant>

#include "core/columns/column_set.hpp"
#include "core/dravoq/decode/tick_rows.hpp"
#include "core/dravoq/decode/wire.hpp"
#include "core/error/error.hpp"

namespace velqor::dravoq {

template <class R>
struct DecodedTicks {
  decode::TickVec<R> rows;  // server order, or contract order after a band merge
  columns::ColumnSet columns;

  std::size_t row_count() const { return rows.size(); }
};

namespace detail {
template <class Rows>
struct DecodedOf;
template <class... Vecs>
struct DecodedOf<std::variant<Vecs...>> {
  using type = std::variant<DecodedTicks<typename Vecs::value_type>...>;
};
}  // namespace detail

// The decoded result of any tick endpoint; the alternative index is the endpoint's TickKind.
using AnyDecoded = detail::DecodedOf<decode::AnyRows>::type;

// The rows of a whole collected response with its columns and symbol. A failed extraction is a
// Decode error of kind Codec. Instantiated for every row type of the tick-kind table.
template <class R>
Result<DecodedTicks<R>> decode_ticks(const decode::DataTable& table);

}  // namespace velqor::dravoq
