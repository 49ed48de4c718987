#include "core/dravoq/stream/accumulate.hpp"

#include <algorithm>
#include <iterator>

#include "core/dravoq/decode/extract.hpp"

namespace velqor::stream {
namespace {

// The symbol of a row: its text cell at the column; none for a short row or any other cell.
std::optional<std::string_view> row_symbol(const decode::DataTable& table, std::size_t row,
                                           std::size_t column) {
  const decode::Row r = table.row(row);
  if (column >= r.size() || r[column].kind != decode::CellKind::Text) return std::nullopt;
  return r[column].text();
}

std::optional<std::string> owned(std::optional<std::string_view> s) {
  return s ? std::optional<std::string>(std::in_place, *s) : std::nullopt;
}

bool same_symbol(const std::optional<std::string>& a, std::optional<std::string_view> b) {
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

// Moves a chunk's rows behind the held ones with one bulk append; growth stays geometric so a
// stream of small chunks does not copy the rows held on every chunk.
template <class R>
void append_rows(decode::TickVec<R>& rows, decode::TickVec<R>&& more) {
  if (more.empty()) return;
  if (rows.empty() && rows.capacity() < more.size()) {
    rows = std::move(more);
    return;
  }
  const std::size_t need = rows.size() + more.size();
  if (need > rows.capacity()) rows.reserve(std::max(need, 2 * rows.capacity()));
  rows.insert(rows.end(), std::make_move_iterator(more.begin()),
              std::make_move_iterator(more.end()));
}

}  // namespace

namespace detail {

std::vector<std::string_view> header_views(const std::vector<std::string>& headers) {
  return {headers.begin(), headers.end()};
}

Error header_drift(std::uint64_t index, decode::HeaderList reference, decode::HeaderList other) {
  return Error::from_extract(decode::ExtractError{decode::ExtractError::ChunkHeaderDrift{
      index, decode::join_headers(reference), decode::join_headers(other)}});
}

bool same_headers(const std::vector<std::string>& reference, decode::HeaderList other) {
  return std::equal(reference.begin(), reference.end(), other.begin(), other.end(),
                    [](const std::string& a, std::string_view b) { return a == b; });
}

}  // namespace detail

void record_chunk_symbols(SymbolColumn& symbols, std::size_t held, const decode::DataTable& chunk,
                          std::size_t root_column) {
  const std::size_t n = chunk.row_count();
  if (n == 0) return;
  const auto s0 = row_symbol(chunk, 0, root_column);
  bool uniform = true;
  for (std::size_t r = 1; r < n && uniform; ++r) uniform = row_symbol(chunk, r, root_column) == s0;

  // The per-row list: `held` entries of `before`, then each row of the chunk.
  const auto per_row = [&](const std::optional<std::string>& before) {
    SymbolColumn::PerRow list;
    list.symbols.reserve(held + n);
    list.symbols.assign(held, before);
    for (std::size_t r = 0; r < n; ++r)
      list.symbols.push_back(owned(row_symbol(chunk, r, root_column)));
    return list;
  };

  if (std::holds_alternative<SymbolColumn::NotRecorded>(symbols.v)) {
    if (uniform && held == 0) {
      symbols.v = SymbolColumn::Uniform{owned(s0)};
    } else {
      symbols.v = per_row(std::nullopt);
    }
  } else if (auto* u = std::get_if<SymbolColumn::Uniform>(&symbols.v)) {
    if (uniform && same_symbol(u->symbol, s0)) return;
    auto before = std::move(u->symbol);
    symbols.v = per_row(before);
  } else {
    auto& list = std::get<SymbolColumn::PerRow>(symbols.v).symbols;
    list.reserve(list.size() + n);
    for (std::size_t r = 0; r < n; ++r) list.push_back(owned(row_symbol(chunk, r, root_column)));
  }
}

template <class R>
Status accumulate_chunk(RowAccumulator<R>& acc, decode::DataTable chunk) {
  const decode::HeaderList chunk_headers = chunk.headers();
  if (acc.headers_.empty()) {
    if (!chunk_headers.empty()) {
      acc.headers_.assign(chunk_headers.begin(), chunk_headers.end());
      acc.root_column_ = decode::find_column(chunk_headers, "root");
    }
  } else if (chunk_headers.empty()) {
    // Rows of a chunk without headers are read under the reference; the views live in the
    // accumulator, which outlives the chunk.
    for (const std::string& h : acc.headers_) chunk.add_header(h);
  } else if (!detail::same_headers(acc.headers_, chunk_headers)) {
    return std::unexpected(
        detail::header_drift(acc.chunk_count_, detail::header_views(acc.headers_), chunk_headers));
  }
  ++acc.chunk_count_;

  auto rows = decode::extract<R>(chunk);
  if (!rows) return std::unexpected(Error::from_extract(std::move(rows.error())));
  if (acc.root_column_ && chunk.row_count() > 0) {
    record_chunk_symbols(acc.symbols_, acc.rows_.size(), chunk, *acc.root_column_);
  }
  append_rows(acc.rows_, std::move(*rows));
  return {};
}

#define VELQOR_INSTANTIATE(Kind, RowT, name, FIELDS, engine) \
  template Status accumulate_chunk<decode::RowT>(RowAccumulator<decode::RowT>&, decode::DataTable);
VELQOR_TICK_KINDS(VELQOR_INSTANTIATE)
#undef VELQOR_INSTANTIATE

}  // namespace velqor::stream
