// One attempt of a historical request: the request body with the attempt's session token, the
// least-loaded channel, the server stream. Includes asio: only for .cpp files.
#pragma once

#include <asio/awaitable.hpp>

#include "core/async/run_on.hpp"
#include "core/auth/session.hpp"
#include "core/dravoq/client.hpp"
#include "core/dravoq/endpoints/request_builder.hpp"
#include "core/grpc/channel.hpp"

namespace velqor::dravoq {

namespace detail {

// The stream's body on its connection's worker: the call, its reads and whatever `consume` does
// with each message (a chunk's decode) run where the socket's events are taken.
template <class T, class Consume>
asio::awaitable<Result<T>> read_on_connection(const grpc::PooledChannel& channel,
                                              std::string_view path,
                                              std::span<const std::uint8_t> body,
                                              Consume& consume) {
  auto stream = co_await grpc::stream_call(channel, path, body);
  if (!stream) co_return std::unexpected(grpc::to_error(std::move(stream).error()));
  co_return co_await consume(std::move(*stream));
}

}  // namespace detail

// Opens the endpoint's server stream on the least-loaded channel and hands it to
// `consume(DeadlineStream) -> awaitable<Result<T>>`, both on the worker that the channel's
// connection lives on (the caller awaits them there: async::run_on); the channel lease is held
// until `consume` is done.
template <class T, class Consume>
asio::awaitable<Result<T>> with_request_stream(const DravoqClient& client,
                                               const endpoints::EndpointSpec& endpoint,
                                               const proto::ParamMessage& params,
                                               const auth::SessionToken& token, Consume consume) {
  const auto body = endpoints::encode_request_message(
      endpoints::build_query_info(token.session_id, client.client_type(),
                                  endpoints::default_query_parameters()),
      params);
  grpc::ChannelLease lease = client.pool().pick();
  // Built apart from the co_await: GCC 12 may destroy a temporary argument of a coroutine call
  // inside a co_await expression twice.
  auto there = detail::read_on_connection<T>(lease.channel(), endpoint.path(), body, consume);
  co_return co_await async::run_on(lease.channel().channel->home(), std::move(there));
}

}  // namespace velqor::dravoq
