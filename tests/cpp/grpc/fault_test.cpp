// What a standard gRPC server never sends, from a raw HTTP/2 server: resets, GOAWAY, missing
// trailers, bad details, compressed and oversized messages, HTTP errors, unanswered pings.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/cpp/grpc/grpc_support.hpp"
#include "tests/cpp/support/fake_server.hpp"

namespace velqor::grpc {
namespace {

using namespace test;
using velqor::testing::FakeServer;

struct FaultCase {
  std::string request;
  std::size_t messages;  // delivered before the failure
  bool call_failed;      // the failure ends stream_call itself
  std::string display;
};

TEST(H2Fault, EachFaultBecomesItsChannelError) {
  FakeServer server("testing.h2_fault");
  PooledChannel ch = connect_plain(server.port());
  ch.max_message_size = 1000;
  const std::vector<FaultCase> cases = {
      {R"({})", 1, false, ""},
      {R"({"fault": "rst", "code": 7, "after": 1})", 1, false,
       "h2 stream refused: stream reset by server: REFUSED_STREAM (7)"},
      {R"({"fault": "rst", "code": 7, "head": false})", 0, true,
       "h2 stream refused: stream reset by server: REFUSED_STREAM (7)"},
      {R"({"fault": "rst", "code": 8, "after": 2})", 2, false,
       "h2 stream: stream reset by server: CANCEL (8)"},
      {R"({"fault": "rst", "code": 2, "after": 1})", 1, false,
       "h2 stream: stream reset by server: INTERNAL_ERROR (2)"},
      {R"({"fault": "no_trailers", "after": 2})", 2, false,
       "rpc failed: grpc-status=13: stream ended without trailers"},
      {R"({"fault": "bad_details"})", 0, true,
       "rpc failed: grpc-status=13: server sent an undecodable status trailer: invalid base64 byte "
       "0x21 at offset 0"},
      {R"({"fault": "compressed"})", 0, false,
       "rpc failed: grpc-status=13: compressed message received but no message encoding was "
       "agreed"},
      {R"({"fault": "oversized", "length": 1001})", 1, false,
       "rpc failed: grpc-status=11: Error, decoded message length too large: found 1001 bytes, the "
       "limit is: 1000 bytes"},
      {R"({"fault": "http_status", "status": 503})", 0, true,
       "rpc failed: grpc-status=14: unexpected HTTP status code 503"},
      {R"({"fault": "http_status", "status": 404})", 0, true,
       "rpc failed: grpc-status=12: unexpected HTTP status code 404"},
      {R"({"fault": "gzip"})", 0, true,
       "rpc failed: grpc-status=12: unsupported message encoding gzip"},
  };
  for (const auto& c : cases) {
    const Outcome out = call(ch, c.request);
    EXPECT_EQ(out.messages.size(), c.messages) << c.request;
    if (c.display.empty()) {
      EXPECT_FALSE(out.error) << c.request << ": " << out.error->display();
    } else {
      ASSERT_TRUE(out.error) << c.request;
      EXPECT_EQ(out.error->display(), c.display) << c.request;
      EXPECT_EQ(out.call_failed, c.call_failed) << c.request;
    }
    EXPECT_EQ(ch.in_flight->load(), 0u) << c.request;
  }
  // None of these broke the connection.
  EXPECT_EQ(server.command("conns"), "1");
}

TEST(H2Fault, GoawayCutsTheStreamAsAClosedConnectionAndTheNextCallReconnects) {
  FakeServer server("testing.h2_fault");
  PooledChannel ch = connect_plain(server.port());
  const Outcome cut = call(ch, R"({"fault": "goaway", "after": 1})");
  EXPECT_EQ(cut.messages.size(), 1u);
  ASSERT_TRUE(cut.error);
  EXPECT_TRUE(std::holds_alternative<ChannelError::H2ConnectionClosed>(cut.error->v))
      << cut.error->display();
  EXPECT_EQ(cut.error->display(), "h2 connection closed: stream cut off by GOAWAY (NO_ERROR)");

  const Outcome next = call(ch, R"({})");
  EXPECT_FALSE(next.error) << next.error->display();
  EXPECT_EQ(next.messages.size(), 1u);
  EXPECT_EQ(server.command("conns"), "2");
  EXPECT_EQ(ch.in_flight->load(), 0u);
}

// Frames larger than HTTP/2's default, their bytes coming in pieces: each message is read as soon
// as its last byte is in, with nothing after it on the wire yet (the server sends the status only
// once the messages were read), however the pieces cut the frames.
TEST(H2Fault, LargeFramesComingInPiecesAreEachReadOnceWhole) {
  FakeServer server("testing.h2_fault");
  PooledChannel ch = connect_plain(server.port());
  struct Case {
    std::vector<std::size_t> sizes;
    std::size_t piece;
  };
  const std::vector<Case> cases = {
      {{200000}, 7000},               // one frame in pieces smaller than a segment
      {{200000}, 65536},              // pieces as large as loopback's segments
      {{40000, 300000}, 30000},       // a piece ends one frame and starts the next
      {{20000, 20000, 20000}, 1500},  // frames just over the size a mark is set from
      {{300000}, 1 << 20},            // the whole frame after its header's first bytes
  };
  for (const auto& c : cases) {
    std::string sizes;
    for (std::size_t n : c.sizes) sizes += (sizes.empty() ? "" : ", ") + std::to_string(n);
    const std::string request =
        fmt::format(R"({{"fault": "trickle", "sizes": [{}], "piece": {}}})", sizes, c.piece);
    const Outcome out = run([&]() -> asio::awaitable<Outcome> {
      Outcome o;
      const auto req = bytes(request);
      auto stream = co_await stream_call(ch, "/x.Y/Get", req);
      if (!stream) {
        o.error = stream.error();
        co_return o;
      }
      for (std::size_t i = 0; i < c.sizes.size(); ++i) {
        auto item = co_await stream->next();
        if (!item || !*item) {
          if (!item) o.error = item.error();
          co_return o;
        }
        o.messages.push_back(std::move(**item));
      }
      server.command("release");
      auto end = co_await stream->next();
      if (!end) o.error = end.error();
      if (end && *end) o.messages.push_back(std::move(**end));
      co_return o;
    }());
    ASSERT_FALSE(out.error) << request << ": " << out.error->display();
    ASSERT_EQ(out.messages.size(), c.sizes.size()) << request;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      ASSERT_EQ(out.messages[i].size(), c.sizes[i]) << request;
      for (std::size_t j = 0; j < c.sizes[i]; ++j) {
        ASSERT_EQ(out.messages[i][j], j % 251) << request << " message " << i << " byte " << j;
      }
    }
  }
  EXPECT_EQ(server.command("conns"), "1");
}

TEST(H2Fault, UnansweredKeepalivePingFailsTheConnection) {
  FakeServer server("testing.h2_fault");
  ChannelSettings s = plain_settings(server.port());
  s.keepalive_interval = std::chrono::milliseconds(200);
  s.keepalive_timeout = std::chrono::milliseconds(300);
  PooledChannel ch = connect_plain(server.port(), s);
  const Outcome out = call(ch, R"({"fault": "mute_pings", "after": 1})");
  EXPECT_EQ(out.messages.size(), 1u);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->display(), "h2 connection closed: keep-alive ping timed out");
}

TEST(H2Fault, KeepalivePingsAnsweredKeepTheStreamOpen) {
  FakeServer server("testing.grpc_fake");
  ChannelSettings s = plain_settings(server.port());
  s.keepalive_interval = std::chrono::milliseconds(100);
  s.keepalive_timeout = std::chrono::milliseconds(1000);
  PooledChannel ch = connect_plain(server.port(), s);
  // The server hangs for longer than several ping rounds; only our timer ends the wait.
  const bool timed_out =
      run(times_out(collect(ch, "/x.Y/Get", R"({"count": 1, "hang_after": 1})"), 1600));
  EXPECT_TRUE(timed_out);
  EXPECT_EQ(ch.in_flight->load(), 0u);
}

}  // namespace
}  // namespace velqor::grpc
