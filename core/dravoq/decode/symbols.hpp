// Whose symbol the rows of a response belong to, by the table's root (or symbol) column: recorded
// chunk by chunk as rows arrive, and settled once for the typed list the rows end in.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/dravoq/decode/wire.hpp"

namespace velqor::decode {

// The symbol of a row is its text cell in the symbol column; a row whose cell there is no text,
// or that is too short to reach it, has none. An empty text is a symbol.
//
// While rows are recorded the state only moves forward: NotRecorded to Uniform or PerRow, Uniform
// to PerRow. A typed list's ColumnSet holds the settled form (list_symbols): NotRecorded when its
// rows name no symbol, Uniform with the text they share, or PerRow with one text per row, the
// empty text for a row that names none.
struct SymbolColumn {
  // No symbol column, or no row recorded yet.
  struct NotRecorded {
    friend bool operator==(const NotRecorded&, const NotRecorded&) = default;
  };
  // Every row has this symbol; none when no row holds a text there.
  struct Uniform {
    std::optional<std::string> symbol;
    friend bool operator==(const Uniform&, const Uniform&) = default;
  };
  // One entry per row, in row order.
  struct PerRow {
    std::vector<std::optional<std::string>> symbols;
    friend bool operator==(const PerRow&, const PerRow&) = default;
  };
  std::variant<NotRecorded, Uniform, PerRow> v;
  friend bool operator==(const SymbolColumn&, const SymbolColumn&) = default;
};

// Records the symbols of a chunk's rows at `root_column`, `held` rows having been recorded
// before it.
void record_chunk_symbols(SymbolColumn& symbols, std::size_t held, const DataTable& chunk,
                          std::size_t root_column);

// Rows [first, first + count) of a recorded symbol column: a stretch of the rows of a list.
struct SymbolRun {
  const SymbolColumn* from;
  std::size_t first;
  std::size_t count;
};

// The settled symbol of a list whose rows are the runs' rows in order (every run has rows), for
// a response whose headers name a symbol column. A run from a PerRow record makes the list per
// row; otherwise runs that all share one text give Uniform, and runs without a text give
// NotRecorded. A list without rows has the empty text as its symbol.
SymbolColumn list_symbols(std::span<const SymbolRun> runs, std::size_t rows);

// The settled symbol of one table's rows: NotRecorded when it has no root (or symbol) column.
SymbolColumn common_root_symbol(const DataTable& table);

}  // namespace velqor::decode
