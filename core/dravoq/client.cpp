/*
 * Logs in, opens a pool of channels sized by the login's subscription tiers, and hands back a
 * client whose calls are limited by a semaphore. Connecting runs in a fixed order, because the
 * pool size depends on the login answer: validate the settings, authenticate, size and connect the
 * pool, then build the session and the client. The first step that fails ends the connect with its
 * error. Afterwards the pool and the semaphore hold the same count, and calls draw their permits
 * from that semaphore.
 */
#include "core/dravoq/client.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/auth/account.hpp"
#include "core/auth/kaevel_login.hpp"
#include "core/config/validate.hpp"
#include "core/grpc/channel.hpp"
#include "core/observability/log.hpp"

namespace velqor::dravoq {
namespace {
constexpr std::string_view kTarget = "velqor::dravoq::client";

// Raises 0 to one second and leaves larger values alone, so a keepalive setting of 0 gives a one
// second timer, not a zero duration.
std::chrono::nanoseconds at_least_one_second(std::uint64_t secs) {
  return std::chrono::seconds(std::max<std::uint64_t>(secs, 1));
}
}  // namespace

// The semaphore is sized from the member pool_, since the parameter has already been moved from by
// then. This relies on pool_ being declared before semaphore_ in the class, and pool must not be
// null.
DravoqClient::DravoqClient(config::Config config, std::shared_ptr<auth::Session> session,
                           std::shared_ptr<grpc::ChannelPool> pool, Tiers tiers,
                           std::shared_ptr<const auth::Credentials> credentials,
                           std::string account)
    : config_(std::move(config)),
      credentials_(std::move(credentials)),
      session_(std::move(session)),
      pool_(std::move(pool)),
      semaphore_(std::make_shared<async::AsyncSemaphore>(pool_->size())),
      tiers_(tiers),
      account_(std::move(account)) {}

// Only logs: a set port neither fails the connect nor changes the settings.
void warn_metrics_port_without_exporter(const config::Config& config) {
  if (!config.metrics_port) return;
  VELQOR_LOG(obs::Level::Warn, "velqor::observability",
             "metrics_port is set but the metrics exporter is not part of this build; no exporter "
             "is started",
             {"port", *config.metrics_port});
}

DravoqClient::Tiers tiers_of(const auth::AuthResponse& login) {
  DravoqClient::Tiers t{};
  if (!login.user) return t;
  const auto& u = *login.user;
  // The order here must match the order documented for Tiers, because the loop copies by index.
  const std::optional<std::int32_t> raw[4] = {u.stock_subscription, u.options_subscription,
                                              u.indices_subscription, u.interest_rate_subscription};
  for (std::size_t i = 0; i < 4; ++i) {
    // A missing or out-of-range tier stays empty instead of being clamped: raw values 2, 7, none,
    // 0 become 2, empty, empty, 0.
    if (raw[i] && *raw[i] >= 0 && *raw[i] < 4) t[i] = static_cast<std::uint8_t>(*raw[i]);
  }
  return t;
}

std::size_t resolve_pool_size(const config::Config& config, const auth::AuthResponse& login) {
  // An explicit setting wins over whatever the login reports, and no upper limit is applied here.
  if (config.market_data.max_concurrent_requests) {
    return std::max<std::size_t>(*config.market_data.max_concurrent_requests, 1);
  }
  if (!login.user) return 4;
  // Starts at -1 because 0 is a valid tier; a negative value after the loop means that no tier was
  // recognized.
  int highest = -1;
  for (const auto& t : tiers_of(login)) {
    if (t) highest = std::max<int>(highest, *t);
  }
  if (highest < 0) {
    VELQOR_LOG(obs::Level::Warn, "velqor::auth::kaevel",
               fmt::format("Kaevel auth reported no recognized subscription tier; defaulting to "
                           "{}=1 concurrent request",
                           auth::kTierPlans[0]));
    return 1;
  }
  // tiers_of lets through only 0 to 3, so the shift yields 1, 2, 4 or 8. Tiers 2, empty, empty, 0
  // give a highest of 2 and thus 4 channels.
  return std::size_t{1} << highest;
}

grpc::ChannelSettings channel_settings(const config::Config& config) {
  const auto& md = config.market_data;
  grpc::ChannelSettings s;
  s.host = md.host;
  s.port = md.port;
  s.tls = md.tls;
  // Unlike the two keepalive values below, the connect timeout is passed on without a minimum.
  s.connect_timeout = std::chrono::seconds(md.connect_timeout_secs);
  s.max_message_size = md.max_message_size;
  s.keepalive_interval = at_least_one_second(md.keepalive_interval_secs);
  s.keepalive_timeout = at_least_one_second(md.keepalive_timeout_secs);
  s.stream_window_kib = md.stream_window_size_kb;
  s.connection_window_kib = md.connection_window_size_kb;
  return s;
}

asio::awaitable<Result<std::shared_ptr<DravoqClient>>> DravoqClient::connect(
    auth::Credentials credentials, config::Config config, ConnectOptions options) {
  // Runs before any network step, so rejected settings return without a login attempt. From here
  // on only the validated cfg is used.
  auto validated = config::validate(std::move(config));
  if (!validated) co_return std::unexpected(std::move(validated).error());
  config::Config cfg = std::move(*validated);
  warn_metrics_port_without_exporter(cfg);

  VELQOR_LOG(obs::Level::Info, kTarget, "authenticating with Kaevel API");
  VELQOR_LOG(obs::Level::Trace, kTarget, "Kaevel auth URL", {"kaevel_url", cfg.auth.kaevel_url});
  auto login = co_await auth::kaevel::authenticate(cfg.auth.kaevel_url, cfg.auth.console_key,
                                                   credentials, cfg.is_staging(), options.login);
  if (!login) co_return std::unexpected(std::move(login).error());
  {
    // Logs the tier as the login sent it, before tiers_of drops values outside 0 to 3.
    std::string stock = "None";
    if (login->user && login->user->stock_subscription) {
      stock = fmt::format("Some({})", *login->user->stock_subscription);
    }
    VELQOR_LOG(obs::Level::Debug, kTarget, "session established (session_id redacted)",
               {"stock_tier", stock});
  }
  VELQOR_LOG(obs::Level::Debug, kTarget, "connecting to DRAVOQ", {"host", cfg.market_data.host},
             {"port", cfg.market_data.port}, {"tls", cfg.market_data.tls});

  const std::size_t pool_size = resolve_pool_size(cfg, *login);
  grpc::ChannelSettings settings = channel_settings(cfg);
  // The trust anchor comes from the connect options, not the config, so channel_settings cannot
  // fill it in.
  settings.test_trust_anchor_pem = options.test_trust_anchor_pem;
  auto pool = co_await grpc::connect_pool(settings, pool_size);
  if (!pool) co_return std::unexpected(std::move(pool).error());
  VELQOR_LOG(obs::Level::Info, kTarget,
             fmt::format("DRAVOQ channel pool connected ({} h2 connections)", pool_size),
             {"pool_size", pool_size});
  VELQOR_LOG(obs::Level::Debug, kTarget, "request semaphore initialized", {"pool_size", pool_size});

  // Only session_id is moved out of the login; its user data is still read below for the tiers and
  // the account. The credentials are copied here because account_name and the client need them
  // afterwards.
  auto session = auth::Session::create(
      auth::Session::Params{std::move(login->session_id), cfg.auth.kaevel_url, cfg.auth.console_key,
                            cfg.is_staging(), credentials},
      auth::kaevel_login(options.login));
  const Tiers tiers = tiers_of(*login);
  std::string account = auth::account_name(*login, credentials);
  // cfg and credentials are given away last, once everything derived from them has been computed.
  co_return std::make_shared<DravoqClient>(
      std::move(cfg), std::move(session), std::move(*pool), tiers,
      std::make_shared<const auth::Credentials>(std::move(credentials)), std::move(account));
}

bool DravoqClient::handler_holds_permit(HeldPermits held) const {
  return std::find(held.begin(), held.end(), semaphore_->identity()) != held.end();
}

// The coroutine reads semaphore_ through this, so the client must stay alive until the await
// finishes.
asio::awaitable<Result<DravoqClient::Permit>> DravoqClient::acquire_request_permit(
    HeldPermits held) const {
  // With one channel, a handler's nested call finds the only permit taken by its own stream and
  // fails at once; with four channels and no other calls, it gets one of the three left. Permits
  // held from a different client do not match, so such a call waits normally.
  if (handler_holds_permit(held)) {
    if (auto p = semaphore_->try_acquire()) co_return std::move(*p);
    co_return std::unexpected(Error(Error::HandlerReentrancy{}));
  }
  co_return co_await semaphore_->acquire();
}

}  // namespace velqor::dravoq
