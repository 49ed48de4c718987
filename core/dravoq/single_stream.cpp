#include "core/dravoq/single_stream.hpp"

#include "core/dravoq/attempt_loop.hpp"
#include "core/dravoq/request_attempt.hpp"
#include "core/dravoq/stream/collect.hpp"
#include "core/observability/log.hpp"
#include "core/observability/metrics.hpp"

namespace velqor::dravoq {

MonoClock::time_point begin_request(const endpoints::EndpointSpec& endpoint) {
  VELQOR_LOG(obs::Level::Debug, "velqor::dravoq::endpoints", "gRPC request",
             {"endpoint", endpoint.name});
  metrics::counter_add("velqor.grpc.requests", 1, {{"endpoint", std::string(endpoint.name)}});
  return MonoClock::now();
}

void record_latency(const endpoints::EndpointSpec& endpoint, MonoClock::time_point start) {
  metrics::histogram_record(
      "velqor.grpc.latency_ms",
      std::chrono::duration<double, std::milli>(MonoClock::now() - start).count(),
      {{"endpoint", std::string(endpoint.name)}});
}

asio::awaitable<Result<decode::DataTable>> fetch_single_stream(
    const DravoqClient& client, const endpoints::EndpointSpec& endpoint,
    const proto::ParamMessage& params, std::span<const void* const> held,
    MonoClock::time_point start) {
  auto permit = co_await client.acquire_request_permit(held);
  if (!permit) co_return std::unexpected(std::move(permit).error());
  auto table = co_await run_attempts<decode::DataTable>(
      client.session(), client.config().retry, endpoint.name, [&](const auth::SessionToken& token) {
        return with_request_stream<decode::DataTable>(
            client, endpoint, params, token,
            [](grpc::DeadlineStream s) { return collect_response_stream(std::move(s)); });
      });
  permit->release();
  if (table) record_latency(endpoint, start);
  co_return table;
}

}  // namespace velqor::dravoq
