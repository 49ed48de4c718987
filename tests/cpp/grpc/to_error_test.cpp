/*
 * Runs a table of channel failures through to_error and compares each resulting display text word
 * for word. One further failed RPC is then opened up as Error::Grpc to look at the numeric code
 * and HTTP status that the text does not show.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/grpc/channel_error.hpp"

namespace velqor::grpc {
namespace {

using CE = ChannelError;

struct ChannelCase {
  CE input;
  std::string display;
};

TEST(ChannelToError, MapsEveryVariantToItsDisplayText) {
  // Codes 17 and 4294967293 (-3 cast to 32 unsigned bits) lie outside the gRPC range 0 to 16, so
  // both read as Unknown. A quote or newline inside a name or path must come out escaped.
  const std::vector<ChannelCase> cases = {
      {{CE::TcpConnect{"h", 443, "refused"}},
       "transport error (tcp): tcp connect to h:443: refused"},
      {{CE::TlsHandshake{"h", "bad cert"}}, "transport error (tls): tls handshake to h: bad cert"},
      {{CE::InvalidServerName{"a\"b"}},
       "transport error (invalid_server_name): invalid server name \"a\\\"b\" for TLS"},
      {{CE::H2Handshake{"x"}}, "transport error (h2_handshake): h2 handshake: x"},
      {{CE::H2Stream{"x"}}, "transport error (h2_stream): h2 stream: x"},
      {{CE::H2StreamRefused{"x"}}, "transport error (h2_stream_refused): h2 stream refused: x"},
      {{CE::InvalidMethodPath{"/a\n", "bad"}},
       "transport error (invalid_path): invalid method path \"/a\\n\": bad"},
      {{CE::RpcFailed{{16, "expired", std::nullopt, std::nullopt}}},
       "gRPC status Unauthenticated: expired"},
      {{CE::RpcFailed{{17, "odd", std::nullopt, std::nullopt}}}, "gRPC status Unknown: odd"},
      {{CE::RpcFailed{{static_cast<std::uint32_t>(-3), "neg", std::nullopt, std::nullopt}}},
       "gRPC status Unknown: neg"},
      {{CE::RpcDeadline{1500}}, "Request deadline exceeded after 1500 ms"},
      {{CE::H2ConnectionClosed{"gone"}},
       "transport error (connection_closed): h2 connection closed: gone"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_error(c.input).display(), c.display);
  }
  // Code 99 is no gRPC status, so the error holds 2, the number of Unknown, while the HTTP status
  // 503 passes through untouched.
  auto odd = to_error({CE::RpcFailed{{99, "m", std::nullopt, std::uint16_t{503}}}});
  ASSERT_TRUE(odd.is<Error::Grpc>());
  EXPECT_EQ(odd.get<Error::Grpc>()->code, 2u);
  EXPECT_EQ(odd.get<Error::Grpc>()->http_status_code, 503);
}

}  // namespace
}  // namespace velqor::grpc
