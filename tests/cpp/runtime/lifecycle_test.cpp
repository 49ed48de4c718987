// The runtime against the DRAVOQ fake: a call cancelled from a foreign thread gives back every
// permit and channel lease before it reports its end (and the server sees the cancel); the
// blocking pool, however busy, never holds up a login or a name lookup; shutdown with calls in
// flight cancels them and joins every thread, and the next use builds a new runtime.
#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "core/async/spawn_call.hpp"
#include "core/client/dravoq_calls.hpp"
#include "core/dravoq/client.hpp"
#include "core/dravoq/endpoints/endpoint_table.hpp"
#include "tests/cpp/support/dravoq_fixture.hpp"
#include "tests/cpp/support/eventually.hpp"
#include "tests/cpp/support/synthetic_rows.hpp"
#include "tests/cpp/support/threads.hpp"

namespace velqor::runtime {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::DravoqFixture;
using testing::eventually;
using testing::expect_all_returned;
using testing::sharded_trade_request;
using testing::threads_named;

endpoints::RequestBuilder eod_request() {
  endpoints::RequestBuilder b(
      *endpoints::find_endpoint("stock_history_eod"),
      {std::string("AAPL"), std::string("20240102"), std::string("20240105")});
  b.set_timeout_ms(20000);
  return b;
}

json hang() { return json::array({json::array({{{"hang", true}}})}); }
json eod_rows(int n) {
  return json::array(
      {json::array({{{"table", testing::synthetic_table(decode::TickKind::Eod, n)}}})});
}

std::size_t permits_in_use(DravoqFixture& f) {
  return f.client().semaphore().capacity() - f.client().semaphore().available();
}

int cancelled_on_server(DravoqFixture& f) { return f.command({{"cmd", "cancelled"}})["cancelled"]; }

TEST(Lifecycle, CancelFromAForeignThreadGivesEverythingBackAndTheServerSeesIt) {
  const struct {
    const char* name;
    const char* method;
    std::uint32_t pool;
    endpoints::RequestBuilder request;
  } cases[] = {
      {"single stream", "GetStockHistoryEod", 2, eod_request()},
      {"sharded", "GetStockHistoryTrade", 4, sharded_trade_request()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DravoqFixture f(c.pool);
    f.script(c.method, hang());
    auto h = client::buffered_call(f.shared_client(), c.request);
    // Every stream the call opened has reached the server.
    ASSERT_TRUE(eventually([&] {
      const std::size_t held = permits_in_use(f);
      return held > 0 && f.requests().size() == held;
    }));
    const std::size_t streams = permits_in_use(f);

    std::thread([&h] { h.cancel(); }).join();
    ASSERT_TRUE(h.wait_for(10s));
    expect_all_returned(f);  // at once: nothing is given back after the end is reported
    auto out = h.take();
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind, async::AbnormalEnd::Kind::Cancelled)
        << async::describe(out.error());
    EXPECT_TRUE(eventually([&] { return cancelled_on_server(f) == static_cast<int>(streams); }))
        << cancelled_on_server(f) << " of " << streams << " streams seen cancelled";
  }
}

// Occupies every thread of the blocking pool until released, with more jobs queued behind.
class BusyBlockingPool {
 public:
  // Every thread of the pool blocked, and more jobs queued behind them. The pool's own size,
  // not a count of its threads by name: a thread still starting has not named itself yet, and
  // would then take a queued job after the count.
  BusyBlockingPool() {
    const std::size_t threads = kBlockingThreads;
    for (std::size_t i = 0; i < threads + 8; ++i) {
      asio::post(blocking_pool(), [this] {
        std::unique_lock lock(mu_);
        ++blocked_;
        cv_.notify_all();
        cv_.wait(lock, [this] { return released_; });
      });
    }
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return blocked_ == threads; });
  }
  ~BusyBlockingPool() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    drain_blocking_pool();
  }
  std::size_t blocked() {
    std::lock_guard lock(mu_);
    return blocked_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t blocked_ = 0;
  bool released_ = false;
};

TEST(Lifecycle, ABusyBlockingPoolHoldsUpNeitherLoginNorNameLookup) {
  DravoqFixture f(1);
  BusyBlockingPool busy;
  const std::size_t blocked = busy.blocked();
  ASSERT_GT(blocked, 0u);

  config::Config cfg = f.client().config();
  cfg.market_data.host = "localhost";  // a name: the channel's connect looks it up
  auto connect =
      client::connect_call(auth::Credentials::email_password("user@example.com", "pw"), cfg);
  ASSERT_TRUE(connect.wait_for(20s)) << "the connect waited for the blocking pool";
  auto c = connect.take();
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE(c->has_value()) << c->error().display();
  EXPECT_EQ(busy.blocked(), blocked);  // the pool was still full all along
}

// Threads of any velqor runtime in this process.
std::size_t runtime_threads() { return threads_named("velqor-"); }

TEST(Lifecycle, ShutdownWithCallsInFlightCancelsThemAndJoinsEveryThread) {
  DravoqFixture f(2);
  f.script("GetStockHistoryEod", hang());

  // Refused from a thread of the runtime: it would have to join itself.
  EXPECT_FALSE(block_on([]() -> asio::awaitable<bool> { co_return shutdown().has_value(); }()));

  // Two calls stream, a third waits for a permit.
  std::vector<async::CallHandle<Result<decode::AnyDecoded>>> calls;
  std::atomic<int> callbacks{0};
  for (int i = 0; i < 3; ++i) {
    calls.push_back(client::buffered_call(f.shared_client(), eod_request()));
    calls.back().on_complete([&callbacks] { ++callbacks; });
  }
  ASSERT_TRUE(eventually(
      [&] { return f.client().semaphore().waiting() == 1 && f.requests().size() == 2; }));
  ASSERT_GT(runtime_threads(), 0u);

  ASSERT_TRUE(shutdown().has_value());
  EXPECT_EQ(runtime_threads(), 0u);
  EXPECT_EQ(worker_count(), 0u);
  for (auto& c : calls) {
    ASSERT_TRUE(c.done());
    auto out = c.take();
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind, async::AbnormalEnd::Kind::Cancelled)
        << async::describe(out.error());
  }
  EXPECT_EQ(callbacks.load(), 3);  // run before the completion thread was joined
  expect_all_returned(f);

  // The next use builds a new runtime. The old client's connections are served by no thread
  // any more: it is refused at once rather than left to its deadline.
  auto stale = client::buffered_call(f.shared_client(), eod_request());
  ASSERT_TRUE(stale.wait_for(10s));
  auto refused = stale.take();
  ASSERT_TRUE(refused.has_value());
  ASSERT_FALSE(refused->has_value());
  EXPECT_EQ(refused->error().display(),
            "transport error (connection_closed): the client was built on a runtime that has "
            "since shut down (or in the parent of this forked process); construct a new client");
  EXPECT_GT(worker_count(), 0u);

  // A client built on the new runtime works.
  f.script("GetStockHistoryEod", eod_rows(3));
  auto connect = client::connect_call(auth::Credentials::email_password("user@example.com", "pw"),
                                      f.client().config());
  auto fresh = connect.take();
  ASSERT_TRUE(fresh.has_value());
  ASSERT_TRUE(fresh->has_value()) << fresh->error().display();
  auto rows = client::buffered_call(**fresh, eod_request()).take();
  ASSERT_TRUE(rows.has_value());
  ASSERT_TRUE(rows->has_value()) << rows->error().display();
  EXPECT_EQ(std::get<static_cast<std::size_t>(decode::TickKind::Eod)>(**rows).row_count(), 3u);
}

}  // namespace
}  // namespace velqor::runtime
