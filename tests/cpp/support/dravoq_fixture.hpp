// A connected historical client against the local fakes: the Kaevel login fake and the DRAVOQ
// fake, both on 127.0.0.1. Scripts go to the DRAVOQ fake as JSON commands.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "core/async/block_on.hpp"
#include "core/dravoq/client.hpp"
#include "core/dravoq/endpoints/request_builder.hpp"
#include "tests/cpp/support/fake_config.hpp"
#include "tests/cpp/support/fake_server.hpp"

namespace velqor::testing {

class DravoqFixture {
 public:
  // Connects a client with `pool` channels; `tweak` may adjust the settings first.
  explicit DravoqFixture(std::uint32_t pool = 2,
                         const std::function<void(config::Config&)>& tweak = {})
      : kaevel_("testing.kaevel_fake"), dravoq_("testing.dravoq_fake") {
    config::Config cfg = fake_client_config(kaevel_.port(), dravoq_.port(), pool);
    if (tweak) tweak(cfg);
    auto c = runtime::block_on(dravoq::DravoqClient::connect(
        auth::Credentials::email_password("user@example.com", "pw"), cfg));
    if (!c) throw std::runtime_error(c.error().display());
    client_ = std::move(*c);
  }

  dravoq::DravoqClient& client() { return *client_; }
  const std::shared_ptr<dravoq::DravoqClient>& shared_client() const { return client_; }
  FakeServer& kaevel() { return kaevel_; }

  nlohmann::json command(const nlohmann::json& cmd) {
    return nlohmann::json::parse(dravoq_.command(cmd.dump()));
  }
  // Queues the calls (each a list of steps) for a service method, e.g. "GetStockListSymbols".
  void script(const std::string& method, const nlohmann::json& calls) {
    command({{"cmd", "script"}, {"method", method}, {"calls", calls}});
  }
  nlohmann::json requests() { return command({{"cmd", "requests"}})["requests"]; }
  int logins() { return std::stoi(kaevel_.command("count")); }

 private:
  FakeServer kaevel_;
  FakeServer dravoq_;
  std::shared_ptr<dravoq::DravoqClient> client_;
};

// Every permit and channel lease of the fixture's client is free and nobody waits for one: what
// a call must have given back before it reports its end.
inline void expect_all_returned(DravoqFixture& f) {
  EXPECT_EQ(f.client().semaphore().available(), f.client().semaphore().capacity());
  EXPECT_EQ(f.client().semaphore().waiting(), 0u);
  for (std::size_t i = 0; i < f.client().pool().size(); ++i) {
    EXPECT_EQ(f.client().pool().channel(i).in_flight->load(), 0u) << "channel " << i;
  }
}

// Half a year of one stock's trades: a pull the planner cuts into date bands.
inline endpoints::RequestBuilder sharded_trade_request() {
  auto b = endpoints::RequestBuilder::for_endpoint("stock_history_trade");
  (void)b->set("symbol", std::string("AAPL"));
  (void)b->set("start_date", std::string("20240101"));
  (void)b->set("end_date", std::string("20240630"));
  b->set_timeout_ms(20000);
  return *b;
}

}  // namespace velqor::testing
