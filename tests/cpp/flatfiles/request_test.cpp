// The rules of a pull that do no I/O: date checks, the request text, the meaning of each answer
// frame, and which failures are retried.
#include <gtest/gtest.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/flatfiles/framing.hpp"
#include "core/flatfiles/request.hpp"
#include "core/util/text.hpp"
#include "tests/cpp/support/log_capture.hpp"

namespace velqor::flatfiles {
namespace {

// Falls back to the display text when the error is not a Config, so a wrong error kind shows up as
// a readable mismatch instead of a null dereference. The status must already hold an error.
std::string message_of(const Status& s) {
  const auto* c = s.error().get<Error::Config>();
  return c ? c->message : s.error().display();
}

TEST(Request, Dates) {
  struct Case {
    std::string date;
    std::string error;  // empty: accepted
  };
  // Two endings for two stages: the shape (eight digits) is judged before the calendar. 20230229
  // has the shape and fails as a date, while 2024-01-02 never gets that far.
  const std::string digits = "must be YYYYMMDD digits";
  const std::string calendar = "is not a valid Gregorian date";
  // 1900 is no leap year, being divisible by 100 but not by 400; 2000 is one. 18991231 and
  // 21010101 are real days refused by the year range, whose last day 21001231 passes. "+2024010",
  // "2024 102" and "2024010a" are eight characters long, so a length check alone would accept
  // them. The explicit length 8 keeps the NUL in the last case, which would otherwise test a
  // seven-character string.
  const Case cases[] = {
      {"20240229", ""},          {"20230229", calendar},    {"19000229", calendar},
      {"20000229", ""},          {"18991231", calendar},    {"21010101", calendar},
      {"21001231", ""},          {"00000000", calendar},    {"2024-01-02", digits},
      {"2024010", digits},       {"202401021", digits},     {"+2024010", digits},
      {"2024 102", digits},      {"2024010a", digits},      {"", digits},
      {std::string("2024010\0", 8), digits},
  };
  for (const Case& c : cases) {
    const Status s = validate_date(c.date);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << c.date;
      continue;
    }
    // Stops the test here, because message_of below needs an error to read.
    ASSERT_FALSE(s) << c.date;
    EXPECT_EQ(message_of(s), "flatfiles.date: date " + text::quoted(c.date) + " " + c.error);
  }
  // The loop builds its expectation with text::quoted; this literal pins the quotation marks
  // without that helper.
  EXPECT_EQ(message_of(validate_date("2024-01-02")),
            "flatfiles.date: date \"2024-01-02\" must be YYYYMMDD digits");
}

// The dataset is checked first: an unserved pair with a malformed date reports the pair.
TEST(Request, DatasetBeforeDate) {
  const Status s = validate_request(FlatFileSecType::Index, FlatFileReqType::Eod, "garbage");
  EXPECT_EQ(message_of(s), "flatfiles.dataset: flat-file service does not serve index eod");
  // The date is valid here, so only the pair can cause the refusal. The same request type passes
  // for Option below.
  EXPECT_EQ(message_of(validate_request(FlatFileSecType::Stock, FlatFileReqType::OpenInterest,
                                        "20240102")),
            "flatfiles.dataset: flat-file service does not serve stock open_interest");
  EXPECT_TRUE(validate_request(FlatFileSecType::Option, FlatFileReqType::OpenInterest, "20240102"));
}

TEST(Request, Text) {
  const std::string t = request_text(7, FlatFileSecType::Option, FlatFileReqType::Eod, "20240102");
  EXPECT_EQ(t, "MSG_CODE=217&id=7&start_date=20240102&REQ=1&SEC=OPTION&rth=true&ivl=0");
  // 69 characters are the text alone, with no newline or terminator counted.
  EXPECT_EQ(t.size(), 69u);
  // The id is written signed, so -1 stays "-1" and does not become a large unsigned number. REQ
  // carries the numeric code and SEC the upper-case name.
  EXPECT_EQ(request_text(-1, FlatFileSecType::Stock, FlatFileReqType::TradeQuote, "20231231"),
            "MSG_CODE=217&id=-1&start_date=20231231&REQ=207&SEC=STOCK&rth=true&ivl=0");
}

TEST(Request, Classification) {
  auto frame = [](std::uint16_t code, std::uint64_t id, std::vector<std::uint8_t> payload = {}) {
    return FlatFileFrame{code, id, std::move(payload)};
  };
  // The second argument is the id of the running request; the third is a byte count that
  // resurfaces in the disconnect log event below.
  EXPECT_EQ(classify_flatfile_response(frame(217, 5, {1, 2}), 5, 0), FlatFileResponse::Chunk);
  EXPECT_EQ(classify_flatfile_response(frame(218, 5, {9}), 5, 0), FlatFileResponse::End);
  // Code 100 is skipped whatever its id: 99 would otherwise be reported as a mismatch with 5.
  EXPECT_EQ(classify_flatfile_response(frame(100, 99), 5, 0), FlatFileResponse::Skip);

  auto wrong = classify_flatfile_response(frame(217, 6), 5, 0);
  EXPECT_EQ(wrong.error().display(),
            "configuration error (internal: flatfiles: unexpected response id=6 (expected 5) "
            "msg=217): flatfiles: unexpected response id=6 (expected 5) msg=217");
  // The frame holds the id unsigned, but the message prints it signed, so all ones reads as -1.
  EXPECT_EQ(classify_flatfile_response(frame(218, ~std::uint64_t{0}), 5, 0).error().get<Error::Config>()->message,
            "flatfiles: unexpected response id=-1 (expected 5) msg=218");
  // The id matches here, so the code alone causes the error.
  EXPECT_EQ(classify_flatfile_response(frame(3, 5), 5, 0).error().get<Error::Config>()->message,
            "flatfiles: unexpected msg=3 during FLAT_FILE stream");

  // Id 1 is not the expected 5, yet the rejection is still reported as such: code 101 is handled
  // before the id check. The byte 0xFF is not valid UTF-8 and is replaced by U+FFFD, which is EF
  // BF BD when encoded.
  auto rejected = classify_flatfile_response(frame(101, 1, {'n', 'o', 0xFF}), 5, 0);
  EXPECT_EQ(rejected.error().display(),
            "FLATFILES unavailable: FLAT_FILE request rejected: no\xEF\xBF\xBD");
  EXPECT_FALSE(is_transient(rejected.error()));

  // The capture has to be in place before the disconnect frames are classified, since that call
  // emits the events.
  velqor::testing::LogCapture logs;
  struct Reason {
    std::vector<std::uint8_t> payload;
    int reason;
  };
  // The reason is the first two payload bytes, high byte first: 00 0C gives 12. With fewer than
  // two bytes it becomes 65535, and a third byte is ignored, so 00 04 77 gives 4.
  for (const Reason& r : {Reason{{0x00, 0x0C}, 12}, Reason{{0x01}, 65535}, Reason{{}, 65535},
                          Reason{{0x00, 0x04, 0x77}, 4}}) {
    auto d = classify_flatfile_response(frame(102, 3, r.payload), 5, 42);
    EXPECT_EQ(d.error().display(),
              fmt::format("FLATFILES unavailable: market-data auth rejected (RemoveReason ord={})",
                          r.reason));
  }
  const auto events = logs.with_message("FLAT_FILE stream ended with DISCONNECTED");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].target, "flatfiles");
  EXPECT_EQ(events[0].level, obs::Level::Debug);
  // The logged request_id is the expected 5, not the 3 carried by the frame, and bytes_received is
  // the 42 passed in.
  EXPECT_EQ(events[0].fields, (obs::Fields{{"request_id", "5"}, {"reason_code", "12"},
                                           {"bytes_received", "42"}}));
}

// I/O failures retry by their errno: a refused permission, a read-only file system or a full
// disk will not pass by themselves.
TEST(Request, TransientByErrno) {
  // Not retrying and ending the server walk are separate answers: these codes do neither.
  for (int code : {EACCES, EPERM, EROFS, ENOSPC}) {
    EXPECT_FALSE(is_transient(Error::io(code))) << code;
    EXPECT_FALSE(is_fatal_login_error(Error::io(code))) << code;
  }
  // EFBIG and ENOENT are retried although they also concern files, so a file error is not
  // permanent by its kind, only by its code.
  for (int code : {ENOENT, ECONNREFUSED, ECONNRESET, ETIMEDOUT, EINTR, EFBIG, kIoUnexpectedEof,
                   kIoOther}) {
    EXPECT_TRUE(is_transient(Error::Io{code, "x"})) << code;
  }
  EXPECT_TRUE(is_transient(early_eof()));
  const Error truncated =
      Error::FlatFilesUnavailable{FlatFilesFailure{FlatFilesFailure::StreamTruncated{20}}};
  EXPECT_TRUE(is_transient(truncated));
  EXPECT_FALSE(is_fatal_login_error(truncated));
  EXPECT_EQ(truncated.display(), "FLATFILES unavailable: stream truncated after 20 bytes");
  // Everything else is permanent and never ends the walk but an authentication failure.
  EXPECT_FALSE(is_transient(Error::Tls{"x"}));
  EXPECT_FALSE(is_transient(Error::internal("x")));
  EXPECT_TRUE(is_fatal_login_error(Error::auth(AuthErrorKind::ServerError, "x")));
  EXPECT_FALSE(is_transient(Error::auth(AuthErrorKind::ServerError, "x")));
  EXPECT_FALSE(is_fatal_login_error(Error::internal("x")));
}

TEST(Frames, HeaderCodec) {
  // Pins the layout: four bytes of length, two of code, eight of id, each high byte first, 14 in
  // all. Code 217 appears as 00 D9.
  const HeaderBytes h = encode_header({5, 217, 7});
  EXPECT_EQ(std::vector<std::uint8_t>(h.begin(), h.end()),
            (std::vector<std::uint8_t>{0, 0, 0, 5, 0, 0xD9, 0, 0, 0, 0, 0, 0, 0, 7}));
  // All ones in each field shows that none is narrowed or sign-extended; it could not reveal
  // swapped fields, which the distinct values above do.
  const FrameHeader all = decode_header(encode_header({0xFFFFFFFF, 0xFFFF, ~std::uint64_t{0}}));
  EXPECT_EQ(all.payload_length, 0xFFFFFFFFu);
  EXPECT_EQ(all.code, 0xFFFF);
  EXPECT_EQ(all.request_id, ~std::uint64_t{0});
  // The incoming limit is inclusive: 0x4000000 is 67108864 bytes, and one more is refused.
  EXPECT_TRUE(check_incoming_length(0x4000000));
  EXPECT_EQ(check_incoming_length(0x4000001).error().get<Error::Config>()->message,
            "flatfiles: server frame size 67108865 exceeds 67108864");
  // The outgoing limit is just what the four-byte length field can hold. One byte more would wrap
  // to a length of 0, so it must be an error.
  EXPECT_TRUE(outgoing_header(217, 1, 0xFFFFFFFFull));
  EXPECT_EQ(outgoing_header(217, 1, 0x100000000ull).error().get<Error::Config>()->message,
            "flatfiles: payload 4294967296 bytes exceeds u32");
}

}  // namespace
}  // namespace velqor::flatfiles
