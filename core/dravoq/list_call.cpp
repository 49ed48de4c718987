#include "core/dravoq/list_call.hpp"

#include "core/dravoq/attempt_loop.hpp"
#include "core/dravoq/deadline.hpp"
#include "core/dravoq/decode/headers.hpp"
#include "core/dravoq/request_attempt.hpp"
#include "core/dravoq/stream/collect.hpp"
#include "core/observability/log.hpp"
#include "core/observability/metrics.hpp"

namespace velqor::dravoq {
namespace {

double elapsed_ms(MonoClock::time_point start) {
  return std::chrono::duration<double, std::milli>(MonoClock::now() - start).count();
}

asio::awaitable<Result<std::vector<std::string>>> list_call_body(const DravoqClient& client,
                                                                 endpoints::RequestBuilder request,
                                                                 std::vector<const void*> held) {
  const endpoints::EndpointSpec& endpoint = request.endpoint();
  auto prepared = endpoints::prepare(request);
  if (!prepared) co_return std::unexpected(std::move(prepared).error());

  const std::string name(endpoint.name);
  VELQOR_LOG(obs::Level::Debug, "velqor::dravoq::endpoints", "gRPC request", {"endpoint", name});
  metrics::counter_add("velqor.grpc.requests", 1, {{"endpoint", name}});
  const auto start = MonoClock::now();

  auto permit = co_await client.acquire_request_permit(held);
  if (!permit) co_return std::unexpected(std::move(permit).error());
  auto table = co_await run_attempts<decode::DataTable>(
      client.session(), client.config().retry, endpoint.name,
      [&](const auth::SessionToken& token) {
        return with_request_stream<decode::DataTable>(
            client, endpoint, prepared->params, token,
            [](grpc::DeadlineStream s) { return collect_response_stream(std::move(s)); });
      });
  permit->release();
  if (!table) co_return std::unexpected(std::move(table).error());
  metrics::histogram_record("velqor.grpc.latency_ms", elapsed_ms(start), {{"endpoint", name}});

  std::vector<std::string> texts;
  for (auto& t : decode::extract_text_column(*table, endpoint.text_column)) {
    if (t) texts.push_back(std::move(*t));
  }
  co_return texts;
}

}  // namespace

asio::awaitable<Result<std::vector<std::string>>> list_call(const DravoqClient& client,
                                                            endpoints::RequestBuilder request,
                                                            std::vector<const void*> held) {
  const auto timeout =
      resolve_request_timeout(request.timeout(), client.config().market_data.request_timeout_secs);
  co_return co_await run_with_deadline<std::vector<std::string>>(
      timeout, list_call_body(client, std::move(request), std::move(held)));
}

}  // namespace velqor::dravoq
