#include <gtest/gtest.h>

#include "core/dravoq/decode/errors.hpp"
#include "core/error/error.hpp"

namespace velqor {
namespace {

// A kind-carrying error displays its lead, its kind in parentheses, ": " and its message, also
// where the kind's text already ends with the message: a configuration error says its detail as
// the kind and again as the message, and so do the decode and decompression kinds.
TEST(ErrorDisplay, AKindCarryingErrorSaysItsKindAndThenItsMessage) {
  struct Case {
    Error error;
    std::string_view display;
  };
  const Case cases[] = {
      {Error::invalid_value("retry.max_attempts", "max_attempts must be at least 1"),
       "configuration error (retry.max_attempts: max_attempts must be at least 1): "
       "retry.max_attempts: max_attempts must be at least 1"},
      {Error::out_of_range("x", -1, 0, 10),
       "configuration error (x: value -1 outside range [0, 10]): x: value -1 outside range "
       "[0, 10]"},
      {Error::missing_field("contract.symbol"),
       "configuration error (missing required field: contract.symbol): missing required field: "
       "contract.symbol"},
      {Error::internal("request semaphore closed"),
       "configuration error (internal: request semaphore closed): request semaphore closed"},
      {decode::to_error({decode::ExtractError::MissingCell{3}}),
       "decode failed (codec: column 3: missing cell): column 3: missing cell"},
      {Error::Decompress{{DecompressErrorKind::UnknownAlgorithm{2}}, "unknown algorithm: 2"},
       "decompression failed (unknown algorithm: 2): unknown algorithm: 2"},
      {Error::Decompress{{DecompressErrorKind::Zstd{"Src size is incorrect"}},
                         "Src size is incorrect"},
       "decompression failed (zstd: Src size is incorrect): Src size is incorrect"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.display(), c.display);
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

TEST(ErrorDisplay, TextsOfTheOtherVariants) {
  EXPECT_EQ(Error(Error::FlatFilesUnavailable{{FlatFilesFailure::StreamTruncated{12}}}).display(),
            "FLATFILES unavailable: stream truncated after 12 bytes");
  EXPECT_EQ(Error(Error::Timeout{7}).debug(), "Timeout { duration_ms: 7 }");
  EXPECT_EQ(Error(Error::HandlerReentrancy{}).debug(), "HandlerReentrancy");
  EXPECT_EQ(Error(Error::Grpc{5, "x", std::nullopt, std::nullopt}).debug(),
            "Grpc { kind: NotFound, message: \"x\", retry_after: None, http_status_code: None }");
}

}  // namespace
}  // namespace velqor
