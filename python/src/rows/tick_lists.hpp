// The typed lists of tick rows (`TradeTickList`, ...) and their iterators, and the two ways a
// decoded result reaches Python: as the typed list of its kind, or as a plain `list` of row
// objects (for the calls whose answer is a plain list, and for stream chunk handlers).
//
// Both entry points need the interpreter lock and nothing else: a blocking-pool thread that has
// taken it (gil::Acquire) may call them. Neither copies a row into the typed list; a failure
// (a type object that cannot be made, memory) is the pending Python exception, with the decoded
// value freed.
#pragma once

#include <Python.h>

#include <memory>

#include "binding/fault.hpp"
#include "binding/ref.hpp"
#include "core/arrow/tick_import.hpp"
#include "core/dravoq/decode/decoded_ticks.hpp"

namespace velqor::py {

// The typed list of the value's kind, holding the value (rows, columns, symbol) as it is.
PyResult<Ref> create_typed_list(decode::AnyDecoded&& decoded);
template <class R>
PyResult<Ref> create_typed_list(decode::DecodedTicks<R>&& decoded);
// The typed list of the data's kind, holding the data until its rows are first asked for
// (DESIGN.md, "Arrow export").
PyResult<Ref> create_typed_list(std::shared_ptr<const arrow::TickData> data);

// A new `list` with one new row object per row, in row order; the columns and the symbol are
// dropped unread, and the value is freed when the call returns.
PyResult<Ref> rows_to_pylist(decode::AnyDecoded&& decoded);
template <class R>
PyResult<Ref> rows_to_pylist(decode::DecodedTicks<R>&& decoded);

// The rows of `list` when it is a typed list of row type R (made first where the list holds
// Arrow data), else nullptr; raised where a type object cannot be made or the rows cannot be
// made (HeldArrow::make). For hooks that read a list's rows in place (velqor.Cache's contract
// order).
template <class R>
PyResult<const decode::DecodedTicks<R>*> typed_list_value(PyObject* list);

// Publishes the tick row classes, each followed by its list and iterator class, in class-name
// order, then StringList and StringListIter.
PyStatus register_tick_classes(PyObject* module);

}  // namespace velqor::py
