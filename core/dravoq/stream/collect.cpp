#include "core/dravoq/stream/collect.hpp"

#include "core/dravoq/decode/reference_headers.hpp"
#include "core/dravoq/decode/transport.hpp"

namespace velqor::dravoq {

asio::awaitable<Result<std::optional<grpc::Message>>> next_response_message(
    grpc::DeadlineStream& stream, AttemptTally* tally) {
  auto item = co_await stream.next();
  if (!item) co_return std::unexpected(grpc::to_error(std::move(item).error()));
  if (*item && tally != nullptr) tally->bytes((*item)->size());
  co_return std::move(*item);
}

asio::awaitable<Result<std::optional<decode::DataTable>>> next_chunk_table(
    grpc::DeadlineStream& stream) {
  auto message = co_await next_response_message(stream);
  if (!message) co_return std::unexpected(std::move(message).error());
  if (!*message) co_return std::optional<decode::DataTable>{};
  // Read in place, as the row readers read: the table takes the one copy of the payload.
  auto chunk = decode::decode_response_view(**message);
  if (!chunk) co_return std::unexpected(std::move(chunk).error());
  auto payload = decode::detail::payload_view(*chunk, stream.max_message_size());
  if (!payload) co_return std::unexpected(std::move(payload).error());
  auto table = decode::detail::decode_viewed_payload(payload->bytes());
  if (!table) co_return std::unexpected(std::move(table).error());
  co_return std::optional<decode::DataTable>(std::move(*table));
}

asio::awaitable<Result<decode::DataTable>> collect_response_stream(grpc::DeadlineStream stream) {
  decode::DataTable collected;
  decode::ReferenceHeaders reference;
  for (std::uint64_t k = 0;; ++k) {
    auto next = co_await next_chunk_table(stream);
    if (!next) co_return std::unexpected(std::move(next).error());
    if (!*next) co_return collected;
    decode::DataTable& t = **next;
    auto admitted = reference.admit(t.headers(), k);
    if (!admitted) co_return std::unexpected(decode::to_error(std::move(admitted).error()));
    if (*admitted) {
      // The first table with headers becomes the collection itself; rows gathered before it
      // (from header-less chunks) move behind its own rows' position in arrival order.
      decode::DataTable earlier = std::move(collected);
      collected = decode::DataTable();
      for (auto h : t.headers()) collected.add_header(h);
      collected.append_rows(std::move(earlier));
    }
    collected.append_rows(std::move(t));
  }
}

}  // namespace velqor::dravoq
