// The twenty-three tick row classes (`TradeTick`, `QuoteTick`, ...), made from the tick-kind
// table: one template per operation, instantiated for every row type of the table.
#pragma once

#include <Python.h>

#include <expected>
#include <span>
#include <string>
#include <vector>

#include "binding/types.hpp"
#include "core/dravoq/decode/tick_rows.hpp"
#include "rows/tick_value.hpp"

namespace velqor::py {

template <class R>
TypeCell& row_type();

// A stored row as a row object's value: optional fields absent where the presence flag is clear,
// the contract tail rebuilt from `expiration` (0: no expiration and no strike), `right` from its
// code (0: absent, or the empty text for a contract), a day type by its name.
template <class R>
TickValue<R> value_from_row(const R& row);

// A row object's value as a stored row, for a typed list built from Python objects. Refuses a
// `right` other than absent, "", "C" or "P" and a `status` other than the four day types, with
// the ValueError text.
template <class R>
std::expected<R, std::string> row_from_value(const TickValue<R>& value);

// The texts a notebook's table shows for `columns` of a stored row (the names of its Arrow
// columns): a text as it is, anything else as its repr; "" for a column of no field.
template <class R>
PyResult<std::vector<std::string>> row_cells(const R& row, std::span<const std::string> columns);

// A new row object for a stored row (the row is left as it is).
template <class R>
PyResult<Ref> row_into_py(const R& row);

}  // namespace velqor::py
