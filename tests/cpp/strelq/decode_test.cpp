// Frames from the server into stream events: control messages, delta-coded tick rows, price
// scaling, the market-value nudge and the index offset, the rate-limited warnings.
#include <gtest/gtest.h>

#include <set>

#include "core/observability/metrics.hpp"
#include "core/strelq/decode.hpp"
#include "core/strelq/event_table.hpp"
#include "core/strelq/message_code.hpp"
#include "tests/cpp/strelq/feed_bytes.hpp"
#include "tests/cpp/strelq/feed_random.hpp"
#include "tests/cpp/support/log_capture.hpp"

namespace velqor::strelq {
namespace {

using namespace test;

// Quote fields in wire order: ms, bid_size, bid_exch, bid, bid_cond, ask_size, ask_exch, ask,
// ask_cond, price_type, date.
std::vector<std::int64_t> quote(std::int64_t id, std::int64_t bid, std::int64_t ask,
                                std::int64_t bid_size = 5, std::int64_t ask_size = 9,
                                std::int64_t price_type = 8) {
  // The contract id leads and eleven fields follow, the full row that a new chain needs. Exchanges
  // are fixed at 1 and 2 and both conditions at 0. With the default price type 8 a raw price
  // counts hundredths, so 15025 stands for 150.25.
  return {id, 34200000, bid_size, 1, bid, 0, ask_size, 2, ask, 0, price_type, 20240102};
}

// Each test gets a fresh fixture, so the flags, the contract map and the delta chains start empty.
// Inside one test they carry over from frame to frame through ctx, which is what the chain and
// reset tests rely on. Metrics and the warning counts belong to the process instead, so tests
// compare those with a value read beforehand.
class Decoding : public ::testing::Test {
 protected:
  std::optional<StreamEvent> decode(std::uint8_t code, const Bytes& payload) {
    return decode_frame(code, payload, ctx);
  }
  // The first value is the contract id, which picks the chain and is not itself delta-coded: a
  // second row for contract 1 starts with 1 again, not 0.
  std::optional<StreamEvent> row(std::uint8_t code, const std::vector<std::int64_t>& values) {
    return decode(code, fit_row(values));
  }
  // ASSERT_TRUE needs a void function and leaves just this helper when it fails; the calling test
  // goes on with the contract unmapped.
  void assign(std::int32_t id, std::string_view root, std::uint8_t sec_type) {
    ASSERT_TRUE(decode(20, contract_payload(id, root, sec_type)));
  }
  // The event as its alternative E (a copy; the decode result is a temporary).
  template <class E>
  E as(const std::optional<StreamEvent>& e) {
    // A mismatch is recorded as a non-fatal failure and a default E is returned, since ASSERT
    // macros cannot be used in a function that returns a value. Calls that ignore the result
    // therefore still check which event came out.
    if (!e || !std::holds_alternative<E>(*e)) {
      ADD_FAILURE() << "got " << (e ? event_class_name(*e) : "nothing");
      return E{};
    }
    return std::get<E>(*e);
  }
  // Tells a frame that decoded to the Empty alternative from one that gave no event at all: for
  // nullopt this is false, and tests for that case use has_value() instead.
  static bool empty(const std::optional<StreamEvent>& e) { return e && is_empty(*e); }

  std::atomic<bool> authenticated{false}, shutdown{false};
  ContractMap contracts;
  DeltaState delta;
  // One draw repeated for ever, the lowest of ten buckets, so an index value is always moved by
  // the same offset.
  ScriptedRandom random{{ScriptedRandom::bucket(0, 10)}};
  // Declared last because members are initialised in order of declaration and this one is built
  // from the five above it.
  DecodeContext ctx{authenticated, shutdown, contracts, delta, random};
};

TEST_F(Decoding, ControlMessages) {
  testing::LogCapture logs;
  // 0xFF can't occur in UTF-8, so it must come out as the replacement character U+FFFD (EF BF BD)
  // while the valid bytes around it are kept.
  const auto login = as<events::LoginSuccess>(decode(3, bytes({'o', 'k', 0xFF})));
  EXPECT_EQ(login.permissions, "ok\xEF\xBF\xBD");
  // The flag started false in the fixture, so decoding the login frame is what set it.
  EXPECT_TRUE(authenticated);

  EXPECT_EQ(as<events::ServerError>(decode(11, text_bytes("quota\texceeded"))).message,
            "quota\texceeded");
  // A tab still counts as text, but the control byte 0x01 marks the payload as binary: the frame
  // is logged and gives no event. An empty payload is neither, and yields an error with an empty
  // message.
  EXPECT_FALSE(decode(11, bytes({'a', 0x01})).has_value());
  EXPECT_EQ(logs.with_message("skipping binary Error frame (replay boundary artifact)").size(), 1u);
  EXPECT_EQ(as<events::ServerError>(decode(11, {})).message, "");

  EXPECT_EQ(as<events::Ping>(decode(10, bytes({0}))).payload, bytes({0}));
  as<events::Connected>(decode(4, {}));

  // The payload is a request id and a signed result code, both 32-bit big-endian. Bytes after the
  // eighth are ignored, FF FF FF FF reads as -1, and seven bytes are too few. The expectation
  // holds either "id result" or the whole parse error.
  struct ReqCase {
    Bytes payload;
    std::string expect;
  } req_cases[] = {
      {bytes({0, 0, 0, 7, 0, 0, 0, 2}), "7 MaxStreamsReached"},
      {bytes({0, 0, 0, 7, 0, 0, 0, 2, 9, 9}), "7 MaxStreamsReached"},
      {bytes({0, 0, 0, 7, 0, 0, 0, 4}),
       "failed to parse REQ_RESPONSE: stream error (ProtocolError): unknown REQ_RESPONSE code: 4"},
      {bytes({0, 0, 0, 7, 0xFF, 0xFF, 0xFF, 0xFF}),
       "failed to parse REQ_RESPONSE: stream error (ProtocolError): unknown REQ_RESPONSE code: -1"},
      {bytes({0, 0, 0, 7, 0, 0, 0}),
       "failed to parse REQ_RESPONSE: stream error (ProtocolError): REQ_RESPONSE payload too "
       "short: 7 bytes, expected 8"},
  };
  for (const auto& c : req_cases) {
    auto e = decode(40, c.payload);
    ASSERT_TRUE(e);
    if (const auto* r = std::get_if<events::ReqResponse>(&*e)) {
      EXPECT_EQ(std::to_string(r->req_id) + " " + std::string(req_result_name(r->result)),
                c.expect);
    } else {
      EXPECT_EQ(std::get<events::ParseError>(*e).message, c.expect);
    }
  }

  // Codes without a meaning still reach the caller with their code and raw payload, and each one
  // is warned about: seven codes, seven warnings, with no rate limit.
  for (int code : {0, 1, 2, 51, 52, 53, 54}) {
    const auto u = as<events::UnknownFrame>(decode(static_cast<std::uint8_t>(code), bytes({9})));
    EXPECT_EQ(u.code, code);
    EXPECT_EQ(u.payload, bytes({9}));
  }
  EXPECT_EQ(logs.with_message("unrecognized STRELQ frame code").size(), 7u);

  EXPECT_EQ(as<events::ParseError>(decode(20, bytes({0, 0, 0, 1}))).message,
            "failed to parse CONTRACT message: stream error (ProtocolError): CONTRACT payload too "
            "short: 4 bytes");
  const auto assigned = as<events::ContractAssigned>(decode(20, contract_payload(5, "MSFT", 0)));
  EXPECT_EQ(assigned.id, 5);
  // The map holds shared pointers, so this asks for the very same contract object in the event and
  // in the map, not just an equal one.
  EXPECT_EQ(contracts.at(5), assigned.contract);
}

TEST_F(Decoding, DisconnectReasons) {
  testing::LogCapture logs;
  // The reason is a 16-bit big-endian number. 10, 11 and 256 are not known reasons and a single
  // byte is too short, so these four become -1. Bytes 01 00 also show that the high byte counts:
  // the low byte alone would read as reason 0. Of the reasons listed, 6 and 17 stop the stream for
  // good, while 12 and 15 leave it free to reconnect.
  struct Case {
    Bytes payload;
    DisconnectReason reason;
    bool stops;
  } cases[] = {
      {bytes({0x00, 0x06}), 6, true},   {bytes({0x00, 0x0C}), 12, false},
      {bytes({0x00, 0x0A}), -1, false}, {bytes({0x00}), -1, false},
      {bytes({0x00, 0x0B}), -1, false}, {bytes({0x01, 0x00}), -1, false},
      {bytes({0x00, 0x11}), 17, true},  {bytes({0x00, 0x0F}), 15, false},
  };
  // The counter belongs to the process, so the test checks the rise and not the total.
  const auto before =
      metrics::counter_value("velqor.strelq.disconnects", {{"reason", "Unspecified"}});
  for (const auto& c : cases) {
    // Both flags are set again for each case, because a permanent reason leaves shutdown true and
    // would hide a later one that should not stop.
    authenticated = true;
    shutdown = false;
    EXPECT_EQ(as<events::Disconnected>(decode(12, c.payload)).reason, c.reason);
    EXPECT_FALSE(authenticated);
    EXPECT_EQ(shutdown.load(), c.stops) << c.reason;
  }
  EXPECT_EQ(metrics::counter_value("velqor.strelq.disconnects", {{"reason", "Unspecified"}}),
            before + 4);
  const auto permanent = logs.with_message("permanent disconnect -- stopping");
  // Reasons 6 and 17 are the two permanent ones, logged in table order, so the first entry names
  // reason 6.
  ASSERT_EQ(permanent.size(), 2u);
  EXPECT_EQ(permanent[0].level, obs::Level::Error);
  EXPECT_EQ(permanent[0].fields[0].second, "AccountAlreadyConnected");
}

TEST_F(Decoding, TicksScalePricesAndUsePlaceholderContracts) {
  // Id 42 was never assigned, so the tick is still delivered, with a placeholder contract that
  // carries the id in its symbol. Price type 8 divides by 100: 15025 becomes 150.25.
  const auto q = as<events::Quote>(row(21, quote(42, 15025, 15030)));
  EXPECT_DOUBLE_EQ(q.bid, 150.25);
  EXPECT_DOUBLE_EQ(q.ask, 150.30);
  EXPECT_EQ(q.bid_size, 5);
  EXPECT_EQ(q.date, 20240102);
  EXPECT_GT(q.received_at_ns, 0u);
  EXPECT_EQ(q.contract->symbol_text(), "__pending:42");
  EXPECT_EQ(q.contract->sec_type, SecType::Unknown);

  // Trade wire order: ms, sequence, size, condition, price, exchange, price_type, date.
  assign(7, "AAPL", 0);
  // After the id 7, price type 10 leaves the raw price as it is, so 15 is 15.0. The id was
  // assigned above, so the tick shares the map's contract object.
  const auto t = as<events::Trade>(row(22, {7, 1000, 11, 300, 12, 15, 4, 10, 20240103}));
  EXPECT_EQ(t.sequence, 11);
  EXPECT_EQ(t.size, 300);
  EXPECT_EQ(t.condition, 12);
  EXPECT_EQ(t.exchange, 4);
  EXPECT_DOUBLE_EQ(t.price, 15.0);
  EXPECT_EQ(t.contract, contracts.at(7));

  // Price type 0 means a price of zero whatever the raw value, here 999. At the other end type 19
  // multiplies by 10^9, so 3 becomes 3e9. The ids 8 and 9 are new, since a second trade row for id
  // 7 would be added to the first.
  const auto zero = as<events::Trade>(row(22, {8, 1, 1, 1, 1, 999, 1, 0, 20240103}));
  EXPECT_EQ(zero.price, 0.0);
  const auto top = as<events::Trade>(row(22, {9, 1, 1, 1, 1, 3, 1, 19, 20240103}));
  EXPECT_DOUBLE_EQ(top.price, 3e9);

  // Id 7 already has a trade chain, yet this full row is taken as it stands: other tick kinds keep
  // chains of their own. The volume -1 is read as an unsigned 32-bit number, 4294967295.
  const auto o = as<events::Ohlcvc>(row(24, {7, 5, 100, 110, 90, 105, -1, 3, 8, 20240103}));
  EXPECT_DOUBLE_EQ(o.high, 1.10);
  EXPECT_EQ(o.volume, 4294967295u);
  EXPECT_EQ(o.count, 3u);
  const auto oi = as<events::OpenInterest>(row(23, {7, 5, 12345, 20240103}));
  EXPECT_EQ(oi.open_interest, 12345);
}

TEST_F(Decoding, BadPriceTypesGiveEmptyAndCount) {
  const metrics::Labels trade{{"kind", "trade"}};
  const auto failures = metrics::counter_value("velqor.strelq.decode_failures", trade);
  const auto invalid = metrics::counter_value("velqor.strelq.invalid_price_type", trade);
  // The valid types are 0 to 19, so 20 and -1 fall just outside on either side. Separate ids keep
  // the second row from being added to the first, which would give type 19 and a valid price.
  EXPECT_TRUE(empty(row(22, {1, 1, 1, 1, 1, 15, 4, 20, 20240103})));
  EXPECT_TRUE(empty(row(22, {2, 1, 1, 1, 1, 15, 4, -1, 20240103})));
  EXPECT_EQ(metrics::counter_value("velqor.strelq.decode_failures", trade), failures + 2);
  EXPECT_EQ(metrics::counter_value("velqor.strelq.invalid_price_type", trade), invalid + 2);
}

TEST_F(Decoding, ThreeThousandBadFramesGiveThreeWarnings) {
  // The warning counts every bad frame of the process; ctest runs each case in a process of its
  // own, where this one starts from zero.
  std::uint64_t earlier = 0;
  // The kinds share one warning count, so a bad price of any kind earlier in the process would
  // shift the numbers expected below.
  for (const char* kind : {"quote", "trade", "ohlcvc", "market_value"}) {
    earlier += metrics::counter_value("velqor.strelq.invalid_price_type", {{"kind", kind}});
  }
  if (earlier > 0) GTEST_SKIP() << "the process already saw bad price types";
  testing::LogCapture logs;
  // A new id per row makes each one the start of a chain, with price type exactly 20.
  for (int i = 0; i < 3000; ++i) EXPECT_TRUE(empty(row(21, quote(i, 1, 2, 5, 9, 20))));
  const auto warned =
      logs.with_message("dropping STRELQ frame: wire price_type outside 0..=MAX_PRICE_TYPE");
  ASSERT_EQ(warned.size(), 3u);
  std::vector<std::string> counts;
  for (const auto& w : warned) counts.push_back(w.fields.back().second);
  // The last field is the running count. Frames 1, 1025 and 2049 are warned about; the next would
  // be 3073, beyond the 3000 sent.
  EXPECT_EQ(counts, (std::vector<std::string>{"1", "1025", "2049"}));
  EXPECT_EQ(warned[0].fields[0].second, "quote");
}

TEST_F(Decoding, DeltaChains) {
  testing::LogCapture logs;
  assign(1, "AAPL", 0);
  as<events::Quote>(row(21, quote(1, 100, 102)));
  // A full second row is added field by field.
  const auto sum = as<events::Quote>(row(21, {1, 10, 1, 0, 5, 0, 1, 0, 5, 0, 0, 0}));
  // The stored ms 34200000 plus 10; in the same way bid 100 + 5 gives 1.05 and ask size 9 + 1
  // gives 10. The price type delta is 0, so it stays 8.
  EXPECT_EQ(sum.ms_of_day, 34200010);
  EXPECT_DOUBLE_EQ(sum.bid, 1.05);
  EXPECT_EQ(sum.ask_size, 10);
  // A short row changes its leading fields and repeats the rest.
  const auto short_row = as<events::Quote>(row(21, {1, 5, 2, 1}));
  // The three deltas add to the previous sums, not to the first row: 34200010 + 5, bid size 6 + 2,
  // exchange 1 + 1. The ask stays at 102 + 5 = 107, or 1.07.
  EXPECT_EQ(short_row.ms_of_day, 34200015);
  EXPECT_EQ(short_row.bid_size, 8);
  EXPECT_EQ(short_row.bid_exchange, 2);
  EXPECT_DOUBLE_EQ(short_row.ask, 1.07);
  EXPECT_EQ(short_row.date, 20240102);

  // A chain starts only with a full row; once one is stored a short row is accepted.
  EXPECT_TRUE(empty(row(21, {2, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10})));
  ASSERT_EQ(logs.with_message("unexpected field count; marking unparseable").size(), 1u);
  // The id is not counted as a field: eleven values were sent, so ten fields were got where a
  // quote has eleven.
  EXPECT_EQ(logs.with_message("unexpected field count; marking unparseable")[0].fields,
            (decltype(logs.events()[0].fields){
                {"msg_code", "21"}, {"contract_id", "2"}, {"got", "10"}, {"expected", "11"}}));
  // Too many fields: warned, and the stored row stays.
  EXPECT_TRUE(empty(row(21, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})));
  EXPECT_EQ(logs.with_message("unexpected field count; marking unparseable").size(), 2u);
  // A zero delta reads back the stored row. Bid size is still 8, so the rejected row neither
  // changed the chain nor dropped it.
  EXPECT_EQ(as<events::Quote>(row(21, {1, 0})).bid_size, 8);
  // Eleven digits: incomplete, no warning.
  EXPECT_TRUE(empty(decode(21, fit_row({1, 12345678901LL}))));
  EXPECT_EQ(logs.with_message("unexpected field count; marking unparseable").size(), 2u);
  // An empty (0xCE) row gives nothing at all; without its terminator it is a failure.
  EXPECT_FALSE(decode(21, bytes({0xCE, 0x12, 0xD0})).has_value());
  EXPECT_TRUE(empty(decode(21, bytes({0xCE, 0x12}))));
  EXPECT_TRUE(empty(decode(21, {})));

  // A stock's market values continue its quote chain.
  const auto mv = as<events::MarketValue>(row(25, {1, 0, 0, 0, 0}));
  // The chain stands at bid 105 and ask 107 with sizes 8 and 10. The larger ask size moves them to
  // 104 and 108, whose middle is 106. Four fields are enough here only because the quote rows
  // already stored a full one.
  EXPECT_DOUBLE_EQ(mv.market_price, 1.06);
}

TEST_F(Decoding, ResetsForgetChainsAndContracts) {
  for (std::uint8_t code : {13, 30, 31, 32}) {
    // The previous pass cleared the map, so the contract has to be assigned again before the reset
    // can be seen to remove it.
    assign(1, "AAPL", 0);
    as<events::Quote>(row(21, quote(1, 100, 102)));
    ASSERT_TRUE(decode(code, {}));
    EXPECT_TRUE(contracts.empty()) << int(code);
    // A short row is accepted only on a stored chain, so Empty here proves that the chain is gone.
    // The full row after it decodes, but with a placeholder, as its contract was forgotten too.
    EXPECT_TRUE(empty(row(21, {1, 1}))) << int(code);
    EXPECT_EQ(as<events::Quote>(row(21, quote(1, 100, 102))).contract->symbol_text(),
              "__pending:1");
  }
  // The last reset was a market close: for 5 s, ticks of ids not yet mapped again draw no
  // missing-contract warning (any 3 x 1024 of them would otherwise hold three).
  testing::LogCapture after_close;
  for (int i = 0; i < 3 * 1024; ++i) row(21, quote(100 + i, 100, 102));
  EXPECT_TRUE(after_close
                  .with_message("no contract for ID (1 of every 1024 emitted across all streaming "
                                "clients in this process)")
                  .empty());
}

TEST_F(Decoding, MarketValues) {
  assign(1, "AAPL", 0);
  // With the larger size on the ask, 100/102 becomes 99/103 with middle 101. With the larger size
  // on the bid, only the ask moves, to 101, and the middle 100.5 is cut to 100. Equal prices with
  // the larger ask size both go up by one.
  struct Case {
    std::int64_t bid, ask, bid_size, ask_size;
    double market_bid, market_ask, market_price;
  } cases[] = {
      {100, 102, 5, 9, 0.99, 1.03, 1.01},
      {100, 102, 9, 5, 1.00, 1.01, 1.00},
      {100, 100, 1, 2, 1.01, 1.01, 1.01},
  };
  for (const auto& c : cases) {
    // Without this the next full row would be added to the last one, and bid 100 would decode as
    // 200. The contract map is left alone, so id 1 stays a stock and keeps the quote layout.
    delta.reset();
    const auto mv =
        as<events::MarketValue>(row(25, quote(1, c.bid, c.ask, c.bid_size, c.ask_size)));
    EXPECT_DOUBLE_EQ(mv.market_bid, c.market_bid);
    EXPECT_DOUBLE_EQ(mv.market_ask, c.market_ask);
    EXPECT_DOUBLE_EQ(mv.market_price, c.market_price);
  }
  // The edges of the nudge: a zero bid stays 0, a bid of 1 is not lowered to 0, crossed prices
  // stay crossed, and the largest 32-bit value does not overflow.
  EXPECT_EQ(nudge_market_value(0, 5, 9, 1), (std::pair{0, 4}));
  EXPECT_EQ(nudge_market_value(1, 2, 1, 9), (std::pair{1, 3}));
  EXPECT_EQ(nudge_market_value(5, 2, 9, 1), (std::pair{6, 2}));
  EXPECT_EQ(nudge_market_value(2147483647, 2147483647, 1, 9), (std::pair{2147483647, 2147483647}));

  // An index uses the trade layout: ms, -, -, -, value, -, price_type, date.
  assign(3, "SPX", 2);
  random = ScriptedRandom({ScriptedRandom::bucket(0, 10)});  // offset -5 hundredths
  // The raw value 3 moved by -5 would be -2; it is held at 1, which price type 8 turns into 0.01.
  const auto imv = as<events::IndexMarketValue>(row(25, {3, 1000, 0, 0, 0, 3, 0, 8, 20240103}));
  EXPECT_DOUBLE_EQ(imv.market_price, 0.01);  // never below one raw unit
  EXPECT_EQ(imv.date, 20240103);
}

TEST(IndexOffset, MovesByHundredthsAndNeverStays) {
  // The ten draws stand for -5 to 5 hundredths with 0 left out, converted to raw units. At type 8
  // one raw unit is a hundredth; at type 5 a hundredth is about 1000 units, and the table pins the
  // exact results after rounding; at type 10 a unit is a whole point, so the offset vanishes.
  struct Case {
    std::uint32_t price_type;
    std::vector<std::int32_t> offsets;  // for draws 0..9
  } cases[] = {
      {8, {-5, -4, -3, -2, -1, 1, 2, 3, 4, 5}},
      {5, {-5000, -3999, -2999, -1999, -999, 999, 1999, 2999, 3999, 5000}},
      {10, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    for (std::uint64_t k = 0; k < 10; ++k) {
      test::ScriptedRandom r({test::ScriptedRandom::bucket(k, 10)});
      EXPECT_EQ(jitter_index_value(1'000'000, c.price_type, r), 1'000'000 + c.offsets[k])
          << c.price_type << " draw " << k;
    }
  }
  // Its single draw repeats, so each call below starts from -5 hundredths.
  test::ScriptedRandom r({test::ScriptedRandom::bucket(0, 10)});
  // 3 - 5 is raised to 1. At type 10 the offset is 0, so 5 stays 5, but a raw 0 is still lifted to
  // 1. Types above 19, including the unsigned form of -1, give no value.
  EXPECT_EQ(jitter_index_value(3, 8, r), 1);
  EXPECT_EQ(jitter_index_value(5, 10, r), 5);
  EXPECT_EQ(jitter_index_value(0, 10, r), 1);
  EXPECT_EQ(jitter_index_value(5, 20, r), std::nullopt);
  EXPECT_EQ(jitter_index_value(5, 0xFFFFFFFFu, r), std::nullopt);
  // Price type 0: the offset saturates, the result still wraps to a valid raw value.
  EXPECT_TRUE(jitter_index_value(5, 0, r).has_value());
}

TEST(MissingContract, WarnsOncePerThousandTwentyFour) {
  testing::LogCapture logs;
  DeltaState delta;
  ContractMap contracts;
  // Any 3 x 1024 consecutive misses of the process hold exactly three warned ones.
  for (int i = 0; i < 3 * 1024; ++i) warn_missing_contract(42, "quote", delta, contracts);
  const auto warned = logs.with_message(
      "no contract for ID (1 of every 1024 emitted across all streaming clients in this process)");
  ASSERT_EQ(warned.size(), 3u);
  const auto count = [&](int i) { return std::stoull(warned[i].fields.back().second); };
  // Earlier misses in the process may have moved the count, so only its remainder is known: the
  // warned misses are 1, 1025, 2049 and so on.
  EXPECT_EQ(count(0) % 1024, 1u);
  EXPECT_EQ(count(1), count(0) + 1024);
  // Two reasons for silence are tried one at a time: first the id is mapped, then the map is
  // emptied again and a market close has just happened. The total must still be three after both.
  contracts[42] = std::make_shared<const Contract>(stock_contract("X"));
  for (int i = 0; i < 3 * 1024; ++i) warn_missing_contract(42, "quote", delta, contracts);
  contracts.clear();
  delta.last_close = std::chrono::steady_clock::now();
  for (int i = 0; i < 3 * 1024; ++i) warn_missing_contract(42, "quote", delta, contracts);
  EXPECT_EQ(logs.with_message(warned[0].message).size(), 3u);
}

TEST(EventTable, TwentyFourClassesAndThirtyTwoColumns) {
  EXPECT_EQ(kEventClasses.size(), 27u);
  std::set<std::size_t> alternatives;
  // A row without an alternative is skipped, as no event maps to it. The inserts prove that no
  // alternative has two rows; the size and the missing index 0, which is Empty, prove that none of
  // the others lacks one.
  for (const auto row : kEventClasses) {
    if (row.alternative) {
      EXPECT_TRUE(alternatives.insert(*row.alternative).second) << row.name;
    }
  }
  // Every alternative but Empty has exactly one class.
  EXPECT_EQ(alternatives.size(), std::variant_size_v<StreamEvent> - 1);
  EXPECT_FALSE(alternatives.contains(0));

  // Filled by position, so a change in the order of the fields shows up here. The event has no
  // price type, since its prices are already scaled.
  const StreamEvent q = events::Quote{
      1,  2,
      3,  4.5,
      6,  7,
      8,  9.5,
      10, 20240102,
      99, std::make_shared<const Contract>(option_contract("SPY", 20250117, false, 450000))};
  std::vector<std::string> filled;
  // A column that does not apply to an event returns monostate. Bit 0 of kinds stands for quotes
  // and must agree with what the getter really returns, in both directions.
  for (const BatchColumn& col : kBatchColumns) {
    if (!std::holds_alternative<std::monostate>(col.get(q)))
      filled.push_back(std::string(col.name));
    EXPECT_EQ((col.kinds & 1) != 0, !std::holds_alternative<std::monostate>(col.get(q)))
        << col.name;
  }
  EXPECT_EQ(filled.size(), 17u);
  // Columns are looked up by position, so inserting one before index 5 breaks these checks. The
  // strike 450000 is in thousandths and reads as 450.0, and the false flag makes the option a put.
  EXPECT_EQ(std::get<std::string_view>(kBatchColumns[0].get(q)), "quote");
  EXPECT_EQ(std::get<std::string_view>(kBatchColumns[5].get(q)), "P");
  EXPECT_DOUBLE_EQ(std::get<double>(kBatchColumns[4].get(q)), 450.0);

  const StreamEvent r = events::Reconnecting{-1, 3'000'000'000u, 250};
  const EventClassRow* cls = event_class_of(r);
  ASSERT_NE(cls, nullptr);
  EXPECT_EQ(cls->kind, "reconnecting");
  // 3,000,000,000 does not fit a signed 32-bit number and is capped at 2147483647 instead of
  // wrapping to a negative one. The reason -1 is shown as "Unspecified".
  EXPECT_EQ(std::get<std::int64_t>(cls->attributes[1].get(r)), 2147483647);
  EXPECT_EQ(std::get<std::string_view>(cls->attributes[3].get(r)), "Unspecified");
  EXPECT_EQ(event_class_of(StreamEvent{}), nullptr);
}

}  // namespace
}  // namespace velqor::strelq
