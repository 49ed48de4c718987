// One attempt of a historical request: the request body with the attempt's session token, the
// least-loaded channel, the server stream. Includes asio: only for .cpp files.
#pragma once

#include <asio/awaitable.hpp>

#include "core/auth/session.hpp"
#include "core/dravoq/client.hpp"
#include "core/dravoq/endpoints/request_builder.hpp"
#include "core/grpc/channel.hpp"

namespace velqor::dravoq {

// Opens the endpoint's server stream on the least-loaded channel and hands it to
// `consume(DeadlineStream) -> awaitable<Result<T>>`; the channel lease is held until `consume`
// is done.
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
  auto stream = co_await grpc::stream_call(lease.channel(), endpoint.path(), body);
  if (!stream) co_return std::unexpected(grpc::to_error(std::move(stream).error()));
  co_return co_await consume(std::move(*stream));
}

}  // namespace velqor::dravoq
