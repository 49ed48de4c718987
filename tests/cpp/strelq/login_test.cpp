// Connecting and logging in against the fake feed: the credentials bytes, the pinned key (a
// wrong key, a renewed certificate, a second pin), failover across servers, and the texts of
// every way a login can fail.
#include <gtest/gtest.h>

#include "core/config/keys.hpp"
#include "core/strelq/session.hpp"
#include "tests/cpp/strelq/feed_fixture.hpp"
#include "tests/cpp/support/closed_port.hpp"
#include "tests/cpp/support/log_capture.hpp"

namespace velqor::strelq {
namespace {

using namespace test;
using nlohmann::json;

// Gives one string for both outcomes, so a table can compare it directly. A session that did start
// is held only by the local result and is let go on return.
std::string start_error(const config::Config& c) {
  auto s = Session::start(user(), c);
  return s ? "started" : s.error().display();
}

TEST(Login, SendsTheCredentialsAndPublishesTheFramesKeptBeforeMetadata) {
  Feed feed;
  // The login script has to be in place before Session::start, which performs the login itself.
  // The three frames under "before" are sent ahead of the login reply, when the session has no
  // consumer yet.
  feed.cmd({{"cmd", "login"},
            {"modes",
             {{{"mode", "ok"},
               {"permissions", "stock=REALTIME"},
               {"before",
                {{{"code", 4}, {"hex", ""}},
                 {{"code", 10}, {"hex", "00"}},
                 {{"code", 13}, {"hex", ""}}}}}}}});
  auto s = Session::start(user(), feed_config(feed.hosts()));
  ASSERT_TRUE(s) << s.error().display();
  // 0x00, the user length (16-bit), the e-mail, the password.
  EXPECT_EQ(feed.received(0), std::vector<std::string>{"000010"
                                                       "75736572406578616d706c652e636f6d"
                                                       "7077"});
  Collected got(*s);
  // Searching for the login also collects what came before it, so the kept frames can be checked
  // by position: Connected, Ping and ReconnectedServer, with LoginSuccess as the fourth.
  const auto login = got.until<events::LoginSuccess>();
  ASSERT_TRUE(login);
  EXPECT_EQ(login->permissions, "stock=REALTIME");
  EXPECT_EQ(got.events().size(), 4u);
  EXPECT_EQ(event_class_name(got.events()[0]), "Connected");
  EXPECT_EQ(std::get<events::Ping>(got.events()[1]).payload, std::vector<std::uint8_t>{0});
  EXPECT_EQ(event_class_name(got.events()[2]), "ReconnectedServer");
  // The fake has two listeners here; the session must have taken the first in the list.
  EXPECT_EQ((*s)->last_connected_addr(), "127.0.0.1:" + std::to_string(feed.ports()[0]));
}

TEST(Login, RefusalsAndFailuresCarryTheirTexts) {
  Feed feed(1);
  config::Config c = feed_config(feed.hosts());
  // Short, because the silent cases wait it out in full. The same 400 appears in their expected
  // texts, so the two change together.
  c.streaming.timeout_ms = 400;
  // The reason decides the error kind: 0 and 18 are authentication errors, 12 is TooManyRequests,
  // and the others shown are plain disconnects. Reason 10 and a one-byte payload both read as
  // Unspecified. When time runs out, the text tells total silence from unrecognised frames, which
  // are counted, and from known frames, the last of which is named.
  struct Case {
    json mode;
    std::string expect;
    const char* log;  // a warning the case must log, if any
  } cases[] = {
      {{{"mode", "disconnect"}, {"reason", 0}},
       "Authentication error (InvalidCredentials): STRELQ server rejected login: "
       "InvalidCredentials",
       "STRELQ login failed. If your password contains special characters, try URL-encoding them."},
      {{{"mode", "disconnect"}, {"reason", 18}},
       "Authentication error (InvalidCredentials): STRELQ server rejected login: "
       "InvalidCredentialsNullUser",
       nullptr},
      {{{"mode", "disconnect"}, {"reason", 12}},
       "stream error (TooManyRequests): server rejected login: TooManyRequests",
       nullptr},
      {{{"mode", "disconnect"}, {"reason", 6}},
       "stream error (Disconnected): server rejected login: AccountAlreadyConnected",
       nullptr},
      {{{"mode", "disconnect"}, {"reason", 10}},
       "stream error (Disconnected): server rejected login: Unspecified",
       nullptr},
      {{{"mode", "disconnect"}, {"hex", "00"}},
       "stream error (Disconnected): server rejected login: Unspecified",
       nullptr},
      {{{"mode", "error"}, {"text", "maintenance"}},
       "stream error (ConnectionRefused): server error during login: maintenance",
       "server error during login"},
      {{{"mode", "close"}},
       "stream error (Disconnected): connection closed during login handshake",
       nullptr},
      {{{"mode", "silence"}},
       "IO error: the server accepted the connection and sent no login response within 400ms: "
       "Resource temporarily unavailable (os error 11)",
       nullptr},
      {{{"mode", "frames"},
        {"frames",
         {{{"code", 99}, {"hex", ""}}, {{"code", 7}, {"hex", ""}}, {{"code", 60}, {"hex", "01"}}}}},
       "IO error: the server accepted the connection and answered with 3 unrecognised frames but "
       "no METADATA within 400ms: Resource temporarily unavailable (os error 11)",
       nullptr},
      {{{"mode", "frames"}, {"frames", {{{"code", 21}, {"hex", "d0"}}}}},
       "IO error: the server accepted the connection and answered with 1 frame but no METADATA "
       "(last: Quote) within 400ms: Resource temporarily unavailable (os error 11)",
       nullptr},
  };
  for (const auto& tc : cases) {
    // A new capture for each case, so that a warning from an earlier login is not counted again.
    testing::LogCapture logs;
    feed.cmd({{"cmd", "login"}, {"modes", {tc.mode}}});
    EXPECT_EQ(start_error(c), tc.expect) << tc.mode.dump();
    // A null log means that nothing is checked about warnings for the case, not that none may
    // appear.
    if (tc.log) {
      EXPECT_EQ(logs.with_message(tc.log).size(), 1u) << tc.log;
    }
  }
  // Only the bad-credentials reasons give the hint.
  testing::LogCapture logs;
  feed.cmd({{"cmd", "login"}, {"modes", {{{"mode", "disconnect"}, {"reason", 12}}}}});
  // The returned text was checked in the table; this login is repeated just for what it logs.
  start_error(c);
  EXPECT_TRUE(logs.with_message("STRELQ login failed. If your password contains special "
                                "characters, try URL-encoding them.")
                  .empty());
}

TEST(Login, PinnedKeyDecides) {
  const std::string mismatch =
      "SPKI pin mismatch: presented leaf SubjectPublicKeyInfo did not match the expected Quorvin "
      "pin for host 127.0.0.1";
  {
    // The fake presents the "other" key while feed_config pins the "server" key, so the TCP
    // connection succeeds and the TLS handshake is what fails.
    Feed wrong(1, "other", "other");
    const std::string e = start_error(feed_config(wrong.hosts()));
    EXPECT_EQ(e, "stream error (ConnectionRefused): TLS handshake with " + wrong.hosts() +
                     " failed: " + mismatch);
    // With the other key as a second pin it passes: keys rotate without a release.
    const std::string both =
        read_text(cert_dir() + "/server.spki") + "," + read_text(cert_dir() + "/other.spki");
    // Pins are a comma-separated list and one match is enough: the first does not fit this server,
    // the second does.
    config::Config c = feed_config(wrong.hosts());
    c.streaming.spki_pins = both;
    EXPECT_EQ(start_error(c), "started");
  }
  // A renewed certificate for the same key (expired, self-signed, another name) still passes.
  Feed renewed(1, "renewed", "server");
  EXPECT_EQ(start_error(feed_config(renewed.hosts())), "started");
  // The built-in pin does not know the test key.
  config::Config builtin = feed_config(renewed.hosts());
  builtin.streaming.spki_pins = std::string(config::kBuiltInSpkiPin);
  // Searches for the mismatch text alone, leaving out the handshake prefix that names the host and
  // port.
  EXPECT_NE(start_error(builtin).find(mismatch), std::string::npos);
}

TEST(Login, FailsOverToTheNextServerAndReportsTheLastError) {
  Feed feed(1);
  testing::LogCapture logs;
  const velqor::testing::ClosedPort closed;
  const std::string refused = "127.0.0.1:" + std::to_string(closed.port());
  // Servers are tried in the order listed, so the refused address comes first and forces the move
  // to the working one.
  auto s = Session::start(user(), feed_config(refused + "," + feed.hosts()));
  ASSERT_TRUE(s) << s.error().display();
  // The failed attempt is logged once, with its address as the first field, although the start as
  // a whole succeeds.
  ASSERT_EQ(logs.with_message("STRELQ connection failed").size(), 1u);
  EXPECT_EQ(logs.with_message("STRELQ connection failed")[0].fields[0].second, refused);
  ASSERT_EQ(logs.with_message("STRELQ connected").size(), 1u);

  // Every server fails: the last one's error is reported (a stalled handshake ends when the
  // connect and read timeouts together have passed).
  feed.cmd({{"cmd", "handshake"}, {"stall", true}});
  config::Config c = feed_config(refused + "," + feed.hosts());
  // Together with the connect timeout of 1000 ms from feed_config this gives the 1300 ms in the
  // expected text.
  c.streaming.timeout_ms = 300;
  EXPECT_EQ(start_error(c), "stream error (ConnectionRefused): TLS handshake with " + feed.hosts() +
                                " failed: not complete within 1300 ms (connect timeout + read "
                                "timeout)");
  // The same two servers in reverse order: now the refused connection is last and its error is the
  // one returned, not the handshake failure before it. The configuration is built anew, so the
  // read timeout is back at 3000 ms and the stalled handshake can take up to 4000 ms first.
  c = feed_config(feed.hosts() + "," + refused);
  EXPECT_EQ(start_error(c), "IO error: Connection refused (os error 111)");

  // An empty list leaves nothing to try, so the error has its own text and no socket error in it.
  EXPECT_EQ(start_error(feed_config("")),
            "stream error (ConnectionRefused): no servers configured");
  c = feed_config(feed.hosts());
  // 100 lies between 64 and 128 and is nearer to 128 (28 away against 36), which is the value the
  // message suggests. The size is refused, not rounded up silently.
  c.streaming.ring_size = 100;
  EXPECT_EQ(start_error(c),
            "configuration error (strelq: strelq.ring_size: ring_size 100 must be "
            "a power of two; nearest valid value is 128): strelq.ring_size: "
            "ring_size 100 must be a power of two; nearest valid value is 128");
}

}  // namespace
}  // namespace velqor::strelq
