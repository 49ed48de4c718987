// The feed's wire: nibble-packed rows, frames and the frame reader's stall rules, contract
// records, subscription payloads.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/kovra/fit/fit_reader.hpp"
#include "core/strelq/contract.hpp"
#include "core/strelq/framing.hpp"
#include "core/strelq/message_code.hpp"
#include "core/strelq/subscription.hpp"
#include "tests/cpp/strelq/feed_bytes.hpp"
#include "tests/cpp/support/log_capture.hpp"

namespace velqor::strelq {
namespace {

using namespace test;
using std::chrono::milliseconds;

// One row of packed nibbles and what one read of it must give. Only the two empty rows set `skip`,
// so the default holds for the other cases, including those that end incomplete.
struct FitCase {
  const char* name;
  Bytes row;
  std::size_t count;
  std::vector<std::int32_t> values;  // the first `count` stored values
  bool complete;
  bool skip = false;
};

// Two traces: 12 B4 5D gives digits 1 2, B closes 12, digits 4 5, and D closes 45 and the row. 7C
// 9D gives 7 at index 0, C moves on to index 5 leaving zeros between, and 9 lands there, so the
// count is 6 though two values were sent. Count and completeness are separate results: a row
// without its D still hands over its pending value.
TEST(FitReader, RowsReadAsTheFeedPacksThem) {
  const FitCase cases[] = {
      {"two values", bytes({0x12, 0xB4, 0x5D}), 2, {12, 45}, true},
      {"negative anywhere in the value", bytes({0xE3, 0xD0}), 1, {-3}, true},
      {"terminator closes an empty value", bytes({0xD0}), 1, {0}, true},
      {"B then D gives a second, empty value", bytes({0x1B, 0xD0}), 2, {1, 0}, true},
      {"C skips to value five", bytes({0x7C, 0x9D}), 6, {7, 0, 0, 0, 0, 9}, true},
      {"C past index four just advances",
       bytes({0x1B, 0x2B, 0x3B, 0x4B, 0x5C, 0x6D}),
       6,
       {1, 2, 3, 4, 5, 6},
       true},
      {"A and F are ignored", bytes({0xA1, 0xF2, 0xBA, 0x3D}), 2, {12, 3}, true},
      {"no terminator keeps the pending value", bytes({0x12, 0x34}), 1, {1234}, false},
      {"ten digits wrap to 32 bits", fit_row({4294967295LL}), 1, {-1}, true},
      {"an eleventh digit marks the row incomplete",
       fit_row({12345678901LL}),
       1,
       {1234567890},
       false},
      {"empty row with terminator", bytes({0xCE, 0x12, 0xD0}), 0, {}, true, true},
      {"empty row without terminator", bytes({0xCE, 0x12}), 0, {}, false, true},
  };
  for (const FitCase& c : cases) {
    // Fresh zeros for each case, so the slots C passes over read 0 and no value is left from the
    // case before.
    std::int32_t values[12] = {};
    fit::FitReader r(c.row);
    EXPECT_EQ(r.read_fit_values(values, 12), c.count) << c.name;
    // Bounded by the expected values, not by the returned count, so a wrong count fails its own
    // check without also sending this loop past the array.
    for (std::size_t i = 0; i < c.values.size(); ++i) EXPECT_EQ(values[i], c.values[i]) << c.name;
    EXPECT_EQ(r.complete(), c.complete) << c.name;
    EXPECT_EQ(r.skip_row(), c.skip) << c.name;
  }
}

// One reader goes through rows laid end to end, each call starting where the last row's terminator
// left it. The return value is the number of values in the row, not the number stored, so a caller
// must clamp it to its capacity before indexing.
TEST(FitReader, ReadsSuccessiveRowsAndCountsPastTheCapacity) {
  Bytes data = bytes({0xCE, 0x12, 0xD0});
  const Bytes second = fit_row({5, 6});
  data.insert(data.end(), second.begin(), second.end());
  fit::FitReader r(data);
  std::int32_t values[12] = {};
  EXPECT_EQ(r.read_fit_values(values, 12), 0u);
  // The empty row is three bytes, and its D must be consumed too, or the next call would start on
  // it and report another empty row instead of 5 and 6.
  EXPECT_EQ(r.position(), 3u);
  EXPECT_EQ(r.read_fit_values(values, 12), 2u);
  EXPECT_EQ(values[1], 6);
  // The end of the data gives the same count as an empty row, so the count alone does not tell the
  // two apart.
  EXPECT_EQ(r.read_fit_values(values, 12), 0u);  // at the end

  std::vector<std::int64_t> thirteen(13);
  for (int i = 0; i < 13; ++i) thirteen[static_cast<std::size_t>(i)] = i + 1;
  const Bytes row = fit_row(thirteen);
  std::int32_t buf[6] = {0, 0, 0, 0, 77, 77};  // a capacity of 4 must leave the tail alone
  fit::FitReader big(row);
  // All 13 values are counted while only 1 to 4 are stored; the two 77s are there to show a write
  // past the capacity.
  EXPECT_EQ(big.read_fit_values(buf, 4), 13u);
  EXPECT_EQ(buf[3], 4);
  EXPECT_EQ(buf[4], 77);
  EXPECT_EQ(buf[5], 77);
}

// A frame is a length byte, a code byte and the payload. `write_frame` flushes what it wrote,
// while `write_frame_unflushed` leaves its bytes pending for a later flush.
TEST(Framing, WritesHeaderAndPayloadAndRefusesOversizedPayloads) {
  MemorySink sink;
  ASSERT_TRUE(write_frame(sink, 4, {}));
  EXPECT_EQ(sink.flushed, bytes({0x00, 0x04}));
  const Bytes big(255, 0xAB);
  ASSERT_TRUE(write_frame_unflushed(sink, 21, big));
  // 255 payload bytes and 2 of header; the flush count still stands at 1 from the first frame.
  EXPECT_EQ(sink.pending.size(), 257u);
  EXPECT_EQ(sink.flushes, 1);

  MemorySink untouched;
  // 256 does not fit the one length byte. The refusal must come before the header is written,
  // since a header without its payload would make the peer take later frames for payload.
  auto refused = write_frame(untouched, 21, Bytes(256, 0));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "stream error (ProtocolError): frame payload too large: 256 bytes (max 255)");
  EXPECT_TRUE(untouched.pending.empty() && untouched.flushed.empty() && untouched.flushes == 0);
}

// A script item is either bytes or an error code for the reader to meet; running out of items
// reads as the end of the stream.
struct ReadCase {
  const char* name;
  std::deque<ScriptedSource::Item> script;
  milliseconds progress;
  // A frame's code and length, "eof", "skip", or the expected error text.
  std::string expect;
};

// Folds a read's result into one line of text so that a table can hold it. The header's length and
// the buffer's size are printed separately, so a buffer not resized to its frame shows up.
std::string outcome(ScriptedSource& src, milliseconds progress) {
  std::vector<std::uint8_t> payload;
  auto r = read_frame(src, payload, progress);
  if (!r) return r.error().display();
  switch (r->kind) {
    case FrameRead::Kind::Eof:
      return "eof";
    case FrameRead::Kind::Skipped:
      return "skip";
    case FrameRead::Kind::Frame:
      break;
  }
  std::string out = "frame " + std::to_string(r->code) + " len " + std::to_string(r->length) +
                    " buf " + std::to_string(payload.size());
  if (!payload.empty()) {
    out += " [";
    for (std::uint8_t b : payload) out += fmt::format("{:02x}", b);
    out += "]";
  }
  return out;
}

// What a failure means depends on whether a frame has begun. At a boundary, an end is "eof" and a
// timeout goes straight back to the caller, even with a 60 s progress limit. After the first byte,
// an end is an error and a timeout is retried until the progress limit is spent. With a limit of
// 0, the retry never comes.
TEST(Framing, ReadOutcomes) {
  using E = ScriptedSource::Err;
  const ReadCase cases[] = {
      {"empty Connected", {bytes({0x00, 0x04})}, milliseconds(100), "frame 4 len 0 buf 0"},
      {"byte by byte",
       {bytes({0x02}), bytes({0x15}), bytes({0x01}), bytes({0x02})},
       milliseconds(100),
       "frame 21 len 2 buf 2 [0102]"},
      {"a whole frame with the next one's bytes after it",
       {bytes({0x02, 0x15, 9, 8, 0x00, 0x04})},
       milliseconds(100),
       "frame 21 len 2 buf 2 [0908]"},
      {"a payload that comes in two pieces", {bytes({0x03, 0x15, 7}), bytes({6, 5})},
       milliseconds(100), "frame 21 len 3 buf 3 [070605]"},
      {"clean end between frames", {}, milliseconds(100), "eof"},
      {"unexpected eof at a boundary is the end",
       {E{kUnexpectedEofCode}},
       milliseconds(100),
       "eof"},
      {"end after one header byte",
       {bytes({0x05})},
       milliseconds(100),
       "stream error (ProtocolError): truncated STRELQ header: got 1 byte(s), expected 2"},
      {"end after 3 of 10 payload bytes",
       {bytes({0x0A, 0x15, 1, 2, 3})},
       milliseconds(100),
       "stream error (ProtocolError): EOF mid-payload: got 3 of 10 bytes"},
      {"timeout before the first byte comes back at once",
       {E{EAGAIN}},
       milliseconds(60000),
       "IO error: Resource temporarily unavailable (os error 11)"},
      {"interrupted reads are retried",
       {E{EINTR}, bytes({0x00, 0x04})},
       milliseconds(100),
       "frame 4 len 0 buf 0"},
      {"zero progress timeout fails the first stall mid-payload",
       {bytes({0x03, 0x15}), E{EAGAIN}},
       milliseconds(0),
       "stream error (ProtocolError): mid-payload read timeout after 0 of 3 byte(s) without "
       "progress for 0 ms: Resource temporarily unavailable (os error 11)"},
      {"zero progress timeout ends the frame at its next read, bytes or not",
       {bytes({0x03, 0x15, 1}), bytes({2, 3})},
       milliseconds(0),
       "stream error (ProtocolError): mid-payload read timeout after 1 of 3 byte(s) without "
       "progress for 0 ms: Connection timed out (os error 110)"},
      {"zero progress timeout fails the first stall mid-header",
       {bytes({0x03}), E{ETIMEDOUT}},
       milliseconds(0),
       "stream error (ProtocolError): mid-header read timeout after 1 of 2 byte(s) without "
       "progress for 0 ms: Connection timed out (os error 110)"},
      {"a stall shorter than the progress timeout resumes",
       {bytes({0x02, 0x15}), E{EAGAIN}, E{EAGAIN}, bytes({7, 8})},
       milliseconds(5000),
       "frame 21 len 2 buf 2 [0708]"},
      {"unexpected eof inside a payload is an I/O error",
       {bytes({0x02, 0x15, 7}), E{kUnexpectedEofCode}},
       milliseconds(100),
       "IO error: unexpected eof"},
  };
  // The same from a source holding each item's bytes already: a frame it holds whole is taken
  // in one step, one it holds a part of is read as from any source.
  for (const bool holding : {false, true}) {
    for (const ReadCase& c : cases) {
      // Built anew for each run because reading uses the script up; the expected text is the same
      // whether or not the source holds its bytes.
      ScriptedSource src(c.script, holding);
      EXPECT_EQ(outcome(src, c.progress), c.expect) << c.name << (holding ? ", held" : "");
    }
  }
}

// A source that brings one byte per read, each read taking `pace`; with `gaps`, an empty read (a
// read slice that timed out) comes between bytes.
class TrickleSource final : public ByteSource {
 public:
  TrickleSource(Bytes bytes, milliseconds pace, bool gaps = true)
      : bytes_(std::move(bytes)), pace_(pace), gaps_(gaps) {}
  // `into` must have room for at least one byte. The end of the bytes reads as 0, the end of the
  // stream.
  Result<std::size_t> read(std::span<std::uint8_t> into) override {
    // The pause comes before the choice between a byte and an empty read, so with gaps each
    // further byte costs two paces: at 10 ms, bytes arrive at about 10, 30 and 50 ms.
    std::this_thread::sleep_for(pace_);
    // The first read has turn 0 and brings a byte; odd turns come back empty. Without gaps the
    // turn is not advanced at all.
    if (gaps_ && (turn_++ % 2) == 1) return std::unexpected(Error::io(EAGAIN));
    if (pos_ == bytes_.size()) return 0;
    into[0] = bytes_[pos_++];
    return 1;
  }

 private:
  Bytes bytes_;
  milliseconds pace_;
  bool gaps_;
  std::size_t pos_ = 0, turn_ = 0;
};

// Covers what ends a frame already begun: the progress limit, the caller's deadline and a stop.
// Each gives a different error, so that the caller can tell them apart.
TEST(Framing, BeganFrameEndsWithinItsBoundsHoweverTheBytesTrickle) {
  // 22 bytes with the header. At 10 ms a read with gaps between, the whole frame would need over
  // 400 ms, far past the limits set below.
  const Bytes quote = frame(21, Bytes(20, 1));
  std::vector<std::uint8_t> payload;
  {
    // Every byte is progress, yet the frame must be whole 60 ms after its first.
    TrickleSource src(quote, milliseconds(10));
    auto r = read_frame(src, payload, milliseconds(60));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with(
        "stream error (ProtocolError): mid-payload read timeout after "))
        << r.error().display();
  }
  {
    // A byte in every read slice, never an empty read: the bound still holds. (Read whole, the
    // frame would take 5 s.)
    TrickleSource src(frame(10, Bytes(255, 0)), milliseconds(20), false);
    const auto began = std::chrono::steady_clock::now();
    // 257 bytes at 20 ms each. A limit restarted by each byte would never run out here, as no
    // single wait comes near 1000 ms.
    auto r = read_frame(src, payload, milliseconds(1000));
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with(
        "stream error (ProtocolError): mid-payload read timeout after "))
        << r.error().display();
    // Leaves 500 ms for the last read and a slow machine, yet stays well below the time the whole
    // frame takes.
    EXPECT_LT(took, milliseconds(1500));
  }
  {
    // The caller's own deadline (the login's) ends the frame first.
    TrickleSource src(quote, milliseconds(10));
    // The progress limit is set far out of reach, so only `until` can end this read. It is a point
    // in time, not a duration, and its error kind is Timeout, where the progress limit gives a
    // ProtocolError.
    const FrameBounds bounds{.progress_timeout = milliseconds(60000),
                             .until = std::chrono::steady_clock::now() + milliseconds(50)};
    auto r = read_frame(src, payload, bounds);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().get<Error::Stream>()->kind, StreamErrorKind::Timeout);
  }
  {
    // A stop abandons the frame at the next read.
    const std::atomic<bool> stop{true};
    TrickleSource src(quote, milliseconds(1));
    auto r = read_frame(src, payload,
                        FrameBounds{.progress_timeout = milliseconds(60000), .shutdown = &stop});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().get<Error::Stream>()->kind, StreamErrorKind::Disconnected);
  }
  {
    // Between frames nothing is begun: the empty read comes back as it is.
    const std::atomic<bool> stop{true};
    // Both bounds are already spent, with a stop raised and a progress limit of 0, yet neither
    // replaces the source's own error: they apply from a frame's first byte on.
    ScriptedSource src({ScriptedSource::Err{EAGAIN}});
    auto r = read_frame(src, payload,
                        FrameBounds{.progress_timeout = milliseconds(0), .shutdown = &stop});
    ASSERT_FALSE(r);
    EXPECT_TRUE(is_read_timeout(r.error()));
  }
}

// An unknown code must still have its payload consumed. Otherwise the five bytes 1 to 5 would be
// taken for headers and the frame with code 10 behind them would be lost.
TEST(Framing, UnknownCodesAreSkippedWholeAndLogged) {
  testing::LogCapture logs;
  for (int code : {5, 9, 14, 19, 26, 33, 41, 50, 55, 99, 255}) {
    Bytes stream = bytes({0x05, code, 1, 2, 3, 4, 5});
    const Bytes next = frame(10, bytes({0}));
    stream.insert(stream.end(), next.begin(), next.end());
    for (const bool holding : {false, true}) {
      ScriptedSource src({stream}, holding);
      EXPECT_EQ(outcome(src, milliseconds(100)), "skip") << code;
      EXPECT_EQ(outcome(src, milliseconds(100)), "frame 10 len 1 buf 1 [00]") << code;
      // A source holding both frames whole gives them without a read.
      EXPECT_EQ(src.consumed(), holding ? 2u : 0u) << code;
    }
  }
  const auto skipped = logs.with_message("skipping unknown STRELQ message code");
  // Eleven codes, each read from both kinds of source, make 22 entries in order. Entry 19 is
  // therefore the second one for the tenth code, 99.
  ASSERT_EQ(skipped.size(), 22u);
  EXPECT_EQ(skipped[19].fields,
            (decltype(skipped[19].fields){{"code", "99"}, {"payload_len", "5"}}));
  for (const MessageCodeRow& row : kMessageCodes) {
    EXPECT_TRUE(is_known_code(code_byte(row.code))) << row.name;
  }
  EXPECT_EQ(code_name(21), "Quote");
  EXPECT_EQ(code_name(5), "");
}

struct ContractCase {
  const char* name;
  Bytes record;
  std::string expect;  // the decoded contract's debug text, or the error text
};

// The first byte of a record is its whole size, itself included. AAPL as a stock is 1 size, 1 root
// length, 4 letters and 1 type, so 7. An option adds a 4-byte expiration, 1 byte for the right and
// a 4-byte strike, so SPY is 6 + 9 = 15.
TEST(ContractRecord, EncodesAndDecodes) {
  const Contract aapl = stock_contract("AAPL");
  EXPECT_EQ(encode_contract(aapl), bytes({7, 4, 'A', 'A', 'P', 'L', 0}));
  const Contract spy = option_contract("SPY", 20250117, true, 450000);
  Bytes expect = bytes({15, 3, 'S', 'P', 'Y', 1});
  put_be32(expect, 20250117);
  expect.push_back(1);
  put_be32(expect, 450000);
  EXPECT_EQ(encode_contract(spy), expect);
  // An option without its details keeps its size of 15, with nine zero bytes where they would
  // stand.
  Contract bare = spy;
  bare.expiration.reset();
  bare.is_call.reset();
  bare.strike_thousandths.reset();
  EXPECT_EQ(encode_contract(bare), bytes({15, 3, 'S', 'P', 'Y', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  // Several records break more than one rule, and the expected text fixes which is reported: first
  // the size against the bytes present and the minimum of three, then the root's UTF-8, then the
  // type code, and last the size that the type calls for.
  const ContractCase cases[] = {
      {"stock", bytes({7, 4, 'A', 'A', 'P', 'L', 0}),
       "Contract { symbol: \"AAPL\", sec_type: Stock, expiration: None, is_call: None, "
       "strike_thousandths: None }"},
      {"option", expect,
       "Contract { symbol: \"SPY\", sec_type: Option, expiration: Some(20250117), is_call: "
       "Some(true), strike_thousandths: Some(450000) }"},
      {"empty", {}, "contract data too short"},
      {"shorter than its size", bytes({9, 4, 'A', 'A'}), "contract data too short"},
      {"size below three", bytes({2, 0, 0}), "invalid contract total_size: 2"},
      {"size zero", bytes({0}), "invalid contract total_size: 0"},
      {"sec type checked before the size rule",
       bytes({20, 1, 'X', 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       "unknown sec_type code: 4"},
      {"utf-8 checked before the sec type", bytes({4, 1, 0xFF, 9}),
       "contract root is not valid UTF-8"},
      {"option sized as a stock", bytes({6, 3, 'S', 'P', 'Y', 1}),
       "invalid contract total_size: 6"},
      {"stock sized as an option", bytes({15, 3, 'S', 'P', 'Y', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       "invalid contract total_size: 15"},
  };
  for (const ContractCase& c : cases) {
    auto r = decode_contract(c.record);
    EXPECT_EQ(r ? contract_debug(r->first) : r.error().display(), c.expect) << c.name;
  }
  const std::string long_root(20, 'Z');
  // 23 is 1 + 1 + 20 + 1. Decoding takes a root of 20 bytes although a subscription refuses to
  // send more than 16, so the sending limit must not be moved into the decoder.
  Bytes twenty = bytes({23, 20});
  twenty.insert(twenty.end(), long_root.begin(), long_root.end());
  twenty.push_back(0);
  ASSERT_TRUE(decode_contract(twenty));
  EXPECT_EQ(decode_contract(twenty)->first.symbol_text(), long_root);
}

// A contract message is a signed 4-byte id followed by one record that must end exactly where the
// payload does. Errors from the record's own decoding are wrapped in a stream error that names the
// step.
TEST(ContractRecord, ContractMessages) {
  Bytes trailing = contract_payload(-1, "AAPL", 0);
  ASSERT_TRUE(decode_contract_message(trailing));
  EXPECT_EQ(decode_contract_message(trailing)->first, -1);
  trailing.push_back(1);
  trailing.push_back(2);
  EXPECT_EQ(decode_contract_message(trailing).error().display(),
            "stream error (ProtocolError): CONTRACT frame has 2 trailing byte(s) after the "
            "contract record");
  // Four bytes are the id alone. With a fifth byte there is a record to look at, and its size of 0
  // is what gets reported.
  EXPECT_EQ(decode_contract_message(bytes({0, 0, 0, 1})).error().display(),
            "stream error (ProtocolError): CONTRACT payload too short: 4 bytes");
  EXPECT_EQ(decode_contract_message(bytes({0, 0, 0, 1, 0})).error().display(),
            "stream error (ProtocolError): failed to parse contract: invalid contract "
            "total_size: 0");
}

// A contract's payload is the request id, high byte first, and then the same record
// `encode_contract` gives: 4 + 15 = 19 bytes for this option. A full-stream payload has just the
// security type's byte after the id, so 5 bytes.
TEST(SubscriptionPayload, WireBytesAndSymbolRules) {
  const Contract spy = option_contract("SPY", 20250117, true, 450000);
  auto p = subscription_payload(7, spy);
  ASSERT_TRUE(p);
  Bytes expect = bytes({0, 0, 0, 7});
  const Bytes record = encode_contract(spy);
  expect.insert(expect.end(), record.begin(), record.end());
  EXPECT_EQ(*p, expect);
  EXPECT_EQ(p->size(), 19u);
  const auto full = full_stream_payload(1, SecType::Option);
  EXPECT_EQ(Bytes(full.begin(), full.end()), bytes({0, 0, 0, 1, 1}));
  EXPECT_EQ(subscribe_code(SubscriptionKind::MarketValue), 25);
  EXPECT_EQ(unsubscribe_code(SubscriptionKind::Trade), 52);
  // Bit 31 of the counter is dropped, so 2^31 + 5 becomes 5 and an id stays non-negative when read
  // back as a signed 32-bit number.
  EXPECT_EQ(request_id_from_counter((std::uint64_t{1} << 31) + 5), 5u);

  // 16 bytes is the longest root that goes through, and 17 the first refused. The limit counts
  // bytes, not characters.
  EXPECT_TRUE(subscription_payload(1, stock_contract(std::string(16, 'A'))));
  EXPECT_EQ(subscription_payload(1, stock_contract(std::string(17, 'A'))).error().display(),
            "configuration error (contract.symbol: contract symbol too long: 17 bytes (wire "
            "format caps the encoded root at 16 bytes)): contract.symbol: contract symbol too "
            "long: 17 bytes (wire format caps the encoded root at 16 bytes)");
  auto empty = subscription_payload(1, stock_contract(""));
  ASSERT_FALSE(empty);
  // An empty symbol is a configuration error as well, but reported as a missing field and not as a
  // bad length.
  EXPECT_EQ(std::get<Error::Config>(empty.error().variant()).message,
            "missing required field: contract.symbol");
}

}  // namespace
}  // namespace velqor::strelq
