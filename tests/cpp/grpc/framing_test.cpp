// gRPC message framing: the request body's prefix, the 4 GiB limit on the live call, and the
// response deframer fed in pieces of every size.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "core/error/error.hpp"
#include "core/grpc/framing.hpp"
#include "tests/cpp/grpc/grpc_support.hpp"
#include "tests/cpp/support/fake_server.hpp"

namespace velqor::grpc {
namespace {

using namespace test;
using Bytes = std::vector<std::uint8_t>;

// The body of one message: flag, big-endian length, payload.
Bytes framed(std::string_view payload, std::uint8_t flag = 0) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  Bytes out;
  out.reserve(kMessagePrefixSize + payload.size());
  out.push_back(flag);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  for (const char c : payload) out.push_back(static_cast<std::uint8_t>(c));
  return out;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const RpcFailure* rpc_failure(const ChannelError& e) {
  const auto* f = std::get_if<ChannelError::RpcFailed>(&e.v);
  return f ? &f->status : nullptr;
}

TEST(FrameMessage, PrefixIsTheUncompressedFlagAndTheBigEndianLength) {
  struct Case {
    std::size_t size;
    Bytes prefix;
  };
  for (const Case& c : {Case{0, {0, 0, 0, 0, 0}}, Case{42, {0, 0, 0, 0, 42}},
                        Case{300, {0, 0, 0, 1, 44}}, Case{0x010203, {0, 0, 1, 2, 3}}}) {
    Bytes message(c.size);
    for (std::size_t i = 0; i < c.size; ++i) message[i] = static_cast<std::uint8_t>(i * 7);
    auto body = frame_message(message);
    ASSERT_TRUE(body.has_value()) << c.size;
    ASSERT_EQ(body->size(), c.size + kMessagePrefixSize);
    EXPECT_EQ(Bytes(body->begin(), body->begin() + 5), c.prefix) << c.size;
    EXPECT_EQ(Bytes(body->begin() + 5, body->end()), message) << c.size;
  }
}

TEST(FrameMessage, FourGibibytesAndMoreAreRefusedAsResourceExhausted) {
  EXPECT_TRUE(check_message_size(0xFFFFFFFFull).has_value());
  for (const std::uint64_t n : {0x100000000ull, 0xFFFFFFFFFFFFFFFFull}) {
    auto refused = check_message_size(n);
    ASSERT_FALSE(refused.has_value()) << n;
    // What the caller sees: a gRPC status 8 error with the size.
    const Error e = grpc::to_error(refused.error());
    const auto* g = e.get<Error::Grpc>();
    ASSERT_NE(g, nullptr) << e.display();
    EXPECT_EQ(g->code, 8u);
    EXPECT_EQ(g->message,
              fmt::format("Cannot return body with more than 4GB of data but got {} bytes", n));
  }
}

// A read-only mapping of zero pages: a request of any length that costs no memory unless read.
class ZeroPages {
 public:
  explicit ZeroPages(std::size_t size) : size_(size) {
    void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    data_ = p == MAP_FAILED ? nullptr : static_cast<const std::uint8_t*>(p);
  }
  ~ZeroPages() {
    if (data_) munmap(const_cast<std::uint8_t*>(data_), size_);
  }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  bool ok() const { return data_ != nullptr; }

 private:
  std::size_t size_;
  const std::uint8_t* data_ = nullptr;
};

// The live call refuses a request too long for its prefix before it uses the connection; the
// length was once cut to 32 bits and the request sent with a wrong prefix.
TEST(StreamCall, OversizedRequestFailsBeforeAnythingIsSent) {
  velqor::testing::FakeServer server("testing.grpc_fake");
  PooledChannel ch = connect_plain(server.port());
  const ZeroPages request((std::size_t{1} << 32) + 1);
  ASSERT_TRUE(request.ok()) << "cannot map the request";

  const auto failure = run([&]() -> asio::awaitable<std::optional<ChannelError>> {
    auto stream = co_await stream_call(ch, "/x.Y/Get", request.bytes());
    if (stream) co_return std::nullopt;
    co_return stream.error();
  }());
  ASSERT_TRUE(failure.has_value()) << "the call was opened";
  const RpcFailure* f = rpc_failure(*failure);
  ASSERT_NE(f, nullptr) << failure->display();
  EXPECT_EQ(f->code, 8u);
  EXPECT_EQ(f->message, "Cannot return body with more than 4GB of data but got 4294967297 bytes");
  EXPECT_EQ(ch.in_flight->load(), 0u);
  EXPECT_EQ(server.command("calls"), "0");
  // The channel serves the next call as before.
  EXPECT_EQ(call(ch, R"({"count": 2})").messages.size(), 2u);
  EXPECT_EQ(server.command("calls"), "1");
}

struct DeframeCase {
  const char* what;
  std::uint64_t limit;
  Bytes body;
  std::vector<std::string> messages;  // delivered before any error
  std::optional<RpcFailure> error;    // from feed, or else from finish
};

const std::vector<DeframeCase>& deframe_cases() {
  static const std::vector<DeframeCase> cases = {
      {"messages of every length",
       64,
       framed("ab") + framed("") + framed("xyz"),
       {"ab", "", "xyz"},
       std::nullopt},
      {"zero-length message alone", 64, framed(""), {""}, std::nullopt},
      {"message exactly at the limit", 3, framed("abc"), {"abc"}, std::nullopt},
      {"compressed flag after a message",
       64,
       framed("ab") + framed("z", 1),
       {"ab"},
       RpcFailure{13, "compressed message received but no message encoding was agreed", {}, {}}},
      {"message over the limit after one within it",
       4,
       framed("abcd") + framed("abcde"),
       {"abcd"},
       RpcFailure{11,
                  "Error, decoded message length too large: found 5 bytes, the limit is: 4 bytes",
                  {},
                  {}}},
      // Refused from the prefix: nothing of the payload needs to arrive.
      {"oversize prefix alone",
       4,
       Bytes{0, 0xFF, 0xFF, 0xFF, 0xFF},
       {},
       RpcFailure{11,
                  "Error, decoded message length too large: found 4294967295 bytes, the limit "
                  "is: 4 bytes",
                  {},
                  {}}},
      {"body ends inside a prefix",
       64,
       framed("a") + Bytes{0, 0},
       {"a"},
       RpcFailure{13, "stream ended inside a message", {}, {}}},
      {"body ends inside a payload",
       64,
       Bytes{0, 0, 0, 0, 3, 'a'},
       {},
       RpcFailure{13, "stream ended inside a message", {}, {}}},
  };
  return cases;
}

// Every way to cut the body into pieces: whole, byte by byte, and each cut into two.
std::vector<std::vector<Bytes>> splits(const Bytes& body) {
  std::vector<std::vector<Bytes>> out;
  out.push_back({body});
  std::vector<Bytes> bytewise;
  for (auto b : body) bytewise.push_back({b});
  out.push_back(bytewise);
  for (std::size_t k = 0; k <= body.size(); ++k) {
    out.push_back({Bytes(body.begin(), body.begin() + k), Bytes(body.begin() + k, body.end())});
  }
  return out;
}

TEST(MessageDeframer, SameMessagesAndErrorWhereverTheBodyIsCut) {
  for (const DeframeCase& c : deframe_cases()) {
    for (const auto& pieces : splits(c.body)) {
      SCOPED_TRACE(::testing::Message() << c.what << ", " << pieces.size() << " pieces");
      MessageDeframer deframer(c.limit);
      std::vector<Message> got;
      std::optional<ChannelError> error;
      for (const Bytes& piece : pieces) {
        auto fed = deframer.feed(piece, got);
        if (!fed) {
          error = fed.error();
          break;
        }
      }
      if (!error) {
        if (auto done = deframer.finish(); !done) error = done.error();
      }
      std::vector<std::string> texts;
      for (const auto& m : got) texts.push_back(text(m));
      EXPECT_EQ(texts, c.messages);
      ASSERT_EQ(error.has_value(), c.error.has_value());
      if (error) {
        const RpcFailure* f = rpc_failure(*error);
        ASSERT_NE(f, nullptr) << error->display();
        EXPECT_EQ(f->code, c.error->code);
        EXPECT_EQ(f->message, c.error->message);
      }
    }
  }
}

// The follower reads only the heads: wherever the bytes are cut, it sees every record end
// (empty ones too) in the piece that holds the end, and knows what is left of the one in progress.
TEST(RecordFollower, SeesEveryEndAndWhatIsLeftWhereverTheBytesAreCut) {
  const Bytes body = framed("") + framed("abc") + framed(std::string(300, 'x')) + framed("") +
                     framed("last") + Bytes{0, 0, 0};  // and three bytes of a prefix
  // Where each record's body ends, and where the prefix of each non-empty one ends.
  const std::vector<std::size_t> ends_at = {5, 13, 318, 323, 332};
  const std::vector<std::pair<std::size_t, std::size_t>> bodies = {{10, 13}, {18, 318}, {328, 332}};
  for (const auto& pieces : splits(body)) {
    SCOPED_TRACE(::testing::Message() << pieces.size() << " pieces");
    MessageFollower follower;
    std::size_t offset = 0;
    std::vector<std::pair<std::size_t, std::size_t>> ends;  // the pieces each end came in
    for (const Bytes& piece : pieces) {
      follower.follow(piece.data(), piece.size(),
                      [&] { ends.emplace_back(offset, offset + piece.size()); });
      offset += piece.size();
      std::uint32_t left = 0;
      for (const auto& [from, to] : bodies) {
        if (offset >= from && offset < to) left = static_cast<std::uint32_t>(to - offset);
      }
      EXPECT_EQ(follower.left(), left) << "at " << offset;
    }
    ASSERT_EQ(ends.size(), ends_at.size());
    for (std::size_t i = 0; i < ends.size(); ++i) {
      EXPECT_LT(ends[i].first, ends_at[i]);
      EXPECT_GE(ends[i].second, ends_at[i]);
    }
  }
}

// A frame's head: its 24-bit length, then the type, flags and stream. A message's prefix: the
// flag, then its 32-bit length.
Bytes frame_head(std::uint32_t length) {
  return {static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length), 0x00, 0x01, 0x00, 0x00, 0x00, 0x01};
}
Bytes message_prefix(std::uint32_t length) {
  return {0x00, static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

// A record of `length` body bytes, then the head of one of 5: what is left after the first head,
// the first record's end once its body has come (and not before), and the next head read right
// after it, with the bytes cut inside the head, inside the body and at its end.
template <class Follower>
void follows_a_record_of(std::uint32_t length, Bytes (*head)(std::uint32_t)) {
  SCOPED_TRACE(::testing::Message() << "a body of " << length << " bytes");
  const Bytes first = head(length);
  const Bytes all = first + Bytes(length, 0xAB) + head(5);
  const std::size_t body_end = first.size() + length;
  for (const std::size_t cut : {std::size_t{1}, first.size() - 1, first.size(),
                                first.size() + length / 2, body_end}) {
    SCOPED_TRACE(::testing::Message() << "cut at " << cut);
    Follower follower;
    std::size_t ends = 0;
    follower.follow(all.data(), cut, [&] { ++ends; });
    if (cut == first.size()) {
      EXPECT_EQ(follower.left(), length);
    } else if (cut > first.size() && cut < body_end) {
      EXPECT_EQ(follower.left(), body_end - cut);
    }
    EXPECT_EQ(ends, cut >= body_end ? 1u : 0u);
    follower.follow(all.data() + cut, all.size() - cut, [&] { ++ends; });
    EXPECT_EQ(ends, 1u);
    EXPECT_EQ(follower.left(), 5u) << "the next head, read after the first record";
  }
}

// Lengths with each byte of the length field set, up to the largest a frame can give.
TEST(RecordFollower, ReadsEveryByteOfTheLengthInTheHead) {
  for (const std::uint32_t length :
       {0u, 1u, 0x102u, 0xFFFFu, 0x10000u, 0x10203u, 0x800000u, 0xFFFFFFu}) {
    follows_a_record_of<H2FrameFollower>(length, frame_head);
    follows_a_record_of<MessageFollower>(length, message_prefix);
  }
  // A message of 16 MiB and more: its prefix's top byte set.
  follows_a_record_of<MessageFollower>(0x1000001u, message_prefix);
}

TEST(MessageDeframer, RefusesEverythingAfterAFramingError) {
  MessageDeframer deframer(64);
  std::vector<Message> got;
  ASSERT_FALSE(deframer.feed(framed("a", 1), got).has_value());
  auto again = deframer.feed(framed("b"), got);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(rpc_failure(again.error())->code, 13u);
  EXPECT_TRUE(got.empty());
  EXPECT_FALSE(deframer.finish().has_value());
}

}  // namespace
}  // namespace velqor::grpc
