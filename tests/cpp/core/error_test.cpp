#include <gtest/gtest.h>

#include "core/error/error.hpp"
#include "core/grpc/channel_error.hpp"

namespace velqor {
namespace {

using CE = grpc::ChannelError;

struct ChannelCase {
  CE input;
  std::string display;
};

TEST(ErrorFromChannel, MapsEveryVariantToItsDisplayText) {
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
    EXPECT_EQ(Error::from_channel(c.input).display(), c.display);
  }
  auto odd = Error::from_channel({CE::RpcFailed{{99, "m", std::nullopt, std::uint16_t{503}}}});
  ASSERT_TRUE(odd.is<Error::Grpc>());
  EXPECT_EQ(odd.get<Error::Grpc>()->code, 2u);
  EXPECT_EQ(odd.get<Error::Grpc>()->http_status_code, 503);
}

TEST(ErrorDisplay, ConfigErrorsRepeatTheDetail) {
  EXPECT_EQ(Error::invalid_value("retry.max_attempts", "max_attempts must be at least 1").display(),
            "configuration error (retry.max_attempts: max_attempts must be at least 1): "
            "retry.max_attempts: max_attempts must be at least 1");
  EXPECT_EQ(Error::out_of_range("x", -1, 0, 10).display(),
            "configuration error (x: value -1 outside range [0, 10]): x: value -1 outside range "
            "[0, 10]");
}

TEST(ErrorDisplay, PartialShardFetchListsAtMostSixteenBands) {
  EXPECT_EQ(Error(Error::PartialShardFetch{{{"a", "b", std::nullopt}}}).display(),
            "partial shard fetch: 1 band window(s) failed; re-pull: a..b");
  EXPECT_EQ(Error(Error::PartialShardFetch{{{"a", "b", "call"}}}).display(),
            "partial shard fetch: 1 band window(s) failed; re-pull: a..b (call)");
  std::vector<FailedBand> bands;
  for (int i = 0; i < 17; ++i)
    bands.push_back({std::to_string(i), std::to_string(i + 1), std::nullopt});
  const std::string seventeen = Error(Error::PartialShardFetch{bands}).display();
  EXPECT_TRUE(seventeen.ends_with("15..16, and 1 more")) << seventeen;
  bands.pop_back();
  const std::string sixteen = Error(Error::PartialShardFetch{bands}).display();
  EXPECT_TRUE(sixteen.ends_with("15..16")) << sixteen;
  EXPECT_EQ(Error(Error::PartialReconnect{}).display(),
            "partial reconnect: 0 subscription(s) failed to restore");
}

TEST(ErrorDisplay, DecodeKindsComposeWithTheCoreText) {
  auto missing = Error::from_extract({decode::ExtractError::MissingCell{3}});
  EXPECT_EQ(missing.display(),
            "decode failed (codec: column 3: missing cell): column 3: missing cell");
  Error algo =
      Error::Decompress{{decode::DecompressErrorKind::UnknownAlgorithm{2}}, "unknown algorithm: 2"};
  EXPECT_EQ(algo.display(), "decompression failed (unknown algorithm: 2): unknown algorithm: 2");
  EXPECT_EQ(Error(Error::FlatFilesUnavailable{{FlatFilesFailure::StreamTruncated{12}}}).display(),
            "FLATFILES unavailable: stream truncated after 12 bytes");
  EXPECT_EQ(Error(Error::Timeout{7}).debug(), "Timeout { duration_ms: 7 }");
  EXPECT_EQ(Error(Error::HandlerReentrancy{}).debug(), "HandlerReentrancy");
  EXPECT_EQ(Error(Error::Grpc{5, "x", std::nullopt, std::nullopt}).debug(),
            "Grpc { kind: NotFound, message: \"x\", retry_after: None, http_status_code: None }");
}

}  // namespace
}  // namespace velqor
