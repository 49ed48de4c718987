// The channel against a standard gRPC server we did not write (grpcio), over h2c.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/cpp/grpc/grpc_support.hpp"
#include "tests/cpp/support/fake_server.hpp"

namespace velqor::grpc {
namespace {

using namespace test;
using velqor::testing::FakeServer;

// Runs whole calls through the channel and checks what the caller gets back: messages, status,
// hints and flow control. The request body is a small JSON script that tells the server what to
// do, such as how many messages to send, how large, and which status to end with; call sends it
// and gathers an Outcome. One server and one channel serve the whole suite, so a claim left behind
// on in_flight would show up in a later test. Tests that change limits or windows, or count load
// per channel, open their own channels to the same server.
class GrpcioTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new FakeServer("testing.grpc_fake");
    channel_ = new PooledChannel(connect_plain(server_->port()));
  }
  static void TearDownTestSuite() {
    // Reverse order of creation: the channel goes while the server it is connected to still
    // exists.
    delete channel_;
    delete server_;
  }
  static FakeServer* server_;
  static PooledChannel* channel_;
};
FakeServer* GrpcioTest::server_ = nullptr;
PooledChannel* GrpcioTest::channel_ = nullptr;

// Reads the first four bytes as a big-endian number, so 0, 0, 7, 208 gives 7 * 256 + 208 = 2000.
// The message must hold at least four bytes; nothing here checks it.
std::uint32_t index_of(const Message& m) {
  return (std::uint32_t{m[0]} << 24) | (std::uint32_t{m[1]} << 16) | (std::uint32_t{m[2]} << 8) |
         m[3];
}

TEST_F(GrpcioTest, StreamsManyMessagesInOrder) {
  const auto out = call(*channel_, R"({"count": 2000, "size": 3000})");
  ASSERT_FALSE(out.error) << out.error->display();
  ASSERT_EQ(out.messages.size(), 2000u);
  for (std::uint32_t i = 0; i < 2000; ++i) {
    ASSERT_EQ(out.messages[i].size(), 3000u);
    ASSERT_EQ(index_of(out.messages[i]), i);
    // The last byte repeats the index modulo 251, so message 1999 ends in 242. With the index in
    // the head and this in the tail, a body cut short or mixed with its neighbour is noticed.
    ASSERT_EQ(out.messages[i].back(), i % 251);
  }
  // The stream is a local of collect, so its claim on the channel is already given back when call
  // returns.
  EXPECT_EQ(channel_->in_flight->load(), 0u);
}

TEST_F(GrpcioTest, SendsTheRequestHeadersAndOneMessage) {
  const std::string request = R"({"echo": true})";
  const auto out = call(*channel_, request, "/BetaEndpoints.BetaQuorvinDesk/GetCalendarOpenToday");
  ASSERT_FALSE(out.error) << out.error->display();
  ASSERT_EQ(out.messages.size(), 1u);
  const std::string echo = text(out.messages[0]);
  EXPECT_NE(echo.find(R"("method": "/BetaEndpoints.BetaQuorvinDesk/GetCalendarOpenToday")"),
            std::string::npos)
      << echo;
  // The closing quote is left out of the pattern on purpose: text may follow the version in the
  // header.
  EXPECT_NE(echo.find(R"(["user-agent", "velqor-grpc/0.5.0)"), std::string::npos) << echo;
  EXPECT_EQ(echo.find("grpc-timeout"), std::string::npos) << echo;
  std::string hex;
  // The server echoes the body as lower-case hex, so the request starts with 7b22. The cast keeps
  // bytes from 0x80 up from being formatted as negative numbers.
  for (const char c : request) hex += fmt::format("{:02x}", static_cast<unsigned char>(c));
  EXPECT_NE(echo.find(fmt::format(R"("request": "{}")", hex)), std::string::npos) << echo;
}

TEST_F(GrpcioTest, TrailersOnlyReplies) {
  const auto ok = call(*channel_, R"({})");
  EXPECT_FALSE(ok.error);
  EXPECT_TRUE(ok.messages.empty());

  const auto failed = call(*channel_, R"({"code": 5, "message": "no such symbol"})");
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->display(), "rpc failed: grpc-status=5: no such symbol");
  EXPECT_EQ(channel_->in_flight->load(), 0u);
}

TEST_F(GrpcioTest, EveryStatusCodeWithItsMessageAfterMessages) {
  for (std::uint32_t code = 1; code <= 16; ++code) {
    // Doubled braces are fmt's escape for literal ones. The percent sign and the non-ASCII letter
    // both travel percent-encoded in the status message, so a missed decoding step would change
    // the text compared below.
    const auto out =
        call(*channel_,
             fmt::format(R"({{"count": 2, "code": {}, "message": "c{} 100% ü"}})", code, code));
    ASSERT_TRUE(out.error) << code;
    EXPECT_EQ(out.messages.size(), 2u) << code;
    const auto* f = std::get_if<ChannelError::RpcFailed>(&out.error->v);
    ASSERT_NE(f, nullptr) << out.error->display();
    EXPECT_EQ(f->status.code, code);
    EXPECT_EQ(f->status.message, fmt::format("c{} 100% ü", code));
    // Hints the server did not send must stay empty, not turn into zero.
    EXPECT_FALSE(f->status.retry_after);
    EXPECT_FALSE(f->status.http_status_code);
  }
}

TEST_F(GrpcioTest, RetryHintAndHttpStatusHint) {
  const auto out = call(
      *channel_,
      R"({"count": 1, "code": 8, "message": "slow down", "retry_ms": 2500, "http_status_code": "429"})");
  ASSERT_TRUE(out.error);
  const auto* f = std::get_if<ChannelError::RpcFailed>(&out.error->v);
  ASSERT_NE(f, nullptr) << out.error->display();
  EXPECT_EQ(f->status.code, 8u);
  EXPECT_EQ(f->status.message, "slow down");
  ASSERT_TRUE(f->status.retry_after);
  EXPECT_EQ(*f->status.retry_after, std::chrono::milliseconds(2500));
  EXPECT_EQ(f->status.http_status_code, std::optional<std::uint16_t>(429));

  const auto only = call(*channel_, R"({"code": 14, "message": "busy", "retry_ms": 1000})");
  ASSERT_TRUE(only.error);
  const auto* g = std::get_if<ChannelError::RpcFailed>(&only.error->v);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->status.retry_after,
            std::optional<std::chrono::nanoseconds>(std::chrono::seconds(1)));
}

TEST_F(GrpcioTest, ServerAbortMidStream) {
  const auto out =
      call(*channel_, R"({"count": 10, "abort_after": 3, "code": 13, "message": "boom"})");
  ASSERT_TRUE(out.error);
  // The call itself opened; the error came from a later read, after the three messages that had
  // arrived.
  EXPECT_FALSE(out.call_failed);
  EXPECT_EQ(out.messages.size(), 3u) << out.error->display();
  EXPECT_EQ(out.error->display(), "rpc failed: grpc-status=13: boom");
}

TEST_F(GrpcioTest, OversizedMessageFailsAsNonTransientAfterTheEarlierOnes) {
  ChannelSettings s = plain_settings(server_->port());
  PooledChannel small = connect_plain(server_->port(), s);
  // The limit is set on this private channel after connecting, so the shared one keeps its own. It
  // is inclusive: 1000 bytes pass, 1001 fail on the first message, which is why none is delivered
  // below.
  small.max_message_size = 1000;
  const auto exact = call(small, R"({"count": 1, "size": 1000})");
  EXPECT_FALSE(exact.error);
  const auto out = call(small, R"({"count": 3, "size": 1001})");
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.messages.size(), 0u);
  const auto* f = std::get_if<ChannelError::RpcFailed>(&out.error->v);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->status.code, 11u);  // OUT_OF_RANGE: never retried
  EXPECT_EQ(f->status.message,
            "Error, decoded message length too large: found 1001 bytes, the limit is: 1000 bytes");
  // The connection stays usable.
  EXPECT_FALSE(call(small, R"({"count": 2, "size": 10})").error);
}

TEST_F(GrpcioTest, SlowReaderSlowsTheServer) {
  ChannelSettings s = plain_settings(server_->port());
  // Each message takes 16,384 bytes plus gRPC's five-byte prefix. Four need 65,556 bytes, just
  // over the 65,536 of the window, so three whole ones fit before the reader has to make room.
  s.stream_window_kib = 64;
  s.connection_window_kib = 64;
  PooledChannel ch = connect_plain(server_->port(), s);
  // The coroutine uses the captures through the lambda object, which must outlive it. It does,
  // because run blocks until the result is there, within the same full expression.
  const auto [sent, total] = run([&]() -> asio::awaitable<std::pair<int, int>> {
    const auto req = bytes(R"({"count": 500, "size": 16384})");
    auto stream = co_await stream_call(ch, "/x.Y/Get", req);
    // ASSERT macros use a plain return, which a coroutine cannot contain. Negative numbers name
    // the step that failed instead, and the check on sent catches them.
    if (!stream) co_return std::pair(-1, 0);
    auto first = co_await stream->next();
    if (!first || !*first) co_return std::pair(-2, 0);
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(700));
    co_await t.async_wait(asio::use_awaitable);
    // Asked after the pause and before the next read, since reading on would let the server send
    // more and blur the count.
    const int sent = std::stoi(server_->command("sent"));
    // Then the rest, in bursts: the windows held back for queued messages reopen every time
    // the reader catches up.
    int total = 1;
    for (;;) {
      auto item = co_await stream->next();
      // An error ends the loop just like the normal end; it shows up afterwards as a total below
      // 500.
      if (!item || !*item) break;
      if (++total % 50 == 0) {
        t.expires_after(std::chrono::milliseconds(20));
        co_await t.async_wait(asio::use_awaitable);
      }
    }
    co_return std::pair(sent, total);
  }());
  ASSERT_GT(sent, 0);
  // 64 KiB of window holds a handful of 16 KiB messages (plus grpcio's own buffering), far
  // below the 500 the server would push to a reader that never pushed back.
  EXPECT_LT(sent, 60);
  EXPECT_EQ(total, 500);
}

TEST_F(GrpcioTest, ConcurrentCallsShareOneChannel) {
  const auto outs = run([&]() -> asio::awaitable<std::vector<Outcome>> {
    using namespace asio::experimental::awaitable_operators;
    // The operator runs both calls at once and waits for both. A channel error is returned inside
    // the Outcome, not thrown, so one failed call does not cancel the other.
    auto [a, b] = co_await (collect(*channel_, "/x.Y/A", R"({"count": 300, "size": 2000})") &&
                            collect(*channel_, "/x.Y/B", R"({"count": 200, "size": 5000})"));
    co_return std::vector<Outcome>{a, b};
  }());
  EXPECT_FALSE(outs[0].error) << outs[0].error->display();
  EXPECT_FALSE(outs[1].error) << outs[1].error->display();
  EXPECT_EQ(outs[0].messages.size(), 300u);
  EXPECT_EQ(outs[1].messages.size(), 200u);
  EXPECT_EQ(channel_->in_flight->load(), 0u);
}

TEST_F(GrpcioTest, ConcurrentCallsSpreadOverThePoolByLoad) {
  std::vector<PooledChannel> chans;
  for (int i = 0; i < 3; ++i) chans.push_back(connect_plain(server_->port()));
  auto pool = ChannelPool::create(std::move(chans));
  const auto counts = run([&]() -> asio::awaitable<std::vector<std::uint64_t>> {
    std::vector<std::uint64_t> seen;
    auto snapshot = [&] {
      for (std::size_t i = 0; i < pool->size(); ++i)
        seen.push_back(pool->channel(i).in_flight->load());
    };
    std::vector<ChannelLease> leases;
    std::vector<DeadlineStream> streams;
    // The server sends one message and then holds the call open, so each stream keeps its claim
    // until it is destroyed here.
    const auto req = bytes(R"({"count": 1, "hang_after": 1})");
    for (int i = 0; i < 3; ++i) {
      leases.push_back(pool->pick());
      auto s = co_await stream_call(leases.back().channel(), "/x.Y/Get", req);
      if (!s) co_return seen;
      streams.push_back(std::move(*s));
    }
    snapshot();  // one lease and one stream claim on each channel
    leases.clear();
    snapshot();  // open streams still count as load
    leases.push_back(pool->pick());
    snapshot();
    leases.clear();
    streams.clear();
    snapshot();
    co_return seen;
  }());
  // Which channel takes the fourth lease is not fixed, so entries 6 to 8 are compared with
  // themselves and only their sum is checked below, 2 + 1 + 1 = 4. The size guards keep an early
  // return, which leaves fewer entries, from reading past the end.
  EXPECT_EQ(counts, (std::vector<std::uint64_t>{2, 2, 2, 1, 1, 1, counts.size() > 6 ? counts[6] : 0,
                                                counts.size() > 7 ? counts[7] : 0,
                                                counts.size() > 8 ? counts[8] : 0, 0, 0, 0}));
  ASSERT_EQ(counts.size(), 12u);
  EXPECT_EQ(counts[6] + counts[7] + counts[8], 4u);  // one channel took the new lease
}

TEST_F(GrpcioTest, InvalidMethodPathIsRefusedBeforeAnything) {
  const auto out = call(*channel_, "{}", "BetaEndpoints/Get");
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->display(),
            "invalid method path \"BetaEndpoints/Get\": path does not start with slash");
  const auto bad = call(*channel_, "{}", "/a b");
  EXPECT_EQ(bad.error->display(), "invalid method path \"/a b\": invalid uri character");
  EXPECT_EQ(channel_->in_flight->load(), 0u);
}

}  // namespace
}  // namespace velqor::grpc
