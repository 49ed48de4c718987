#include "core/client/core_client.hpp"

#include "core/dravoq/client.hpp"

namespace velqor::client {
namespace {

Error not_started() {
  return Error::Stream{StreamErrorKind::Disconnected, std::string(kStreamingNotStarted)};
}

}  // namespace

CoreClient::CoreClient(std::shared_ptr<dravoq::DravoqClient> historical)
    : historical_(std::move(historical)), tiers_(historical_->tiers()) {}

async::CallHandle<Result<std::string>> CoreClient::session_uuid() const {
  return session_uuid_call(historical_);
}

bool CoreClient::is_streaming() const { return false; }
bool CoreClient::is_authenticated() const { return false; }
std::uint64_t CoreClient::dropped_event_count() const { return 0; }
std::uint64_t CoreClient::panic_count() const { return 0; }
std::uint64_t CoreClient::ring_capacity() const { return 0; }
std::uint64_t CoreClient::ring_occupancy() const { return 0; }
std::optional<std::string> CoreClient::last_connected_addr() const { return std::nullopt; }
std::optional<std::uint64_t> CoreClient::millis_since_last_event() const { return std::nullopt; }
std::int64_t CoreClient::last_event_received_at_unix_nanos() const { return 0; }

Result<std::vector<FullStreamEntry>> CoreClient::active_full_subscriptions() const {
  return std::vector<FullStreamEntry>{};
}

Status CoreClient::subscribe(const types::Subscription&) { return std::unexpected(not_started()); }
Status CoreClient::unsubscribe(const types::Subscription&) {
  return std::unexpected(not_started());
}

void CoreClient::stop_streaming() {}
bool CoreClient::await_drain(std::chrono::milliseconds) const { return true; }
bool CoreClient::is_delivery_thread() const { return false; }

}  // namespace velqor::client
