// The login conversation and the frame reader against the fake flat-file server over TLS: the
// orders of the server's login frames, refusals, unexpected codes, the client's own two frames,
// and streams that end mid-frame or announce an oversize frame.
#include <gtest/gtest.h>

#include <asio/awaitable.hpp>

#include "core/async/spawn_call.hpp"
#include "core/flatfiles/download.hpp"
#include "core/flatfiles/session.hpp"
#include "core/flatfiles/settings.hpp"
#include "tests/cpp/flatfiles/flatfile_fixture.hpp"

namespace velqor::flatfiles::test {
namespace {

using nlohmann::json;

template <class T>
Result<T> run(asio::awaitable<Result<T>> body) {
  auto outcome = async::spawn_call(std::move(body)).take();
  if (!outcome) throw std::runtime_error("ended abnormally: " + describe(outcome.error()));
  return std::move(*outcome);
}

// The bundle of a login; the session is closed inside the call.
asio::awaitable<Result<std::string>> login_bundle(ServerTarget target, PullSettings settings) {
  // Built as a named local first: GCC 12 mishandles a braced argument inside a co_await.
  auto login =
      legacy_login(std::move(target), user(), {settings.verifier, settings.desk_version});
  auto session = co_await std::move(login);
  if (!session) co_return std::unexpected(std::move(session.error()));
  co_return std::move(session->bundle);
}

json frame(int code, const std::string& hex = "") {
  return {{"code", code}, {"id", "login"}, {"hex", hex}};
}

TEST(Login, ServerFrameOrders) {
  FlatFileFake fake(1);
  const config::Config c = fake_config(fake);
  struct Case {
    const char* name;
    json frames;
    std::string bundle;  // when it succeeds
    std::string error;   // display text when it fails
  };
  const json five_keepalives = json::array({frame(100), frame(100), frame(100), frame(100), frame(100)});
  json token_then_keepalives = json::array({frame(1)});
  for (const auto& f : five_keepalives) token_then_keepalives.push_back(f);
  json six_bundles = json::array();
  for (int i = 0; i < 6; ++i) six_bundles.push_back(frame(3, "6161"));
  const std::vector<Case> cases = {
      {"bundle then token", json::array({frame(3, "7065726d73"), frame(1), frame(0)}), "perms", ""},
      {"token then bundle", json::array({frame(1), frame(3, "6162")}), "ab", ""},
      {"connected grants the token", json::array({frame(4), frame(3, "78")}), "x", ""},
      {"keep-alives between", json::array({frame(100), frame(3, "78"), frame(100), frame(1)}), "x",
       ""},
      {"empty bundle", json::array({frame(3), frame(1)}), "", ""},
      {"a later bundle replaces", json::array({frame(3, "61"), frame(3, "62"), frame(1)}), "b", ""},
      {"non-UTF-8 bundle", json::array({frame(1), frame(3, "fffe41")}),
       "\xEF\xBF\xBD\xEF\xBF\xBD" "A", ""},
      {"token and five keep-alives", token_then_keepalives, "",
       "authentication error (server error): market-data auth did not return METADATA bundle"},
      {"six bundles", six_bundles, "",
       "authentication error (server error): market-data auth did not return SESSION_TOKEN"},
      {"refused with reason 12", json::array({frame(102, "000c")}), "",
       "FLATFILES unavailable: market-data auth rejected (RemoveReason ord=12)"},
      {"refused, one byte", json::array({frame(102, "00")}), "",
       "FLATFILES unavailable: market-data auth rejected (RemoveReason ord=65535)"},
      {"refused, no payload", json::array({frame(102)}), "",
       "FLATFILES unavailable: market-data auth rejected (RemoveReason ord=65535)"},
      {"code 0", json::array({frame(0)}), "",
       "authentication error (server error): unexpected historical frame during login: msg=0 "
       "size=0"},
      {"code 2", json::array({frame(1), frame(2, "01020304")}), "",
       "authentication error (server error): unexpected historical frame during login: msg=2 "
       "size=4"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fake.script(0, json::array({json{{"login", {{"frames", k.frames}, {"then", "silence"}}}}}));
    auto got = run(login_bundle({"127.0.0.1", fake.ports()[0]}, PullSettings::from_config(c)));
    if (k.error.empty()) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(*got, k.bundle);
    } else {
      ASSERT_FALSE(got);
      // The error texts name their kind; compare the part after it when the kind's words differ.
      const std::string text = got.error().display();
      EXPECT_TRUE(text == k.error || text.ends_with(k.error.substr(k.error.find(':') + 1)))
          << text;
    }
  }
}

// What the client sends: CREDENTIALS and the client information, both with the all-ones id.
TEST(Login, ClientFrames) {
  FlatFileFake fake(1);
  config::Config c = fake_config(fake);
  c.flatfiles.desk_version = "9.8.7";
  auto got = run(login_bundle({"127.0.0.1", fake.ports()[0]}, PullSettings::from_config(c)));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, "permissions");
  const json frames = fake.received();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]["code"], 0);
  EXPECT_EQ(frames[1]["code"], 5);
  for (const auto& f : frames) EXPECT_EQ(f["id"].get<std::uint64_t>(), ~std::uint64_t{0});
  const std::string text = R"({"desk.version":"9.8.7","client":"velqor"})";
  const auto info = from_hex(frames[1]["hex"].get<std::string>());
  ASSERT_EQ(info.size(), 4 + text.size());
  EXPECT_EQ(info[3], text.size());
  EXPECT_EQ(std::string(info.begin() + 4, info.end()), text);
}

// A host that is no server name fails before any connection.
TEST(Login, HostWithBlank) {
  FlatFileFake fake(1);
  auto got = run(login_bundle({"bad host", fake.ports()[0]},
                              PullSettings::from_config(fake_config(fake))));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().get<Error::Config>()->message, "dravoq.sni: invalid SNI bad host: invalid dns name");
  EXPECT_EQ(fake.accepted(), std::vector<int>{0});
}

// Streams that end inside a frame, and the largest frames a server may send.
TEST(Frames, EndsAndSizes) {
  FlatFileFake fake(1);
  ScratchDir dir;
  config::Config c = fake_config(fake);
  auto pull = [&](const json& reply) {
    fake.script(0, json::array({json{{"reply", reply}}}));
    return run(download(user(), PullSettings::from_config(c),
                        {FlatFileSecType::Option, FlatFileReqType::Eod, "20240102", dir / "blob"}));
  };
  const json close = json{{"close", true}};
  // After 0, 1 and 13 header bytes, and 5 bytes into a 10-byte payload.
  for (const char* raw : {"", "00", "0000000500d900000000000000",
                          "0000000a00d900000000000000010102030405"}) {
    SCOPED_TRACE(raw);
    json reply = json::array();
    if (*raw != '\0') reply.push_back(json{{"raw", raw}});
    reply.push_back(close);
    auto got = pull(reply);
    ASSERT_FALSE(got);
    const auto* io = got.error().get<Error::Io>();
    ASSERT_NE(io, nullptr) << got.error().display();
    EXPECT_EQ(io->code, kIoUnexpectedEof);
    EXPECT_EQ(got.error().display(), "IO error: early eof");
  }
  // 64 MiB is allowed, one byte more is refused from the header alone.
  auto largest = pull(json::array({json{{"frame", {{"code", 217}, {"size", 0x4000000}, {"fill", 7}}}},
                                   json{{"end", true}}}));
  ASSERT_TRUE(largest) << largest.error().display();
  EXPECT_EQ(fs::file_size(dir / "blob"), 0x4000000u);
  auto over = pull(json::array({json{{"raw", "0400000100d9ffffffffffffffff"}}}));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().get<Error::Config>()->message,
            "flatfiles: server frame size 67108865 exceeds 67108864");
  // An end marker first: an empty blob.
  auto empty = pull(json::array({json{{"end", true}}}));
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_EQ(fs::file_size(dir / "blob"), 0u);
  EXPECT_EQ(dir.names(), std::vector<std::string>{"blob"});
}

}  // namespace
}  // namespace velqor::flatfiles::test
