// Name lookups that never end (a silent nameserver) or end late: a stop during one ends the
// session at once and quietly, the lookups a stop gave up hold no thread that logins and other
// lookups need, and a slow lookup leaves the TCP connect its whole time-out.
//
// The lookup is this program's own getaddrinfo, which stands in front of the system's: one name
// resolves to 127.0.0.1 while the gate is open and hangs while it is closed, another resolves
// to 127.0.0.1 after 3 s, a third at once; every other name goes to the system's resolver.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/async/block_on.hpp"
#include "core/dravoq/client.hpp"
#include "core/dravoq/list_call.hpp"
#include "core/strelq/session.hpp"
#include "tests/cpp/strelq/feed_fixture.hpp"
#include "tests/cpp/support/fake_config.hpp"
#include "tests/cpp/support/log_capture.hpp"

namespace {

constexpr std::string_view kHangingName = "lookup-hangs.feed.test";
constexpr std::string_view kSlowName = "lookup-slow.feed.test";
constexpr std::string_view kPromptName = "lookup-prompt.feed.test";

class Gate {
 public:
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  void open() {
    std::lock_guard lock(mutex_);
    closed_ = false;
    cv_.notify_all();
  }
  // Waits while the gate is closed, at most `bound` (a test that fails must still end).
  void pass(std::chrono::seconds bound) {
    std::unique_lock lock(mutex_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait_for(lock, bound, [&] { return !closed_; });
    --waiting_;
    cv_.notify_all();
  }
  bool wait_for_waiter(std::chrono::seconds timeout, int count = 1) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return waiting_ >= count; });
  }
  bool wait_until_empty(std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return waiting_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool closed_ = false;
  int waiting_ = 0;
};

Gate g_gate;

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** res) {
  using Fn = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const auto system = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "getaddrinfo"));
  if (node && node == kHangingName) {
    g_gate.pass(std::chrono::seconds(10));
    node = "127.0.0.1";
  } else if (node && node == kSlowName) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    node = "127.0.0.1";
  } else if (node && node == kPromptName) {
    node = "127.0.0.1";
  }
  return system(node, service, hints, res);
}

namespace velqor::strelq {
namespace {

using namespace test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

config::Config config_for(Feed& feed, std::string_view name) {
  config::Config c = feed_config(feed.hosts());
  c.streaming_hosts_override = fmt::format("{}:{}", name, feed.ports()[0]);
  c.rederive_hosts();
  return c;
}

std::vector<obs::Event> warnings(const testing::LogCapture& logs) {
  std::vector<obs::Event> out;
  for (auto& e : logs.events()) {
    if (e.level >= obs::Level::Warn) out.push_back(std::move(e));
  }
  return out;
}

TEST(Lookup, StopDuringAHangingLookupOfAReconnect) {
  Feed feed(1);
  auto started = Session::start(user(), config_for(feed, kHangingName));
  ASSERT_TRUE(started) << started.error().display();
  std::shared_ptr<Session> s = *started;
  Collected got(s);
  ASSERT_TRUE(got.until<events::LoginSuccess>());

  g_gate.close();
  feed.cmd({{"cmd", "drop"}});
  ASSERT_TRUE(g_gate.wait_for_waiter(10s));  // the reconnect now waits for its lookup
  testing::LogCapture logs;
  const auto before = std::chrono::steady_clock::now();
  s->shutdown();
  while (s->stats().io_running && std::chrono::steady_clock::now() - before < 10s) {
    std::this_thread::sleep_for(5ms);
  }
  const auto took = std::chrono::steady_clock::now() - before;
  g_gate.open();
  EXPECT_LT(took, 1s);
  s.reset();
  EXPECT_TRUE(g_gate.wait_until_empty(10s));
  EXPECT_EQ(feed.cmd({{"cmd", "stats"}})["logins"], 1);
  // The lookup a stop cut short is no failure to report: nothing is retried, no server failed.
  EXPECT_TRUE(warnings(logs).empty()) << logs.all_text();
}

// Five starts given up during their lookups: the lookups hang on, yet a login to the historical
// service, a call and a feed start to another name go through at once.
TEST(Lookup, LookupsGivenUpHoldNoThreadThatOthersNeed) {
  Feed feed(1);
  velqor::testing::FakeServer kaevel("testing.kaevel_fake");
  velqor::testing::FakeServer dravoq("testing.dravoq_fake");
  using nlohmann::json;
  const json table = {{"table", {{"headers", {"symbol"}}, {"rows", json::array({{"SPY"}})}}}};
  dravoq.command(json{{"cmd", "script"},
                      {"method", "GetStockListSymbols"},
                      {"calls", json::array({json::array({table})})}}
                     .dump());
  const config::Config hanging = config_for(feed, kHangingName);
  g_gate.close();
  testing::LogCapture logs;
  for (int i = 1; i <= 5; ++i) {
    SocketSlot abort;
    std::optional<Result<std::shared_ptr<Session>>> started;
    std::thread start([&] { started = Session::start(user(), hanging, {.abort = &abort}); });
    (void)g_gate.wait_for_waiter(2s, i);  // its lookup hangs, unless no thread was free for it
    abort.interrupt();
    start.join();
    ASSERT_FALSE(*started);
    // A start the stop cut short says so, and no server failed.
    EXPECT_EQ(started->error().display(),
              "stream error (Disconnected): connection aborted: client shutting down");
  }
  EXPECT_TRUE(warnings(logs).empty()) << logs.all_text();

  const auto before = Clock::now();
  auto client = runtime::block_on(dravoq::DravoqClient::connect(
      auth::Credentials::email_password("user@example.com", "pw"),
      velqor::testing::fake_client_config(kaevel.port(), dravoq.port(), 1)));
  ASSERT_TRUE(client) << client.error().display();
  auto builder = endpoints::RequestBuilder::for_endpoint("stock_list_symbols");
  ASSERT_TRUE(builder);
  auto symbols = runtime::block_on(dravoq::list_call(**client, std::move(*builder)));
  ASSERT_TRUE(symbols) << symbols.error().display();
  EXPECT_EQ(*symbols, std::vector<std::string>{"SPY"});
  auto session = Session::start(user(), config_for(feed, kPromptName));
  const auto took = Clock::now() - before;
  g_gate.open();
  ASSERT_TRUE(session) << session.error().display();
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(g_gate.wait_until_empty(10s));
}

// The connect time-out bounds the TCP connect alone: a lookup that takes longer does not eat it.
TEST(Lookup, ALookupSlowerThanTheConnectTimeoutLeavesTheConnectItsTime) {
  Feed feed(1);
  config::Config c = config_for(feed, kSlowName);
  c.streaming.connect_timeout_ms = 2000;
  auto started = Session::start(user(), c);
  ASSERT_TRUE(started) << started.error().display();
}

}  // namespace
}  // namespace velqor::strelq
