// Which columns a response actually carried, and whose symbol its rows belong to. Rows and a
// ColumnSet together make a typed list; Arrow, pandas and polars exports carry only these
// columns.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/dravoq/decode/headers.hpp"
#include "core/dravoq/decode/symbols.hpp"
#include "core/dravoq/decode/tick_kind.hpp"
#include "core/dravoq/decode/wire.hpp"

namespace velqor::columns {

struct ColumnSet {
  std::vector<std::string> columns;  // in the kind's column order
  // Settled (list_symbols): NotRecorded when the rows name no symbol, Uniform with the text they
  // share, PerRow with one text per row (empty for a row that names none).
  decode::SymbolColumn symbols;

  // The settled symbol read as a typed list shows it: the text every row shares, or nullptr.
  const std::string* symbol() const;
  // One entry per row (none for a row that names no symbol, shown as the empty text), or
  // nullptr. At most one of symbol() and row_symbols() is set.
  const std::vector<std::optional<std::string>>* row_symbols() const;

  friend bool operator==(const ColumnSet&, const ColumnSet&) = default;
};

// The kind's columns that the headers provide. Every entry but the dates claims its header
// (exact names before aliases); a date may share its header with a time-of-day column. Contract
// columns are listed when a header carries exactly their name.
ColumnSet resolve_columns(decode::TickKind kind, decode::HeaderList headers);

// Every column of the kind, for lists built from Python rows.
ColumnSet all_columns(decode::TickKind kind);

// The column set of one decoded table with its symbol: one for all rows or one per row, taken
// from the root (or symbol) column unless the kind reports the symbol as a column of its own.
ColumnSet collect_symbol_rows(decode::TickKind kind, const decode::DataTable& table);

// The column set of a list whose rows are the runs' rows in order (list_symbols), under the
// response's reference `headers`: the symbol is settled when the headers name a root (or
// symbol) column and the kind does not report the symbol as a column of its own.
ColumnSet list_columns(decode::TickKind kind, decode::HeaderList headers,
                       std::span<const decode::SymbolRun> runs, std::size_t rows);

}  // namespace velqor::columns
