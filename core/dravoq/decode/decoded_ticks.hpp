// The typed result of a response: its rows, the columns the response carried and whose symbol
// the rows belong to. The single-stream path, the band merge and recorded responses all end in
// one.
#pragma once

#include <cstddef>
#include <variant>

#include "core/columns/column_set.hpp"
#include "core/dravoq/decode/accumulate.hpp"
#include "core/dravoq/decode/tick_rows.hpp"
#include "core/dravoq/decode/wire.hpp"
#include "core/error/error.hpp"

namespace velqor::decode {

template <class R>
struct DecodedTicks {
  TickVec<R> rows;  // server order, or contract order after a band merge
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

// The decoded result of any tick kind; the alternative index is the TickKind.
using AnyDecoded = detail::DecodedOf<AnyRows>::type;

// The rows of a whole collected table with its columns and symbol. A failed extraction is a
// Decode error of kind Codec. Instantiated for every row type of the tick-kind table.
template <class R>
Result<DecodedTicks<R>> decode_ticks(const DataTable& table);

// The rows of one stream, in stream order, with the columns its headers provide and its symbol.
// Instantiated for every row type.
template <class R>
DecodedTicks<R> stream_ticks(BandTicks<R>&& stream);

}  // namespace velqor::decode
