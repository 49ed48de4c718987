/*
 * Reduces the symbol cells of a response to the smallest form that still tells each row's symbol.
 * Chunks are folded one after another into a SymbolColumn, which stays a single text while the
 * rows agree and is spelled out per row once they differ. Stretches of such records are then
 * joined into the settled form of a list, where a row without a symbol gets the empty text. A
 * single table goes through both steps at once.
 */
#include "core/dravoq/decode/symbols.hpp"

#include <string_view>

#include "core/dravoq/decode/headers.hpp"

namespace velqor::decode {
namespace {

std::optional<std::string_view> row_symbol(const DataTable& table, std::size_t row,
                                           std::size_t column) {
  const std::span<const Cell> r = table.row(row);
  if (column >= r.size() || r[column].kind != CellKind::Text) return std::nullopt;
  return r[column].text();
}

std::optional<std::string> owned(std::optional<std::string_view> s) {
  return s ? std::optional<std::string>(std::in_place, *s) : std::nullopt;
}

// Two absent symbols match, but an absent one differs from an empty text.
bool same_symbol(const std::optional<std::string>& a, std::optional<std::string_view> b) {
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

enum class Settled { None, Uniform, PerRow };

// How the runs name their symbol; `common` receives the shared text of Uniform.
Settled settle(std::span<const SymbolRun> runs, std::optional<std::string_view>& common) {
  bool symbol_less = false;
  for (const SymbolRun& run : runs) {
    const SymbolColumn& s = *run.from;
    if (std::holds_alternative<SymbolColumn::PerRow>(s.v)) return Settled::PerRow;
    const auto* u = std::get_if<SymbolColumn::Uniform>(&s.v);
    if (!u || !u->symbol) {
      // A mix of named and unnamed runs needs a list in either order: "A" then none stops here,
      // none then "A" at the test below.
      if (common) return Settled::PerRow;
      symbol_less = true;
      continue;
    }
    if (symbol_less || (common && *common != *u->symbol)) return Settled::PerRow;
    common = *u->symbol;
  }
  return common ? Settled::Uniform : Settled::None;
}

}  // namespace

void record_chunk_symbols(SymbolColumn& symbols, std::size_t held, const DataTable& chunk,
                          std::size_t root_column) {
  const std::size_t n = chunk.row_count();
  // Row 0 is read next, and an empty chunk must not turn NotRecorded into Uniform.
  if (n == 0) return;
  const auto s0 = row_symbol(chunk, 0, root_column);
  bool uniform = true;
  for (std::size_t r = 1; r < n && uniform; ++r) uniform = row_symbol(chunk, r, root_column) == s0;

  // The per-row list: `held` entries of `before`, then each row of the chunk.
  const auto per_row = [&](const std::optional<std::string>& before) {
    SymbolColumn::PerRow list;
    list.symbols.reserve(held + n);
    list.symbols.assign(held, before);
    for (std::size_t r = 0; r < n; ++r) {
      list.symbols.push_back(owned(row_symbol(chunk, r, root_column)));
    }
    return list;
  };

  if (std::holds_alternative<SymbolColumn::NotRecorded>(symbols.v)) {
    // Uniform would also speak for the held rows, which have no recorded symbol. With 3 held and a
    // chunk of two "A" rows, the list is three absent entries, then A, A.
    if (uniform && held == 0) {
      symbols.v = SymbolColumn::Uniform{owned(s0)};
    } else {
      symbols.v = per_row(std::nullopt);
    }
  } else if (auto* u = std::get_if<SymbolColumn::Uniform>(&symbols.v)) {
    if (uniform && same_symbol(u->symbol, s0)) return;
    // Uniform keeps no row count, so `held` must be exact here: "A" for 2 held rows and a chunk B,
    // A become A, A, B, A.
    auto before = std::move(u->symbol);
    symbols.v = per_row(before);
  } else {
    auto& list = std::get<SymbolColumn::PerRow>(symbols.v).symbols;
    list.reserve(list.size() + n);
    for (std::size_t r = 0; r < n; ++r) list.push_back(owned(row_symbol(chunk, r, root_column)));
  }
}

SymbolColumn list_symbols(std::span<const SymbolRun> runs, std::size_t rows) {
  if (rows == 0) return {SymbolColumn::Uniform{std::string{}}};
  std::optional<std::string_view> common;
  switch (settle(runs, common)) {
    case Settled::None:
      return {};
    case Settled::Uniform:
      return {SymbolColumn::Uniform{std::string(*common)}};
    case Settled::PerRow:
      break;
  }
  // One text per row, run by run: a Uniform run's text, a PerRow run's own entry, else empty.
  SymbolColumn::PerRow out;
  out.symbols.reserve(rows);
  for (const SymbolRun& run : runs) {
    const SymbolColumn& s = *run.from;
    if (const auto* u = std::get_if<SymbolColumn::Uniform>(&s.v)) {
      out.symbols.insert(out.symbols.end(), run.count, u->symbol.value_or(std::string{}));
    } else if (const auto* p = std::get_if<SymbolColumn::PerRow>(&s.v)) {
      for (std::size_t i = run.first; i < run.first + run.count; ++i) {
        // An entry that is absent or past the end of the record gives the empty text, so the run
        // still adds `count` rows.
        const bool known = i < p->symbols.size() && p->symbols[i];
        out.symbols.emplace_back(known ? *p->symbols[i] : std::string{});
      }
    } else {
      out.symbols.insert(out.symbols.end(), run.count, std::string{});
    }
  }
  return {std::move(out)};
}

SymbolColumn common_root_symbol(const DataTable& table) {
  const auto column = find_column(table.headers(), "root");
  if (!column) return {};
  SymbolColumn recorded;
  record_chunk_symbols(recorded, 0, table, *column);
  const std::size_t n = table.row_count();
  const SymbolRun all{&recorded, 0, n};
  // The result owns its texts, so it may outlive `recorded`.
  return list_symbols(n == 0 ? std::span<const SymbolRun>{} : std::span(&all, 1), n);
}

}  // namespace velqor::decode
