#include <gtest/gtest.h>

#include "core/dravoq/decode/errors.hpp"
#include "core/error/error.hpp"

namespace velqor {
namespace {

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
  auto missing = decode::to_error({decode::ExtractError::MissingCell{3}});
  EXPECT_EQ(missing.display(),
            "decode failed (codec: column 3: missing cell): column 3: missing cell");
  Error algo =
      Error::Decompress{{DecompressErrorKind::UnknownAlgorithm{2}}, "unknown algorithm: 2"};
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
