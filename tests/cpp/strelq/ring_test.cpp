// The event ring and its consumer end, and a client's streaming state: Busy, handler faults and
// their warnings, the end of the ring after the last events, halting a slow consumer, stopping
// from the dispatcher itself, failure records of current and superseded dispatchers, counters, a
// thread ended inside a handler.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <mutex>
#include <optional>
#include <thread>

#include "core/strelq/event_ring.hpp"
#include "core/strelq/streaming_state.hpp"
#include "tests/cpp/strelq/feed_fixture.hpp"
#include "tests/cpp/support/log_capture.hpp"

namespace velqor::strelq {
namespace {

using namespace std::chrono_literals;
using namespace test;
using nlohmann::json;

StreamEvent ping() { return events::Ping{{0}}; }

struct Ring {
  std::shared_ptr<EventRing> ring = std::make_shared<EventRing>(64);
  std::shared_ptr<std::atomic<bool>> abnormal = std::make_shared<std::atomic<bool>>(false);
  Poller poller{ring, abnormal};
};

TEST(EventRing, FullRingDropsAndCountsAndOccupancyFollowsTheConsumer) {
  Ring r;
  for (int i = 0; i < 70; ++i) r.ring->try_publish(ping());
  EXPECT_EQ(r.ring->dropped(), 6u);
  EXPECT_EQ(r.ring->occupancy(), 64u);
  std::size_t seen = 0;
  const DrainResult d = r.poller.drain([&](const StreamEvent&) { ++seen; });
  EXPECT_EQ(d.status, DrainStatus::Drained);
  EXPECT_EQ(d.delivered, 64u);
  EXPECT_EQ(r.ring->occupancy(), 0u);
  // Empty slots are consumed and skipped.
  r.ring->try_publish(StreamEvent{});
  r.ring->try_publish(ping());
  EXPECT_EQ(r.poller.drain([](const StreamEvent&) {}).delivered, 1u);
  EXPECT_EQ(r.ring->consumed_total(), 66u);
  EXPECT_EQ(r.poller.drain([](const StreamEvent&) {}).delivered, 0u);
}

TEST(EventRing, LastEventsThenTheEnd) {
  for (bool abnormal : {false, true}) {
    Ring r;
    for (int i = 0; i < 5; ++i) r.ring->try_publish(ping());
    r.abnormal->store(abnormal);
    r.ring->end_producer();
    const DrainResult first = r.poller.drain([](const StreamEvent&) {});
    EXPECT_EQ(first.status, DrainStatus::Drained);
    EXPECT_EQ(first.delivered, 5u);
    const auto end = abnormal ? DrainStatus::EndedAbnormally : DrainStatus::Ended;
    EXPECT_EQ(r.poller.drain([](const StreamEvent&) {}).status, end);
    EXPECT_EQ(r.poller.drain([](const StreamEvent&) {}).status, end);
  }
}

// Staged events stay unseen until published, then come in order with any published after
// them; the end publishes what is staged before it; a ring full by the staged events drops, and
// takes events again once the consumer has freed slots.
TEST(EventRing, StagedEventsShowOnlyOncePublishedInOrder) {
  Ring r;
  std::vector<std::int32_t> seen;
  auto drain = [&] {
    seen.clear();
    return r.poller.drain(
        [&](const StreamEvent& e) { seen.push_back(std::get<events::Trade>(e).ms_of_day); });
  };
  auto trade = [](std::int32_t ms) {
    events::Trade t{};
    t.ms_of_day = ms;
    return StreamEvent{t};
  };
  for (std::int32_t i = 0; i < 3; ++i) ASSERT_TRUE(r.ring->try_stage(trade(i)));
  EXPECT_EQ(r.ring->unpublished(), 3);
  EXPECT_EQ(drain().delivered, 0u);
  r.ring->publish_staged();
  EXPECT_EQ(r.ring->unpublished(), 0);
  drain();
  EXPECT_EQ(seen, (std::vector<std::int32_t>{0, 1, 2}));

  ASSERT_TRUE(r.ring->try_stage(trade(3)));
  ASSERT_TRUE(r.ring->try_publish(trade(4)));
  drain();
  EXPECT_EQ(seen, (std::vector<std::int32_t>{3, 4}));

  // 64 slots: the staged events fill them, the rest drops until the consumer frees them.
  for (std::int32_t i = 0; i < 70; ++i) r.ring->try_stage(trade(100 + i));
  EXPECT_EQ(r.ring->dropped(), 6u);
  EXPECT_EQ(r.ring->free_slots(), 0u);
  r.ring->publish_staged();
  EXPECT_EQ(drain().delivered, 64u);
  EXPECT_EQ(seen.front(), 100);
  EXPECT_EQ(seen.back(), 163);
  EXPECT_TRUE(r.ring->try_stage(trade(200)));
  EXPECT_TRUE(r.ring->try_stage(trade(201)));
  r.ring->end_producer();
  EXPECT_EQ(drain().status, DrainStatus::Drained);
  EXPECT_EQ(seen, (std::vector<std::int32_t>{200, 201}));
  EXPECT_EQ(drain().status, DrainStatus::Ended);
}

TEST(EventRing, SecondDrainerGetsBusy) {
  Ring r;
  r.ring->try_publish(ping());
  std::barrier inside(2);
  std::thread first([&] {
    r.poller.drain([&](const StreamEvent&) {
      inside.arrive_and_wait();  // holding the poller
      inside.arrive_and_wait();
    });
  });
  inside.arrive_and_wait();
  EXPECT_EQ(r.poller.drain([](const StreamEvent&) {}).status, DrainStatus::Busy);
  inside.arrive_and_wait();
  first.join();
}

TEST(EventRing, FaultingHandlerSkipsEventsAndWarnsAtOneThenEvery1024) {
  testing::LogCapture logs;
  auto ring = std::make_shared<EventRing>(4096);
  Poller poller(ring, std::make_shared<std::atomic<bool>>(false));
  for (int i = 0; i < 2048; ++i) ring->try_publish(ping());
  const DrainResult d = poller.drain([](const StreamEvent&) { throw std::runtime_error("user"); });
  EXPECT_EQ(d.status, DrainStatus::Drained);
  EXPECT_EQ(d.delivered, 0u);
  EXPECT_EQ(poller.fault_count(), 2048u);
  EXPECT_EQ(ring->occupancy(), 0u);
  std::vector<std::string> counts;
  for (const auto& e :
       logs.with_message("user poller handler panicked; event skipped, drain continuing")) {
    counts.push_back(e.fields[0].second);
  }
  EXPECT_EQ(counts, (std::vector<std::string>{"1", "1024", "2048"}));
}

// A thread ended inside the code a feed thread runs for its owner (as the interpreter ends a
// thread that asks for its lock during its exit) unwinds to its end: the unwind is no fault of the
// code, and nothing after it runs on that thread.
TEST(ForcedUnwind, AThreadEndedInsideCodeTheFeedRunsUnwindsToItsEnd) {
  {
    SCOPED_TRACE("a poller's handler");
    Ring r;
    r.ring->try_publish(ping());
    std::atomic<bool> went_on{false};
    std::thread t([&] {
      (void)r.poller.drain([](const StreamEvent&) { pthread_exit(nullptr); });
      went_on = true;
    });
    t.join();
    EXPECT_FALSE(went_on);
    EXPECT_EQ(r.poller.fault_count(), 0u);
    EXPECT_EQ(r.poller.drain([](const StreamEvent&) {}).status, DrainStatus::Drained)
        << "the unwind left the poller held";
  }
  {
    SCOPED_TRACE("an owned thread's body");
    auto t = OwnedThread::spawn("unwind-test", [] { pthread_exit(nullptr); });
    ASSERT_TRUE(t);
    EXPECT_EQ(t->join(), std::nullopt) << "the unwind was recorded as the thread's fault";
  }
}

// A sink whose behaviour each test sets.
class TestSink final : public DeliverySink {
 public:
  std::function<void(const StreamEvent&)> on_event = [](const StreamEvent&) {};
  std::function<void()> on_pass = [] {};
  DrainResult run_pass(const std::function<DrainResult()>& pass) override {
    on_pass();
    return pass();
  }
  void deliver(const StreamEvent& e) override {
    ++delivered;
    on_event(e);
  }
  void on_end(DrainStatus s, const Session&) override { ended = static_cast<int>(s); }
  std::atomic<int> delivered{0};
  std::atomic<int> ended{-1};
};

class State : public ::testing::Test {
 protected:
  Result<Started> start(std::shared_ptr<TestSink> sink,
                        const std::function<void(config::Config&)>& tweak = {}) {
    config::Config c = feed_config(feed.hosts());
    if (tweak) tweak(c);
    return state.start(user(), c, std::move(sink));
  }
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  Feed feed;
  StreamingState state;
};

TEST_F(State, StartsOnceStopsTwiceAndCountsFaultsOverSessions) {
  auto sink = std::make_shared<TestSink>();
  sink->on_event = [](const StreamEvent&) { throw std::runtime_error("callback raised"); };
  ASSERT_TRUE(start(sink));
  EXPECT_TRUE(state.is_streaming());
  EXPECT_EQ(start(std::make_shared<TestSink>()).error().display(),
            "stream error (ConnectionRefused): streaming already started");
  ASSERT_TRUE(wait_until([&] { return state.panic_count() >= 1; }));  // LoginSuccess raised
  const auto generation = state.generation();
  state.stop();
  state.stop();
  EXPECT_EQ(state.generation(), generation + 1);
  EXPECT_FALSE(state.is_streaming());
  EXPECT_EQ(state.panic_count(), 1u);
  EXPECT_EQ(
      state.subscribe(Subscription::full(FullStreamKind::Trades, SecType::Stock)).error().display(),
      "stream error (Disconnected): streaming not started -- call start_streaming() first");
  EXPECT_TRUE(state.await_drain(5s));

  ASSERT_TRUE(start(sink));
  ASSERT_TRUE(wait_until([&] { return state.panic_count() >= 2; }));
  state.stop();
  EXPECT_EQ(state.panic_count(), 2u);
  // A stop that names an older session's generation leaves the live one alone.
  ASSERT_TRUE(start(std::make_shared<TestSink>()));
  state.stop(generation);
  EXPECT_TRUE(state.is_streaming());
}

TEST_F(State, StopFromInsideTheCallbackJoinsNothing) {
  auto sink = std::make_shared<TestSink>();
  std::atomic<bool> stopped{false};
  sink->on_event = [&](const StreamEvent&) {
    if (!stopped.exchange(true)) state.stop();
  };
  ASSERT_TRUE(start(sink));
  ASSERT_TRUE(wait_until([&] { return stopped.load() && sink->ended.load() >= 0; }));
  EXPECT_EQ(state.live_session(), nullptr);
  // The stopped session's consumer finishes, its threads end: the drain wait sees it.
  EXPECT_TRUE(state.await_drain(5s));
  EXPECT_TRUE(feed.cmd({{"cmd", "wait_closed"}, {"timeout", 5}})["ok"]);
}

TEST_F(State, ASettleThatRefusesGivesTheStartUpBeforeItsDispatcherStarts) {
  auto sink = std::make_shared<TestSink>();
  std::uint64_t generation = 99;
  bool asked = false;
  StartHooks hooks;
  hooks.generation = &generation;
  hooks.settle = [&] {
    asked = true;
    return false;
  };
  auto started = state.start(user(), feed_config(feed.hosts()), sink, true, {}, hooks);
  ASSERT_TRUE(started);
  EXPECT_EQ(*started, Started::Superseded);
  EXPECT_TRUE(asked);
  EXPECT_EQ(state.live_session(), nullptr);
  EXPECT_EQ(generation, 99u);  // no session of this start for a stop to name
  EXPECT_TRUE(feed.wait_frames(32, 1));  // the session it logged in was stopped
  EXPECT_EQ(sink->delivered.load(), 0);
  EXPECT_EQ(sink->ended.load(), -1);
  ASSERT_TRUE(start(std::make_shared<TestSink>()));  // and nothing of it holds the state
}

TEST_F(State, AnAbortCutsTheLoginThatHoldsTheStartLock) {
  feed.cmd({{"cmd", "login"}, {"modes", json::array()}, {"default", {{"mode", "silence"}}}});
  SocketSlot abort;
  StartHooks hooks;
  hooks.abort = &abort;
  std::thread cutter([&] {
    feed.wait_frames(0, 1);  // the credentials are in
    std::this_thread::sleep_for(100ms);
    abort.interrupt();
  });
  const auto before = std::chrono::steady_clock::now();
  auto started = state.start(user(), feed_config(feed.hosts()), std::make_shared<TestSink>(), true,
                             {}, hooks);
  cutter.join();
  EXPECT_FALSE(started);
  // Well before the login's 3 s deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1500ms);
  feed.cmd({{"cmd", "login"}, {"modes", json::array()}, {"default", {{"mode", "ok"}}}});
  EXPECT_TRUE(start(std::make_shared<TestSink>()));
}

TEST_F(State, SlowConsumerIsHaltedAfter250ms) {
  auto sink = std::make_shared<TestSink>();
  sink->on_event = [](const StreamEvent& e) {
    if (std::holds_alternative<events::Trade>(e)) std::this_thread::sleep_for(100ms);
  };
  ASSERT_TRUE(start(sink));
  json rows = json::array();
  for (int i = 0; i < 40; ++i) {
    rows.push_back({{"code", 22}, {"id", 1}, {"fields", {i, i, 1, 0, 100, 1, 8, 20240102}}});
  }
  feed.cmd({{"cmd", "ticks"}, {"rows", rows}});
  ASSERT_TRUE(wait_until([&] { return sink->delivered.load() >= 3; }));
  const auto before = std::chrono::steady_clock::now();
  state.stop();
  // Halted after the event in flight rather than after all forty.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_LT(sink->delivered.load(), 20);
  EXPECT_EQ(sink->ended.load(), 0);  // ended by the halt, not by the ring
}

TEST_F(State, MachineryFaultMarksOnlyItsOwnSessionFailed) {
  testing::LogCapture logs;
  // A dispatcher logs its fault once it has recorded it (or found it no longer its state's).
  const auto faults_logged = [&] {
    return logs
        .with_message("velqor-strelq-dispatcher panicked in event iteration machinery; "
                      "failed state recorded by the dispatcher body")
        .size();
  };
  auto failing = std::make_shared<TestSink>();
  failing->on_pass = [] { throw std::runtime_error("dispatcher broke"); };
  ASSERT_TRUE(start(failing));
  ASSERT_TRUE(wait_until([&] { return state.status() == DispatcherStatus::Failed; }));
  EXPECT_EQ(state.failure(), "dispatcher broke");
  EXPECT_FALSE(state.is_streaming());
  EXPECT_TRUE(wait_until([&] { return faults_logged() == 1; }));
  state.stop();
  EXPECT_EQ(state.status(), DispatcherStatus::Idle);

  // A dispatcher stopped from its own callback and restarted meanwhile: when the old one then
  // breaks, the new session stays Running.
  auto old = std::make_shared<TestSink>();
  std::atomic<bool> restarted{false}, stop_requested{false}, thrown{false};
  old->on_event = [&](const StreamEvent&) {
    if (!stop_requested.exchange(true)) state.stop();
  };
  old->on_pass = [&] {
    if (!stop_requested.load()) return;
    while (!restarted.load()) std::this_thread::sleep_for(1ms);
    thrown = true;
    throw std::runtime_error("stale dispatcher broke");
  };
  ASSERT_TRUE(start(old));
  ASSERT_TRUE(wait_until([&] { return stop_requested.load() && !state.live_session(); }));
  ASSERT_TRUE(start(std::make_shared<TestSink>()));
  restarted = true;
  ASSERT_TRUE(wait_until([&] { return thrown.load() && faults_logged() == 2; }))
      << "the old dispatcher never told its fault";
  EXPECT_EQ(state.status(), DispatcherStatus::Running);
  EXPECT_EQ(state.failure(), std::nullopt);
  EXPECT_TRUE(state.is_streaming());
}

TEST_F(State, ReleaseInTheBackgroundReturnsAtOnce) {
  auto owned = std::make_shared<StreamingState>();
  auto sink = std::make_shared<TestSink>();
  sink->on_event = [](const StreamEvent&) { std::this_thread::sleep_for(2s); };
  ASSERT_TRUE(owned->start(user(), feed_config(feed.hosts()), sink));
  ASSERT_TRUE(wait_until([&] { return sink->delivered.load() >= 1; }));
  const auto before = std::chrono::steady_clock::now();
  StreamingState::release_in_background(std::move(owned));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);  // not waiting for the callback
  EXPECT_TRUE(feed.wait_frames(32, 1));
  EXPECT_TRUE(ProcessJoiner::join_finished(5000ms));
}

// A thread that has returned may still run thread-local destructors that wait for a lock the
// thread handing the next one to the joiner holds (the interpreter's, in the module): the joiner
// never waits for such a thread, and reaps it once it is gone.
std::mutex g_lock_held_by_adopter;
std::atomic<bool> g_in_thread_end{false};
struct WaitsForTheLockAtThreadEnd {
  bool armed = false;
  ~WaitsForTheLockAtThreadEnd() {
    if (!armed) return;
    g_in_thread_end = true;
    std::lock_guard lock(g_lock_held_by_adopter);
  }
};
thread_local WaitsForTheLockAtThreadEnd t_waits_at_end;

TEST(ProcessJoiner, NeverWaitsForAThreadStillInItsThreadLocalDestructors) {
  std::unique_lock held(g_lock_held_by_adopter);
  auto first = OwnedThread::spawn("joiner-test-1", [] { t_waits_at_end.armed = true; });
  ASSERT_TRUE(first);
  first->release_to_joiner();
  // Returned, and now inside its thread-local destructor.
  const auto inside = std::chrono::steady_clock::now() + 10s;
  while (!g_in_thread_end && std::chrono::steady_clock::now() < inside) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(g_in_thread_end) << "the first thread never reached its thread-local destructor";
  auto second = OwnedThread::spawn("joiner-test-2", [] {});
  ASSERT_TRUE(second);
  std::atomic<bool> adopted{false};
  std::thread adopter([&] {
    second->release_to_joiner();  // reaps what is gone, must not join the first one
    adopted = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (!adopted && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  const bool returned = adopted;
  held.unlock();  // lets the first thread end either way, so that the test itself cannot hang
  adopter.join();
  EXPECT_TRUE(returned);
  EXPECT_TRUE(ProcessJoiner::join_finished(5000ms));
}

// In a forked child the parent's states, idle or streaming, start nothing and stop nothing: every
// start, reconnect and subscription is refused as a client of the parent's, the rest answers as
// without a session, at once (the child exits with the number of the first check that failed).
TEST_F(State, AForkedChildRefusesTheParentsStatesAndStopsNothing) {
  ASSERT_TRUE(start(std::make_shared<TestSink>()));
  StreamingState idle;
  const Subscription sub = Subscription::per_contract(SubscriptionKind::Quote, stock_contract("SPY"));
  const pid_t child = fork();
  if (child == 0) {
    auto refused = [](const Error& e) {
      const auto* t = e.get<Error::Transport>();
      return t && t->message.ends_with("construct a new client");
    };
    int check = 0;
    for (StreamingState* s : {&state, &idle}) {
      const config::Config c = feed_config(feed.hosts());
      auto started = s->start(user(), c, std::make_shared<TestSink>());
      if (++check; started || !refused(started.error())) _exit(check);
      auto reconnected = s->reconnect(user(), c, std::make_shared<TestSink>());
      if (++check; reconnected || !refused(reconnected.error())) _exit(check);
      auto subscribed = s->subscribe(sub);
      if (++check; subscribed || !refused(subscribed.error())) _exit(check);
      s->stop();  // not signalled, its threads not joined
      if (++check; s->live_session() || s->is_streaming() || !s->await_drain(0ms)) _exit(check);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(state.is_streaming());
  EXPECT_TRUE(feed.received(32).empty());
  EXPECT_FALSE(feed.wait_logins(2, 0.2));
}

TEST_F(State, SmallRingLosesNothingUnseen) {
  auto sink = std::make_shared<TestSink>();
  std::atomic<int> trades{0};
  sink->on_event = [&](const StreamEvent& e) {
    if (std::holds_alternative<events::Trade>(e)) {
      ++trades;
      std::this_thread::sleep_for(1ms);
    }
  };
  // Nothing but the trades comes down the line: the ring counts every event it drops, and a
  // heartbeat PING (the fake's, once a second) that finds it full would be counted beside them.
  feed.cmd({{"cmd", "login"},
            {"modes", json::array()},
            {"default", {{"mode", "ok"}, {"ping_ms", 0}}}});
  ASSERT_TRUE(start(sink, [](config::Config& c) { c.streaming.ring_size = 64; }));
  json rows = json::array();
  for (int i = 0; i < 2000; ++i) {
    rows.push_back({{"code", 22}, {"id", 1}, {"fields", {i, i, 1, 0, 100, 1, 8, 20240102}}});
  }
  feed.cmd({{"cmd", "ticks"}, {"rows", rows}});
  ASSERT_TRUE(wait_until([&] { return trades.load() + state.dropped_event_count() >= 2000; }));
  state.stop();
  EXPECT_EQ(trades.load() + state.dropped_event_count(), 2000u);
  EXPECT_GT(state.dropped_event_count(), 0u);
}

}  // namespace
}  // namespace velqor::strelq
