#include "core/dravoq/client.hpp"

#include <gtest/gtest.h>

#include "tests/cpp/support/closed_port.hpp"
#include "tests/cpp/support/dravoq_fixture.hpp"
#include "tests/cpp/support/log_capture.hpp"

namespace velqor::dravoq {
namespace {

auth::AuthResponse reply(std::optional<auth::AuthUser> user) {
  return auth::AuthResponse{"0f4d8a52-3c1b-4e7a-9b6d-2a5e8c7f1d30", std::move(user), std::nullopt};
}

TEST(PoolSize, SettingThenTiersThenDefault) {
  struct Case {
    std::optional<std::uint32_t> max_concurrent;
    std::optional<auth::AuthUser> user;
    std::size_t want;
    bool warns;
  };
  auto user = [](std::optional<int> s, std::optional<int> o, std::optional<int> i,
                 std::optional<int> r) {
    return auth::AuthUser{std::nullopt, s, o, i, r};
  };
  const std::vector<Case> cases = {
      {0, std::nullopt, 1, false},
      {40, user(0, 0, 0, 0), 40, false},
      {std::nullopt, std::nullopt, 4, false},
      {std::nullopt, user(1, 3, std::nullopt, 0), 8, false},
      {std::nullopt, user(0, std::nullopt, std::nullopt, std::nullopt), 1, false},
      {std::nullopt, user(2, 4, 7, -1), 4, false},  // 4 and above count as absent
      {std::nullopt, user(std::nullopt, 9, std::nullopt, std::nullopt), 1, true},
      {std::nullopt, user(std::nullopt, std::nullopt, std::nullopt, std::nullopt), 1, true},
  };
  for (const auto& c : cases) {
    config::Config cfg = config::Config::production();
    cfg.market_data.max_concurrent_requests = c.max_concurrent;
    testing::LogCapture logs;
    EXPECT_EQ(resolve_pool_size(cfg, reply(c.user)), c.want);
    std::vector<std::pair<std::string, std::string>> warnings;
    for (auto& e : logs.events()) {
      if (e.level == obs::Level::Warn) warnings.emplace_back(e.target, e.message);
    }
    if (c.warns) {
      const std::pair<std::string, std::string> want = {
          "velqor::auth::kaevel",
          "Kaevel auth reported no recognized subscription tier; defaulting to Free=1 concurrent "
          "request"};
      EXPECT_EQ(warnings, std::vector{want});
    } else {
      EXPECT_TRUE(warnings.empty());
    }
  }
  const auto tiers = tiers_of(reply(user(2, 4, std::nullopt, 0)));
  EXPECT_EQ(tiers[0], 2);
  EXPECT_EQ(tiers[1], std::nullopt);
  EXPECT_EQ(tiers[2], std::nullopt);
  EXPECT_EQ(tiers[3], 0);
}

TEST(ChannelSettings, FollowTheMarketDataGroup) {
  config::Config cfg = config::Config::production();
  cfg.market_data.keepalive_interval_secs = 0;
  cfg.market_data.stream_window_size_kb = 5'000'000;
  const auto s = channel_settings(cfg);
  EXPECT_EQ(s.port, 443);
  EXPECT_TRUE(s.tls);
  EXPECT_EQ(s.keepalive_interval, std::chrono::seconds(1));  // zero is used as one second
  EXPECT_EQ(s.keepalive_timeout, std::chrono::seconds(10));
  EXPECT_EQ(s.stream_window_bytes(), 4'294'967'295u);
  EXPECT_EQ(s.max_message_size, 4'194'304u);
}

TEST(Connect, OpensThePoolAndSemaphoreAndNeverLogsTheSessionId) {
  testing::LogCapture logs;
  testing::DravoqFixture f(3, [](config::Config& c) { c.metrics_port = 9464; });
  EXPECT_EQ(f.client().pool().size(), 3u);
  EXPECT_EQ(f.client().semaphore().capacity(), 3u);
  EXPECT_EQ(logs.with_message("session established (session_id redacted)").size(), 1u);
  EXPECT_EQ(logs.with_message("DRAVOQ channel pool connected (3 h2 connections)").size(), 1u);
  const std::string all = logs.all_text();
  EXPECT_EQ(all.find("0f4d8a52-3c1b-4e7a-9b6d-2a5e8c7f1d30"), std::string::npos);
  std::size_t port_warnings = 0;
  for (auto& e : logs.events()) port_warnings += e.target == "velqor::observability";
  EXPECT_EQ(port_warnings, 1u);
}

TEST(Connect, FailuresComeBackUnchanged) {
  testing::FakeServer kaevel("testing.kaevel_fake");
  config::Config cfg = config::Config::production();
  cfg.auth.kaevel_url =
      "http://127.0.0.1:" + std::to_string(kaevel.port()) + "/identity/desk/auth_user";
  const testing::ClosedPort closed;
  cfg.market_data.host = "127.0.0.1";
  cfg.market_data.port = closed.port();
  cfg.market_data.tls = false;
  cfg.market_data.max_concurrent_requests = 1;
  auto creds = auth::Credentials::email_password("user@example.com", "pw");
  auto refused = runtime::block_on(DravoqClient::connect(creds, cfg));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().display().starts_with("transport error (tcp): channel 0: "))
      << refused.error().display();

  kaevel.command("reply 401");
  auto bad_login = runtime::block_on(DravoqClient::connect(creds, cfg));
  ASSERT_FALSE(bad_login.has_value());
  EXPECT_EQ(
      bad_login.error().display(),
      "Authentication error (InvalidCredentials): invalid credentials (server returned 401/404)");

  cfg.streaming.timeout_ms = 5;
  auto invalid = runtime::block_on(DravoqClient::connect(creds, cfg));
  ASSERT_FALSE(invalid.has_value());
  EXPECT_TRUE(invalid.error().is<Error::Config>());
}

TEST(Connect, AChannelThatNeverAnswersTimesOutWithItsOwnText) {
  testing::FakeServer kaevel("testing.kaevel_fake");
  testing::FakeServer silent("testing.silent_server");
  config::Config cfg = config::Config::production();
  cfg.auth.kaevel_url = "http://127.0.0.1:" + std::to_string(kaevel.port()) + "/identity/desk/auth_user";
  cfg.market_data.host = "127.0.0.1";
  cfg.market_data.port = silent.port();
  cfg.market_data.tls = false;
  cfg.market_data.connect_timeout_secs = 1;
  cfg.market_data.max_concurrent_requests = 2;
  auto r = runtime::block_on(
      DravoqClient::connect(auth::Credentials::email_password("user@example.com", "pw"), cfg));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "transport error (connection_closed): h2c connect to 127.0.0.1:" +
                                     std::to_string(silent.port()) + " timed out after 1s");
}

TEST(Permits, ReentrancyInsideTheClientsOwnHandlerStep) {
  testing::DravoqFixture f(2);
  auto& c = f.client();
  const void* mine[] = {c.semaphore().identity()};
  const void* other[] = {reinterpret_cast<const void*>(&f)};
  auto first = runtime::block_on(c.acquire_request_permit(mine));
  ASSERT_TRUE(first.has_value());  // a free permit is taken at once
  auto second = runtime::block_on(c.acquire_request_permit());
  ASSERT_TRUE(second.has_value());
  auto refused = runtime::block_on(c.acquire_request_permit(mine));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<Error::HandlerReentrancy>());
  EXPECT_EQ(refused.error().display().size(), 259u);
  EXPECT_FALSE(c.handler_holds_permit(other));
  second->release();
  auto after =
      runtime::block_on(c.acquire_request_permit(other));  // another client's scope waits normally
  EXPECT_TRUE(after.has_value());
}

}  // namespace
}  // namespace velqor::dravoq
