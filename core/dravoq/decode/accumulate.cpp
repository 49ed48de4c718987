#include "core/dravoq/decode/accumulate.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "core/dravoq/decode/transport.hpp"

namespace velqor::decode {
namespace {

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

template <class R>
Status RowAccumulator<R>::take_rows(DataTable chunk) {
  const std::size_t n = chunk.row_count();
  const std::size_t first_row = std::exchange(rows_taken_, rows_taken_ + n);
  if (failure_) {
    failure_->add(first_row, std::move(chunk));
    return {};
  }
  auto rows = extract<R>(chunk);
  if (!rows) {
    if (scope_ == StreamScope::Band) {
      return std::unexpected(to_error(std::move(rows.error())));
    }
    // The error the joined table would give is found once the stream has ended; its rows are
    // no longer needed.
    failure_.emplace(first_row, std::move(chunk), std::move(rows.error()));
    rows_ = {};
    symbols_ = {};
    return {};
  }
  if (root_column_ && n > 0) record_chunk_symbols(symbols_, rows_.size(), chunk, *root_column_);
  append_rows(rows_, std::move(*rows));
  return {};
}

template <class R>
Status accumulate_chunk(RowAccumulator<R>& acc, DataTable chunk) {
  auto admitted = acc.headers_.admit(chunk.headers(), acc.chunk_count_);
  if (!admitted) {
    acc.drift_ = std::get<ExtractError::ChunkHeaderDrift>(admitted.error().v);
    return std::unexpected(to_error(std::move(admitted.error())));
  }
  if (*admitted) {
    acc.root_column_ = find_column(chunk.headers(), "root");
  } else if (acc.headers_.empty()) {
    if (acc.scope_ == StreamScope::Response) {
      acc.waiting_.push_back(std::move(chunk));
      ++acc.chunk_count_;
      return {};
    }
  } else if (chunk.headers().empty()) {
    // Rows of a chunk without headers are read under the reference; the views live in the
    // accumulator, which outlives the chunk.
    for (const std::string& h : acc.headers_.names()) chunk.add_header(h);
  }
  ++acc.chunk_count_;

  if (!acc.waiting_.empty()) {
    // The first headers arrived: the chunks that waited for them come first, in arrival order.
    auto waiting = std::move(acc.waiting_);
    acc.waiting_.clear();
    for (DataTable& t : waiting) {
      for (const std::string& h : acc.headers_.names()) t.add_header(h);
      if (auto ok = acc.take_rows(std::move(t)); !ok) return ok;
    }
  }
  return acc.take_rows(std::move(chunk));
}

template <class R>
Status accumulate_response_view(RowAccumulator<R>& acc, const ResponseView& chunk,
                                std::uint64_t max_message_size) {
  // The view holds a decompression buffer of the pool until it is destroyed, at the end of this
  // chunk's reading.
  auto payload = detail::payload_view(chunk, max_message_size);
  if (!payload) return std::unexpected(std::move(payload).error());
  // The one-pass reader takes only what needs none of the table's own handling: a failed
  // response's tail, chunks waiting for headers, symbol recording, a chunk without headers or
  // with other headers (drift) all go the table way.
  if (!acc.failure_ && acc.waiting_.empty() && !acc.root_column_) {
    std::vector<std::string_view> headers;
    const std::size_t held = acc.rows_.size();
    if (extract_payload<R>(payload->bytes(), acc.rows_, &headers)) {
      const bool fits =
          !headers.empty() && (acc.headers_.empty() ? !find_column(headers, "root").has_value()
                                                    : acc.headers_.same_as(headers));
      if (fits) {
        if (acc.headers_.empty()) (void)acc.headers_.admit(headers, acc.chunk_count_);
        ++acc.chunk_count_;
        acc.rows_taken_ += acc.rows_.size() - held;
        return {};
      }
      acc.rows_.resize(held);
    }
  }
  auto table = detail::decode_viewed_payload(payload->bytes());
  if (!table) return std::unexpected(std::move(table).error());
  return accumulate_chunk(acc, std::move(*table));
}

template <class R>
Status accumulate_response_message(RowAccumulator<R>& acc, std::span<const std::uint8_t> message,
                                   std::uint64_t max_message_size) {
  // The view lives no longer than the message.
  auto chunk = decode_response_view(message);
  if (!chunk) return std::unexpected(std::move(chunk).error());
  return accumulate_response_view(acc, *chunk, max_message_size);
}

template <class R>
Result<BandTicks<R>> finish_response(RowAccumulator<R>&& acc) {
  if (acc.headers_.empty()) {
    DataTable all;
    for (DataTable& t : acc.waiting_) all.append_rows(std::move(t));
    auto rows = extract<R>(all);
    if (!rows) return std::unexpected(to_error(std::move(rows.error())));
    return BandTicks<R>{{}, std::move(*rows), {}};
  }
  if (!acc.failure_) return std::move(acc).finish();
  return std::unexpected(to_error(
      acc.failure_->template error<R>(header_views(acc.headers_.names()), acc.rows_taken_)));
}

#define VELQOR_INSTANTIATE(Kind, RowT, name, FIELDS, engine, row_bytes)                          \
  template Status accumulate_chunk<RowT>(RowAccumulator<RowT>&, DataTable);           \
  template Status accumulate_response_view<RowT>(RowAccumulator<RowT>&,              \
                                                 const ResponseView&, std::uint64_t); \
  template Status accumulate_response_message<RowT>(                                  \
      RowAccumulator<RowT>&, std::span<const std::uint8_t>, std::uint64_t);            \
  template Result<BandTicks<RowT>> finish_response<RowT>(RowAccumulator<RowT>&&);
VELQOR_TICK_KINDS(VELQOR_INSTANTIATE)
#undef VELQOR_INSTANTIATE

}  // namespace velqor::decode
