#include <gtest/gtest.h>

#include "core/dravoq/decode/errors.hpp"
#include "core/error/error.hpp"

namespace velqor {
namespace {

// A kind-carrying error says its detail once: where the kind's text already ends with the
// message, the message is not repeated after it; where they differ, both are said.
TEST(ErrorDisplay, AKindCarryingErrorSaysItsDetailOnce) {
  struct Case {
    Error error;
    std::string_view display;
  };
  const Case cases[] = {
      {Error::invalid_value("retry.max_attempts", "max_attempts must be at least 1"),
       "configuration error (retry.max_attempts: max_attempts must be at least 1)"},
      {Error::out_of_range("x", -1, 0, 10),
       "configuration error (x: value -1 outside range [0, 10])"},
      {Error::out_of_range("x", "-18446744073709551616", 0, 18446744073709551615u),
       "configuration error (x: value -18446744073709551616 outside range [0, "
       "18446744073709551615])"},
      {Error::missing_field("contract.symbol"),
       "configuration error (missing required field: contract.symbol)"},
      {Error::internal("request semaphore closed"),
       "configuration error (internal: request semaphore closed)"},
      {Error::Config{ConfigErrorKind{ConfigErrorKind::InvalidValue{"strelq", "boom"}}, "boom",
                     nullptr},
       "configuration error (strelq: boom)"},
      // A message that is not the kind's: both, as before.
      {Error::Config{ConfigErrorKind{ConfigErrorKind::InvalidValue{"Subscription::full", "why"}},
                     "unsupported full-stream subscription", nullptr},
       "configuration error (Subscription::full: why): unsupported full-stream subscription"},
      {Error::config_io("failed to read f: gone", "f unreadable", 2, "gone"),
       "configuration error (config file I/O: failed to read f: gone): f unreadable"},
      // Only a whole ": "-led tail is a repeat.
      {Error::Config{ConfigErrorKind{ConfigErrorKind::InvalidValue{"x", "tail"}}, "ail", nullptr},
       "configuration error (x: tail): ail"},
      {decode::to_error({decode::ExtractError::MissingCell{3}}),
       "decode failed (codec: column 3: missing cell)"},
      {Error::Decompress{{DecompressErrorKind::UnknownAlgorithm{2}}, "unknown algorithm: 2"},
       "decompression failed (unknown algorithm: 2)"},
      {Error::Decompress{{DecompressErrorKind::Zstd{"Src size is incorrect"}},
                         "Src size is incorrect"},
       "decompression failed (zstd: Src size is incorrect)"},
      {Error::Transport{TransportErrorKind::Tcp, "tcp connect to h:1: refused"},
       "transport error (tcp): tcp connect to h:1: refused"},
      {Error::Stream{StreamErrorKind::Disconnected, "client is shut down"},
       "stream error (Disconnected): client is shut down"},
      {Error::auth(AuthErrorKind::InvalidCredentials, "nope"),
       "Authentication error (InvalidCredentials): nope"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.display(), c.display);
}

// A caller's lead goes before the text of the variants whose text is free; the others keep
// theirs.
TEST(ErrorDisplay, ALeadGoesBeforeAFreeText) {
  EXPECT_EQ(led_by("feed", Error::io(111)).display(),
            "IO error: feed: Connection refused (os error 111)");
  EXPECT_EQ(led_by("feed", Error::io(111)).get<Error::Io>()->code, 111);
  EXPECT_EQ(led_by("feed", Error::Stream{StreamErrorKind::ConnectionRefused, "x"}).display(),
            "stream error (ConnectionRefused): feed: x");
  EXPECT_EQ(led_by("feed", Error::Tls{"x"}).display(), "TLS error: feed: x");
  EXPECT_EQ(led_by("feed", Error::Timeout{5}).display(), "Request deadline exceeded after 5 ms");
  EXPECT_EQ(led_by("feed", Error::internal("x")).display(), "configuration error (internal: x)");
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
