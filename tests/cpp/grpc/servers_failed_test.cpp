#include "core/grpc/servers_failed.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace velqor::grpc {
namespace {

using namespace std::chrono_literals;

// What a walk over a service's servers says when none took the connection: the service, the
// servers tried and the attempts, once, then the last server's own error.
TEST(EveryServerFailed, NamesTheServiceTheServersAndTheAttempts) {
  const std::vector<config::StreamingHost> one = {{"a.test", 1}};
  const std::vector<config::StreamingHost> two = {{"a.test", 1}, {"b.test", 2}};
  const Error refused = Error::io(111);
  const Error tls = Error::Stream{StreamErrorKind::ConnectionRefused,
                                  "TLS handshake with b.test:2 failed: pin mismatch"};
  struct Case {
    ServerWalk walk;
    const Error& last;
    std::string_view display;
  };
  const Case cases[] = {
      {{"feed", one}, refused, "IO error: feed server a.test:1: Connection refused (os error 111)"},
      {{"feed", two},
       refused,
       "IO error: feed: no server accepted the connection (a.test:1, b.test:2); the last, "
       "b.test:2: Connection refused (os error 111)"},
      // A last error that names its server is not told it again.
      {{"feed", two},
       tls,
       "stream error (ConnectionRefused): feed: no server accepted the connection (a.test:1, "
       "b.test:2); the last: TLS handshake with b.test:2 failed: pin mismatch"},
      {{"flat files", two, 10, 47'250ms},
       refused,
       "IO error: flat files: no server accepted the connection (a.test:1, b.test:2) in 10 "
       "attempts over 47.2 s; the last, b.test:2: Connection refused (os error 111)"},
      {{"flat files", one, 3, 2s},
       refused,
       "IO error: flat files: no server accepted the connection (a.test:1) in 3 attempts over "
       "2.0 s; the last, a.test:1: Connection refused (os error 111)"},
      {{"flat files", one, 1, 0s},
       refused,
       "IO error: flat files server a.test:1: Connection refused (os error 111)"},
  };
  for (const Case& c : cases) {
    const Error e = every_server_failed(c.walk, c.last);
    EXPECT_EQ(e.display(), c.display);
    EXPECT_EQ(e.variant().index(), c.last.variant().index()) << "the class a user meets changed";
  }
  const Error led = every_server_failed({"feed", two}, refused);
  const auto* io = led.get<Error::Io>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->code, 111);  // the retry rules read it
}

}  // namespace
}  // namespace velqor::grpc
