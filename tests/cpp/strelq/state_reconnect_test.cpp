// A client's streaming state reconnecting while another thread subscribes and unsubscribes: a
// call that returns normally is in force on the new session (in its list, and at the server on
// the new connection); a refused one says why. Or while another thread stops it: the stop holds.
// The races are run in the order that shows them, with the reconnect or the request held at a
// hold point (core/util/fault_points.hpp).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/observability/log.hpp"
#include "core/strelq/streaming_state.hpp"
#include "core/strelq/tls_stream.hpp"
#include "core/util/fault_points.hpp"
#include "tests/cpp/strelq/feed_fixture.hpp"

namespace velqor::strelq {
namespace {

using namespace std::chrono_literals;
using namespace test;
using fault_points::Point;
using nlohmann::json;

constexpr int kQuote = 21, kRemoveQuote = 51, kCredentials = 0;
constexpr std::string_view kNotStarted =
    "stream error (Disconnected): streaming not started -- call start_streaming() first";

class IgnoringSink final : public DeliverySink {
 public:
  void deliver(const StreamEvent&) override {}
};

Subscription quote(const std::string& symbol) {
  return Subscription::per_contract(SubscriptionKind::Quote, stock_contract(symbol));
}

std::string symbol_of(const Subscription& sub) {
  return std::string(std::get<Subscription::PerContract>(sub.scope).contract->symbol_text());
}

std::vector<std::string> symbols(const std::string& prefix, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// A stock quote subscription's symbol, from the hex of its frame: request id, record length,
// root length, root.
std::string frame_symbol(const std::string& hex) {
  auto byte = [&](std::size_t i) { return std::stoi(hex.substr(2 * i, 2), nullptr, 16); };
  std::string out;
  const int length = byte(5);
  for (int i = 0; i < length; ++i) out += static_cast<char>(byte(6 + static_cast<std::size_t>(i)));
  return out;
}

class StateReconnect : public ::testing::Test {
 protected:
  void TearDown() override {
    // A case that failed before it let its point go leaves nothing held or armed behind.
    for (Point p : {Point::ReconnectStop, Point::ReconnectRestore, Point::RequestChecked,
                    Point::LoginSent, Point::StopJoin, Point::ReconnectWaits}) {
      fault_points::let_go(p);
    }
  }
  // A new session holding `kept`, at the server too.
  void begin() {
    state.stop();
    ASSERT_TRUE(state.start(user(), config, std::make_shared<IgnoringSink>()));
    for (const auto& s : kept) ASSERT_TRUE(state.subscribe(quote(s)));
    const std::set<std::string> all(kept.begin(), kept.end());
    ASSERT_EQ(at_server_when(all), all);
  }
  Status reconnect(StartHooks hooks = {}) {
    return state.reconnect(user(), config, std::make_shared<IgnoringSink>(), {}, std::move(hooks));
  }
  // A reconnect on a thread of its own, once it has found the turn of the one held (it waits
  // for it then); invalid when it found none.
  std::future<Status> queued_reconnect() {
    fault_points::arm_hold(Point::ReconnectWaits);
    auto queued = std::async(std::launch::async, [this] { return reconnect(); });
    const bool waits = fault_points::wait_held(Point::ReconnectWaits, 10s);
    fault_points::let_go(Point::ReconnectWaits);
    if (!waits) {
      queued.wait();
      return {};
    }
    return queued;
  }
  int logins() { return feed.cmd({{"cmd", "stats"}})["logins"].get<int>(); }
  std::set<std::string> listed() const {
    std::set<std::string> out;
    if (auto live = state.live_session()) {
      for (const auto& sub : live->active_subscriptions()) out.insert(symbol_of(sub));
    }
    return out;
  }
  // The quotes the server holds subscribed on the newest connection (the one that sent the last
  // credentials), by its subscribe and unsubscribe frames in order.
  std::set<std::string> at_server() {
    const json frames = feed.cmd({{"cmd", "received"}})["frames"];
    int conn = -1;
    for (const auto& f : frames) {
      if (f["code"].get<int>() == kCredentials) conn = f["conn"].get<int>();
    }
    std::set<std::string> on;
    for (const auto& f : frames) {
      if (f["conn"].get<int>() != conn) continue;
      const int code = f["code"].get<int>();
      if (code == kQuote) on.insert(frame_symbol(f["hex"]));
      if (code == kRemoveQuote) on.erase(frame_symbol(f["hex"]));
    }
    return on;
  }
  // Waits (within a bound: the frames may still be on their way) until the server holds `want`.
  std::set<std::string> at_server_when(const std::set<std::string>& want) {
    std::set<std::string> now = at_server();
    for (auto end = std::chrono::steady_clock::now() + 10s;
         now != want && std::chrono::steady_clock::now() < end; now = at_server()) {
      std::this_thread::sleep_for(5ms);
    }
    return now;
  }

  Feed feed;
  config::Config config = feed_config(feed.hosts());
  StreamingState state;
  const std::vector<std::string> kept = symbols("K", 10);
};

// Held before it stops the old session, the reconnect finds it still live: the calls go to it.
// Held once its new session is live, before it subscribes again: the calls go to the new one,
// ahead of the restore of the same contracts.
TEST_F(StateReconnect, CallsThatReturnWhileItRunsAreInForceOnTheNewSession) {
  for (Point point : {Point::ReconnectStop, Point::ReconnectRestore}) {
    SCOPED_TRACE(point == Point::ReconnectStop ? "held before the stop"
                                               : "held before the restore");
    ASSERT_NO_FATAL_FAILURE(begin());
    std::set<std::string> want(kept.begin(), kept.end());
    fault_points::arm_hold(point);
    auto reconnected = std::async(std::launch::async, [&] { return reconnect(); });
    ASSERT_TRUE(fault_points::wait_held(point, 10s));
    // New contracts; half of what the old session had goes; one it keeps is subscribed again.
    struct Call {
      bool unsubscribe;
      std::string symbol;
    };
    std::vector<Call> calls;
    for (const auto& s : symbols("N", 10)) calls.push_back({false, s});
    for (std::size_t i = 0; i < 5; ++i) calls.push_back({true, kept[i]});
    calls.push_back({false, kept[9]});
    for (const Call& c : calls) {
      const Status st =
          c.unsubscribe ? state.unsubscribe(quote(c.symbol)) : state.subscribe(quote(c.symbol));
      if (!st) {
        EXPECT_EQ(st.error().display(), kNotStarted) << c.symbol;
      } else if (c.unsubscribe) {
        want.erase(c.symbol);
      } else {
        want.insert(c.symbol);
      }
    }
    // The hold spanned every call above.
    ASSERT_TRUE(fault_points::let_go(point));
    ASSERT_EQ(reconnected.wait_for(20s), std::future_status::ready);
    const Status done = reconnected.get();
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(listed(), want);
    EXPECT_EQ(at_server_when(want), want);
  }
}

// Another thread stops the state while the reconnect is held: before it stops the old session;
// in the new session's login, once the server has logged it in (the stop waits for the start
// lock, or, as a StreamingClient's does, counts itself and cuts the login); once the new session
// is live, before its restore; in the restore, at its first subscription. The stop holds from
// its return, the reconnect gives way to it naming it, every session the server logged in gets
// its STOP, and nothing of the old session's subscriptions is kept.
TEST_F(StateReconnect, AStopMadeWhileItRunsHoldsAndEveryLoginGetsItsStop) {
  struct Case {
    const char* name;
    // Where the reconnect is held first, and further on; the stop waits for the first one to go.
    std::vector<Point> holds;
    bool waits_for_login = false;
    bool cuts_login = false;
  };
  const Case cases[] = {
      {"before its stop", {Point::ReconnectStop}},
      // Held before the restore too, in case the session went live before the stop came in.
      {"in its login, the stop waiting for it", {Point::LoginSent, Point::ReconnectRestore}, true},
      {"in its login, the stop cutting it", {Point::LoginSent}, false, true},
      {"before its restore", {Point::ReconnectRestore}},
      {"in its restore", {Point::RequestChecked}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(begin());
    const int since = logins() - 1;  // the live session's own
    const bool in_login = c.holds.front() == Point::LoginSent;
    for (Point p : c.holds) fault_points::arm_hold(p);
    SocketSlot login;
    StartHooks hooks;
    if (c.cuts_login) hooks.abort = &login;
    auto reconnected = std::async(std::launch::async, [&] { return reconnect(hooks); });
    ASSERT_TRUE(fault_points::wait_held(c.holds.front(), 10s));
    if (in_login) {
      ASSERT_TRUE(feed.wait_logins(since + 2)) << "the server logged nobody in";
    }
    auto stopped = std::async(std::launch::async, [&] {
      if (!c.cuts_login) return state.stop();
      const StreamingState::StopTurn turn = state.begin_stop();
      login.interrupt();
      if (state.live_session()) state.stop(turn);
    });
    if (c.waits_for_login) {
      ASSERT_TRUE(fault_points::let_go(c.holds.front()));
    }
    ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(state.is_streaming()) << "the stop returned, the feed streams";
    if (!c.waits_for_login) {
      EXPECT_TRUE(fault_points::let_go(c.holds.front())) << "not held through the stop";
    }
    for (Point p : c.holds) fault_points::let_go(p);
    ASSERT_EQ(reconnected.wait_for(20s), std::future_status::ready);
    const Status done = reconnected.get();
    EXPECT_EQ(done ? "returned normally" : done.error().display(),
              "stream error (Disconnected): reconnect superseded by a stop made while it ran: the "
              "feed stays stopped");
    EXPECT_TRUE(!done && is_stopped_during_reconnect(done.error()));
    EXPECT_FALSE(state.is_streaming());
    const json stops = feed.cmd({{"cmd", "wait_stopped"}, {"since", since}, {"timeout", 10}});
    EXPECT_TRUE(stops["ok"]) << stops.dump();
    EXPECT_EQ(stops["logins"], c.holds.front() == Point::ReconnectStop ? 1 : 2) << stops.dump();
    // The stop forgot the subscriptions: a reconnect without a session restores none.
    EXPECT_TRUE(reconnect());
    EXPECT_EQ(listed(), std::set<std::string>{});
    EXPECT_EQ(at_server(), std::set<std::string>{});
  }
}

// Two more reconnects made while one is held: before its stop, once it has taken the old session
// out (the start lock free again), in its login, before and in its restore. Each waits for the
// one before it to end, then stops the session that one left, with all it restored: every one
// returns normally, and the last session holds every subscription, at the server too. Every
// session the server logged in gets its STOP.
TEST_F(StateReconnect, ReconnectsMadeAtOnceTakeTurnsAndKeepEverySubscription) {
  const std::pair<const char*, Point> cases[] = {
      {"before its stop", Point::ReconnectStop},
      {"between its stop and its start", Point::StopJoin},
      {"in its login", Point::LoginSent},
      {"before its restore", Point::ReconnectRestore},
      {"in its restore", Point::RequestChecked},
  };
  const std::set<std::string> all(kept.begin(), kept.end());
  for (const auto& [name, point] : cases) {
    SCOPED_TRACE(name);
    ASSERT_NO_FATAL_FAILURE(begin());
    const int since = logins() - 1;  // the live session's own
    fault_points::arm_hold(point);
    auto first = std::async(std::launch::async, [&] { return reconnect(); });
    ASSERT_TRUE(fault_points::wait_held(point, 10s));
    std::vector<std::future<Status>> queued;
    for (int i = 0; i < 2; ++i) {
      queued.push_back(queued_reconnect());
      ASSERT_TRUE(queued.back().valid()) << "reconnect " << i + 2 << " found no turn under way";
    }
    ASSERT_TRUE(fault_points::let_go(point)) << "not held through the reconnects made meanwhile";
    queued.insert(queued.begin(), std::move(first));
    for (auto& done : queued) {
      ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
      const Status st = done.get();
      EXPECT_TRUE(st) << st.error().display();
    }
    EXPECT_TRUE(state.is_streaming());
    EXPECT_EQ(listed(), all);
    EXPECT_EQ(at_server_when(all), all);
    state.stop();
    const json stops = feed.cmd({{"cmd", "wait_stopped"}, {"since", since}, {"timeout", 10}});
    EXPECT_TRUE(stops["ok"]) << stops.dump();
    EXPECT_EQ(stops["logins"], 4) << stops.dump();
  }
}

// A stop made while a reconnect waits for its turn, and a start after it: the reconnect gives way
// to the stop as its turn comes, and stops nothing, the later start's session included.
TEST_F(StateReconnect, AReconnectWaitingForItsTurnGivesWayToAStopAndLeavesALaterStart) {
  ASSERT_NO_FATAL_FAILURE(begin());
  fault_points::arm_hold(Point::ReconnectRestore);
  auto first = std::async(std::launch::async, [&] { return reconnect(); });
  ASSERT_TRUE(fault_points::wait_held(Point::ReconnectRestore, 10s));
  std::future<Status> second = queued_reconnect();
  ASSERT_TRUE(second.valid()) << "the second reconnect found no turn under way";
  state.stop();
  ASSERT_TRUE(state.start(user(), config, std::make_shared<IgnoringSink>()));
  ASSERT_TRUE(state.subscribe(quote("LATER")));
  const std::uint64_t later = state.generation();
  ASSERT_TRUE(fault_points::let_go(Point::ReconnectRestore));
  for (auto* done : {&first, &second}) {
    ASSERT_EQ(done->wait_for(30s), std::future_status::ready);
    const Status st = done->get();
    EXPECT_TRUE(!st && is_stopped_during_reconnect(st.error()))
        << (st ? "returned normally" : st.error().display());
  }
  EXPECT_TRUE(state.is_streaming());
  EXPECT_EQ(state.generation(), later) << "a reconnect stopped the later start's session";
  EXPECT_EQ(listed(), std::set<std::string>{"LATER"});
}

// Reconnects that the server refused keep what the old session had subscribed, each for the
// next: once the server takes logins again, a reconnect restores it all.
TEST_F(StateReconnect, RefusedReconnectsKeepTheSubscriptionsForTheNext) {
  const json refusals[] = {
      {{"cmd", "refuse"}},
      {{"cmd", "login"},
       {"modes", json::array()},
       {"default", {{"mode", "disconnect"}, {"reason", 6}}}},
  };
  for (const json& refusal : refusals) {
    SCOPED_TRACE(refusal.dump());
    ASSERT_NO_FATAL_FAILURE(begin());
    feed.cmd(refusal);
    for (int i = 0; i < 2; ++i) {
      EXPECT_FALSE(reconnect());
      EXPECT_FALSE(state.is_streaming());
    }
    feed.cmd({{"cmd", "accept"}});
    feed.cmd({{"cmd", "login"}, {"modes", json::array()}, {"default", {{"mode", "ok"}}}});
    const Status done = reconnect();
    ASSERT_TRUE(done) << done.error().display();
    const std::set<std::string> all(kept.begin(), kept.end());
    EXPECT_EQ(listed(), all);
    EXPECT_EQ(at_server_when(all), all);
  }
}

// A log sink that, at the first record of a message, lets the request held at RequestChecked go
// on and waits (within a bound) until it has returned, on the thread that logged the record.
class LetGoAt final : public obs::Sink {
 public:
  LetGoAt(std::string message, std::shared_future<void> returned)
      : message_(std::move(message)), returned_(std::move(returned)) {}
  bool enabled(obs::Level, std::string_view) const override { return true; }
  void write(const obs::Event& event) override {
    if (event.message != message_ || fired_.exchange(true)) return;
    let_go_ = fault_points::let_go(Point::RequestChecked);
    returned_in_time_ = returned_.wait_for(10s) == std::future_status::ready;
  }
  bool fired() const { return fired_.load(); }
  bool let_go() const { return let_go_; }
  bool returned_in_time() const { return returned_in_time_; }

 private:
  std::string message_;
  std::shared_future<void> returned_;
  std::atomic<bool> fired_{false};
  bool let_go_ = false, returned_in_time_ = false;
};

// A subscribe or unsubscribe that the old session let through just before the reconnect stopped
// it, and that goes on once the stop has begun (its first record), or once the stop has closed
// the subscriptions (its last): it is in what the new session restores, or refused. The old
// session's I/O thread is held up for 1 s at its stop, so that its queue still takes the frame.
TEST_F(StateReconnect, ARequestLetThroughBeforeTheStopIsInForceOrRefused) {
  struct Case {
    const char* name;
    bool unsubscribe;
    std::string symbol;
    const char* going_on_at;
  };
  constexpr const char* kBegun = "shutting down STRELQ client";
  constexpr const char* kClosed = "STRELQ shutdown signal sent";
  for (const Case& c : {Case{"subscribe, as the stop begins", false, "X", kBegun},
                        Case{"unsubscribe, as the stop begins", true, kept[0], kBegun},
                        Case{"subscribe, once it has closed", false, "X", kClosed},
                        Case{"unsubscribe, once it has closed", true, kept[0], kClosed}}) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(begin());
    std::promise<void> returned;
    auto sink = std::make_shared<LetGoAt>(c.going_on_at, returned.get_future().share());
    fault_points::arm_hold(Point::RequestChecked);
    std::optional<Status> result;
    std::thread request([&] {
      result =
          c.unsubscribe ? state.unsubscribe(quote(c.symbol)) : state.subscribe(quote(c.symbol));
      returned.set_value();
    });
    const bool held = fault_points::wait_held(Point::RequestChecked, 10s);
    fault_points::arm(Point::StopWriteDelay);
    const auto previous = obs::set_sink(sink);
    const Status done = held ? reconnect() : Status{};
    obs::set_sink(previous);
    fault_points::let_go(Point::RequestChecked);
    request.join();
    ASSERT_TRUE(held);
    ASSERT_TRUE(done) << done.error().display();
    // The request went on from inside the stop and returned before the stop went further; the
    // old I/O thread was held up.
    ASSERT_TRUE(sink->fired() && sink->let_go() && sink->returned_in_time());
    ASSERT_FALSE(fault_points::fires(Point::StopWriteDelay));
    std::set<std::string> want(kept.begin(), kept.end());
    if (*result) {
      if (c.unsubscribe) {
        want.erase(c.symbol);
      } else {
        want.insert(c.symbol);
      }
    } else {
      EXPECT_EQ(result->error().display(), kNotStarted);
    }
    EXPECT_EQ(listed(), want);
    EXPECT_EQ(at_server_when(want), want);
  }
}

}  // namespace
}  // namespace velqor::strelq
