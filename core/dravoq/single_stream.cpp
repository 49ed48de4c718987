#include "core/dravoq/single_stream.hpp"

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

}  // namespace velqor::dravoq
