// The connected historical client: the validated settings, the session, the pool of HTTP/2
// channels and the request semaphore with as many permits as channels. Includes asio (its
// operations are coroutines): include only from .cpp files.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/async/async_semaphore.hpp"
#include "core/async/runtime.hpp"
#include "core/auth/credentials.hpp"
#include "core/auth/kaevel.hpp"
#include "core/auth/session.hpp"
#include "core/config/config.hpp"
#include "core/dravoq/connect_options.hpp"
#include "core/error/error.hpp"
#include "core/grpc/pool.hpp"
#include "core/grpc/settings.hpp"

namespace velqor::dravoq {

class DravoqClient : public std::enable_shared_from_this<DravoqClient> {
 public:
  using Permit = async::AsyncSemaphore::Permit;
  // Subscription tiers 0..3 of stocks, options, indices and interest rates, in that order.
  using Tiers = std::array<std::optional<std::uint8_t>, 4>;

  static asio::awaitable<Result<std::shared_ptr<DravoqClient>>> connect(
      auth::Credentials credentials, config::Config config, ConnectOptions options = {});

  const config::Config& config() const { return config_; }
  // The credentials the client logged in with; the flat-file pulls log in with them again.
  // Null only for a client built without them (tests).
  const std::shared_ptr<const auth::Credentials>& credentials() const { return credentials_; }
  const std::string& client_type() const { return config_.auth.client_type; }
  auth::Session& session() const { return *session_; }
  const grpc::ChannelPool& pool() const { return *pool_; }
  async::AsyncSemaphore& semaphore() const { return *semaphore_; }
  const Tiers& tiers() const { return tiers_; }
  // The name of the account the login belongs to (auth::account_name); empty for a client built
  // without a login (tests).
  const std::string& account() const { return account_; }
  // The runtime whose threads serve this client's connections (runtime::generation() when it
  // was built); after a shutdown or in a forked child no thread serves them any more.
  std::uint64_t runtime_generation() const { return runtime_generation_; }

  // True when `held` names this client's semaphore: the caller runs inside one of this
  // client's handler steps.
  bool handler_holds_permit(HeldPermits held) const;
  // One permit of the request semaphore. Inside one of this client's handler steps it never
  // waits: no free permit there is HandlerReentrancy, since the stream holding the pool waits
  // for the handler.
  asio::awaitable<Result<Permit>> acquire_request_permit(HeldPermits held = {}) const;

  DravoqClient(config::Config config, std::shared_ptr<auth::Session> session,
               std::shared_ptr<grpc::ChannelPool> pool, Tiers tiers,
               std::shared_ptr<const auth::Credentials> credentials = nullptr,
               std::string account = {});

 private:
  config::Config config_;
  std::shared_ptr<const auth::Credentials> credentials_;
  std::shared_ptr<auth::Session> session_;
  std::shared_ptr<grpc::ChannelPool> pool_;
  std::shared_ptr<async::AsyncSemaphore> semaphore_;
  Tiers tiers_;
  std::string account_;
  std::uint64_t runtime_generation_ = runtime::generation();
};

// Pool size: max_concurrent_requests (0 raised to 1); else 4 without user data; else 1 << the
// highest tier below 4 (1 with a warning when there is none).
std::size_t resolve_pool_size(const config::Config& config, const auth::AuthResponse& login);
DravoqClient::Tiers tiers_of(const auth::AuthResponse& login);
// The channel settings every channel of the client uses.
grpc::ChannelSettings channel_settings(const config::Config& config);
// The warning when a metrics port is set although no exporter exists.
void warn_metrics_port_without_exporter(const config::Config& config);

}  // namespace velqor::dravoq
