#include "core/dravoq/stream/accumulate.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "core/dravoq/decode/extract.hpp"
#include "core/dravoq/decode/transport.hpp"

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
template <class Rows>
void append_rows(Rows& rows, Rows&& more) {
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
Status RowAccumulator<R>::take_rows(decode::DataTable chunk) {
  const std::size_t n = chunk.row_count();
  const std::size_t first_row = std::exchange(rows_taken_, rows_taken_ + n);
  if (failure_) {
    if (first_row < failure_->keep_until) failure_->tables.push_back(std::move(chunk));
    return {};
  }
  auto rows = decode::extract<R>(chunk);
  if (!rows) {
    if (scope_ == StreamScope::Band) {
      return std::unexpected(Error::from_extract(std::move(rows.error())));
    }
    // The error the joined table would give is found once the stream has ended; its rows are
    // no longer needed.
    constexpr std::size_t kBlock = decode::FILL_BLOCK_ROWS;
    failure_.emplace(Failure{first_row, (first_row + n + kBlock - 1) / kBlock * kBlock, {},
                             std::move(rows.error())});
    failure_->tables.push_back(std::move(chunk));
    rows_ = {};
    symbols_ = {};
    return {};
  }
  if (root_column_ && n > 0) record_chunk_symbols(symbols_, rows_.size(), chunk, *root_column_);
  append_rows(rows_, std::move(*rows));
  return {};
}

template <class R>
Status accumulate_chunk(RowAccumulator<R>& acc, decode::DataTable chunk) {
  const decode::HeaderList chunk_headers = chunk.headers();
  const std::uint64_t index = acc.chunk_count_;
  if (acc.headers_.empty()) {
    if (!chunk_headers.empty()) {
      acc.headers_.assign(chunk_headers.begin(), chunk_headers.end());
      acc.root_column_ = decode::find_column(chunk_headers, "root");
    } else if (acc.scope_ == StreamScope::Response) {
      acc.waiting_.push_back(std::move(chunk));
      ++acc.chunk_count_;
      return {};
    }
  } else if (chunk_headers.empty()) {
    // Rows of a chunk without headers are read under the reference; the views live in the
    // accumulator, which outlives the chunk.
    for (const std::string& h : acc.headers_) chunk.add_header(h);
  } else if (!detail::same_headers(acc.headers_, chunk_headers)) {
    return std::unexpected(
        detail::header_drift(index, detail::header_views(acc.headers_), chunk_headers));
  }
  ++acc.chunk_count_;

  if (!acc.waiting_.empty()) {
    // The first headers arrived: the chunks that waited for them come first, in arrival order.
    auto waiting = std::move(acc.waiting_);
    acc.waiting_.clear();
    for (decode::DataTable& t : waiting) {
      for (const std::string& h : acc.headers_) t.add_header(h);
      if (auto ok = acc.take_rows(std::move(t)); !ok) return ok;
    }
  }
  return acc.take_rows(std::move(chunk));
}

template <class R>
Status accumulate_response_data(RowAccumulator<R>& acc, decode::ResponseData chunk,
                                std::uint64_t max_message_size) {
  auto payload = decode::payload_view(chunk, max_message_size);
  if (!payload) return std::unexpected(std::move(payload).error());
  // The one-pass reader takes only what needs none of the table's own handling: a failed
  // response's tail, chunks waiting for headers, symbol recording, a chunk without headers or
  // with other headers (drift) all go the table way.
  if (!acc.failure_ && acc.waiting_.empty() && !acc.root_column_) {
    std::vector<std::string_view> headers;
    auto rows = decode::extract_payload<R>(*payload, &headers);
    const bool fits =
        rows && !headers.empty() &&
        (acc.headers_.empty() ? !decode::find_column(headers, "root").has_value()
                              : detail::same_headers(acc.headers_, headers));
    if (fits) {
      if (acc.headers_.empty()) acc.headers_.assign(headers.begin(), headers.end());
      ++acc.chunk_count_;
      acc.rows_taken_ += rows->size();
      append_rows(acc.rows_, std::move(*rows));
      return {};
    }
  }
  auto table = decode::decode_viewed_payload(std::move(chunk), *payload);
  if (!table) return std::unexpected(std::move(table).error());
  return accumulate_chunk(acc, std::move(*table));
}

namespace {

// Rows [begin, end) of the tables taken in order, as one table under `headers`. The cells still
// point into the tables, which must outlive it.
decode::DataTable rows_of(const std::vector<decode::DataTable>& tables, std::size_t begin,
                          std::size_t end, const std::vector<std::string>& headers) {
  decode::DataTable out;
  for (const std::string& h : headers) out.add_header(h);
  std::size_t at = 0;
  for (const decode::DataTable& t : tables) {
    const std::size_t n = t.row_count();
    for (std::size_t r = std::max(begin, at); r < std::min(end, at + n); ++r) {
      out.begin_row();
      for (const decode::Cell& c : t.row(r - at)) out.push_cell(c);
      out.end_row();
    }
    at += n;
  }
  return out;
}

// An error of a part of the joined table, as the whole table would report it: its row counted
// from the response's first row, its row count the response's.
decode::ExtractError as_whole(decode::ExtractError e, std::size_t first_row,
                              std::size_t total_rows) {
  if (auto* m = std::get_if<decode::ExtractError::ColumnTypeMismatch>(&e.v)) m->row += first_row;
  if (auto* m = std::get_if<decode::ExtractError::MissingRequiredHeader>(&e.v)) {
    m->rows = total_rows;
  }
  return e;
}

}  // namespace

template <class R>
Result<BandTicks<R>> finish_response(RowAccumulator<R>&& acc) {
  if (acc.headers_.empty()) {
    decode::DataTable all;
    for (decode::DataTable& t : acc.waiting_) all.append_rows(std::move(t));
    auto rows = decode::extract<R>(all);
    if (!rows) return std::unexpected(Error::from_extract(std::move(rows.error())));
    return BandTicks<R>{{}, std::move(*rows), {}};
  }
  if (!acc.failure_) return std::move(acc).finish();

  // Cells are checked one by one, so every row before the failing chunk is sound, and the joined
  // table would fail in the first fill block that holds a bad cell. Fill blocks count from the
  // response's first row: the kept rows are read as the rest of the failing chunk's first block,
  // then whole blocks.
  const auto& f = *acc.failure_;
  std::size_t kept = 0;
  for (const auto& t : f.tables) kept += t.row_count();
  constexpr std::size_t kBlock = decode::FILL_BLOCK_ROWS;
  const std::size_t head = std::min((kBlock - f.first_row % kBlock) % kBlock, kept);
  for (const auto& [begin, end] : {std::pair{std::size_t{0}, head}, std::pair{head, kept}}) {
    auto rows = decode::extract<R>(rows_of(f.tables, begin, end, acc.headers_));
    if (!rows) {
      return std::unexpected(Error::from_extract(
          as_whole(std::move(rows.error()), f.first_row + begin, acc.rows_taken_)));
    }
  }
  // Not reached: the failing chunk is among the kept rows.
  return std::unexpected(Error::from_extract(f.error));
}

#define VELQOR_INSTANTIATE(Kind, RowT, name, FIELDS, engine, row_bytes)                           \
  template Status accumulate_chunk<decode::RowT>(RowAccumulator<decode::RowT>&, decode::DataTable); \
  template Status accumulate_response_data<decode::RowT>(RowAccumulator<decode::RowT>&,            \
                                                         decode::ResponseData, std::uint64_t);   \
  template Result<BandTicks<decode::RowT>> finish_response<decode::RowT>(                          \
      RowAccumulator<decode::RowT>&&);
VELQOR_TICK_KINDS(VELQOR_INSTANTIATE)
#undef VELQOR_INSTANTIATE

}  // namespace velqor::stream
