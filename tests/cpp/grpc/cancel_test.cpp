// A call cancelled at each of its waits gives back its lease and its stream claim, and a call
// cancelled on the wire is reset (the server's handler ends).
#include <gtest/gtest.h>

#include <thread>

#include "tests/cpp/grpc/grpc_support.hpp"
#include "tests/cpp/support/fake_server.hpp"

namespace velqor::grpc {
namespace {

using namespace test;
using velqor::testing::FakeServer;

// Leases a channel, opens the call and reads up to `reads` messages, then waits for one more.
asio::awaitable<int> leased_call(const ChannelPool& pool, std::string_view request, int reads) {
  ChannelLease lease = pool.pick();
  const auto req = bytes(request);
  auto stream = co_await stream_call(lease.channel(), "/x.Y/Get", req);
  if (!stream) co_return -1;
  for (int i = 0; i <= reads; ++i) {
    auto item = co_await stream->next();
    if (!item || !*item) co_return -2;
  }
  co_return 0;
}

// Polls a fake's counter until it reads `want` (the server notices a reset asynchronously).
bool eventually(FakeServer& server, const std::string& cmd, const std::string& want) {
  for (int i = 0; i < 100; ++i) {
    if (server.command(cmd) == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(Cancel, WhileWaitingForTheHeadAndForAMessage) {
  FakeServer server("testing.grpc_fake");
  std::vector<PooledChannel> chans;
  chans.push_back(connect_plain(server.port()));
  auto pool = ChannelPool::create(std::move(chans));
  const auto& counter = *pool->channel(0).in_flight;

  struct Case {
    std::string request;
    int reads;
  };
  for (const Case& c :
       {Case{R"({"hang_before": true})", 0}, Case{R"({"count": 1, "hang_after": 1})", 1}}) {
    EXPECT_TRUE(run(times_out(leased_call(*pool, c.request, c.reads), 300))) << c.request;
    EXPECT_EQ(counter.load(), 0u) << c.request;
    EXPECT_TRUE(eventually(server, "active", "0")) << c.request << ": the call was not reset";
  }
  // The channel is still good for the next call.
  EXPECT_EQ(call(pool->channel(0), R"({"count": 3})").messages.size(), 3u);
}

TEST(Cancel, DroppingAnUnreadStreamResetsTheCall) {
  FakeServer server("testing.grpc_fake");
  PooledChannel ch = connect_plain(server.port());
  const bool opened = run([&]() -> asio::awaitable<bool> {
    const auto req = bytes(R"({"count": 100000, "size": 1000})");
    auto stream = co_await stream_call(ch, "/x.Y/Get", req);
    co_return stream.has_value() && ch.in_flight->load() == 1;
  }());
  EXPECT_TRUE(opened);
  EXPECT_EQ(ch.in_flight->load(), 0u);
  EXPECT_TRUE(eventually(server, "active", "0"));
}

TEST(Cancel, WhileWaitingForReadiness) {
  FakeServer server("testing.h2_fault");
  std::vector<PooledChannel> chans;
  chans.push_back(connect_plain(server.port()));
  auto pool = ChannelPool::create(std::move(chans));
  // The connection dies; the next call has to reconnect, and the server never answers.
  EXPECT_TRUE(call(pool->channel(0), R"({"fault": "goaway"})").error);
  EXPECT_EQ(server.command("silent"), "ok");
  EXPECT_TRUE(run(times_out(leased_call(*pool, "{}", 0), 300)));
  EXPECT_EQ(pool->channel(0).in_flight->load(), 0u);
  EXPECT_EQ(server.command("normal"), "ok");
  EXPECT_FALSE(call(pool->channel(0), "{}").error);
}

}  // namespace
}  // namespace velqor::grpc
