// Name lookups that never end (a silent nameserver) or end late: a stop during one ends the
// session at once and quietly, and a slow lookup leaves the TCP connect its whole time-out.
//
// The lookup is this program's own getaddrinfo, which stands in front of the system's: one name
// resolves to 127.0.0.1 while the gate is open and hangs while it is closed, another resolves
// to 127.0.0.1 after 3 s; every other name goes to the system's resolver.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/strelq/session.hpp"
#include "tests/cpp/strelq/feed_fixture.hpp"
#include "tests/cpp/support/log_capture.hpp"

namespace {

constexpr std::string_view kHangingName = "lookup-hangs.feed.test";
constexpr std::string_view kSlowName = "lookup-slow.feed.test";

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
  bool wait_for_waiter(std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return waiting_ > 0; });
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
    g_gate.pass(std::chrono::seconds(5));
    node = "127.0.0.1";
  } else if (node && node == kSlowName) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    node = "127.0.0.1";
  }
  return system(node, service, hints, res);
}

namespace velqor::strelq {
namespace {

using namespace test;
using namespace std::chrono_literals;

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
