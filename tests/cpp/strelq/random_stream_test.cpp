// Whatever bytes the feed sends give events, Empty, nothing or a reconnect: never a crash or a
// hang. Seeded random frames through the decoder and the frame reader, a recording decoded by
// the library and by the independent Python decoder, and random frames into a live session.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <random>

#include "core/strelq/decode.hpp"
#include "core/strelq/event_table.hpp"
#include "core/strelq/message_code.hpp"
#include "tests/cpp/strelq/feed_bytes.hpp"
#include "tests/cpp/strelq/feed_fixture.hpp"

namespace velqor::strelq {
namespace {

using namespace test;
using nlohmann::json;
using namespace std::chrono_literals;

// Payloads that look like feed traffic often enough to reach deep into the decoder: valid rows,
// rows with random nibbles, contract records, and plain noise.
Bytes random_payload(std::mt19937_64& rng) {
  Bytes out;
  switch (rng() % 4) {
    case 0: {
      std::vector<std::int64_t> v(rng() % 14);
      for (auto& x : v) x = static_cast<std::int64_t>(rng() % 2000) - 100;
      if (!v.empty()) v[0] = static_cast<std::int64_t>(rng() % 8);
      out = fit_row(v);
      break;
    }
    case 1:
      out = contract_payload(static_cast<std::int32_t>(rng() % 8), "R",
                             static_cast<std::uint8_t>(rng() % 5));
      break;
    default: {
      out.resize(rng() % 40);
      for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    }
  }
  if (out.size() > 255) out.resize(255);
  return out;
}

TEST(RandomStream, DecoderTakesAnyFrame) {
  std::mt19937_64 rng(20240102);
  std::atomic<bool> authenticated{true}, shutdown{false};
  ContractMap contracts;
  DeltaState delta;
  DecodeContext ctx{authenticated, shutdown, contracts, delta, thread_random()};
  std::size_t events = 0, empty = 0, nothing = 0;
  for (int i = 0; i < 200'000; ++i) {
    const std::uint8_t code = rng() % 3 == 0
                                  ? static_cast<std::uint8_t>(rng())
                                  : code_byte(kMessageCodes[rng() % kMessageCodes.size()].code);
    const Bytes payload = random_payload(rng);
    const auto e = decode_frame(code, payload, ctx);
    if (!e) {
      ++nothing;
    } else if (is_empty(*e)) {
      ++empty;
    } else {
      ++events;
      if (const auto* c = event_contract(*e)) {
        EXPECT_NE(*c, nullptr);
      }
    }
  }
  EXPECT_GT(events, 0u);
  EXPECT_GT(empty, 0u);
  EXPECT_GT(nothing, 0u);
}

TEST(RandomStream, FrameReaderTakesAnyBytes) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 2000; ++round) {
    std::deque<ScriptedSource::Item> script;
    const int pieces = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < pieces; ++i) {
      if (rng() % 5 == 0) {
        script.push_back(ScriptedSource::Err{rng() % 2 ? EAGAIN : EINTR});
      } else {
        Bytes b(1 + rng() % 300);
        for (auto& x : b) x = static_cast<std::uint8_t>(rng());
        script.push_back(std::move(b));
      }
    }
    ScriptedSource src(std::move(script));
    std::vector<std::uint8_t> payload;
    for (int reads = 0; reads < 1000; ++reads) {
      auto r = read_frame(src, payload, 0ms);
      if (!r) {
        if (!is_read_timeout(r.error())) break;  // a framing error ends the connection
        continue;
      }
      if (r->kind == FrameRead::Kind::Eof) break;
      if (r->kind == FrameRead::Kind::Frame) {
        EXPECT_TRUE(is_known_code(r->code));
        EXPECT_EQ(payload.size(), r->length);
      }
    }
    EXPECT_TRUE(src.done() || src.reads() > 0);
  }
}

// The recording decoded twice, here and by the Python decoder, event by event.
TEST(RandomStream, RecordingMatchesThePythonDecoder) {
  const std::string dir = cert_dir();  // a per-process scratch directory
  const std::string rec = dir + "/recording.bin";
  const std::string decoded = dir + "/recording.jsonl";
  const std::string prefix = std::string("cd ") + VELQOR_SOURCE_DIR + " && " + VELQOR_PYTHON;
  ASSERT_EQ(
      std::system((prefix + " -m testing.strelq_fake --write-recording " + rec + " 20000 --seed 5")
                      .c_str()),
      0);
  ASSERT_EQ(
      std::system((prefix + " -m testing.strelq_wire decode " + rec + " > " + decoded).c_str()), 0);

  std::ifstream bin(rec, std::ios::binary);
  const Bytes data((std::istreambuf_iterator<char>(bin)), std::istreambuf_iterator<char>());
  ScriptedSource src({data});
  std::ifstream lines(decoded);
  std::atomic<bool> authenticated{true}, shutdown{false};
  ContractMap contracts;
  DeltaState delta;
  DecodeContext ctx{authenticated, shutdown, contracts, delta, thread_random()};
  std::vector<std::uint8_t> payload;
  std::size_t compared = 0;
  std::string line;
  while (true) {
    auto r = read_frame(src, payload, 0ms);
    ASSERT_TRUE(r) << r.error().display();
    if (r->kind == FrameRead::Kind::Eof) break;
    ASSERT_EQ(r->kind, FrameRead::Kind::Frame);
    ASSERT_TRUE(std::getline(lines, line));
    const json want = json::parse(line);
    const auto got = decode_frame(r->code, payload, ctx);
    if (want.is_null()) {
      EXPECT_FALSE(got.has_value()) << compared;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << compared;
    const std::string name = want[0];
    ASSERT_EQ(std::string(event_class_name(*got)), name) << compared;
    const json& f = want[1];
    // Every attribute the Python decoder reports is compared through the event table.
    if (const EventClassRow* cls = event_class_of(*got)) {
      for (const EventAttribute& a : cls->attributes) {
        if (!f.contains(a.name) || a.type == AttrType::Contract || a.type == AttrType::Bytes)
          continue;
        const AttrValue v = a.get(*got);
        if (const auto* d = std::get_if<double>(&v)) {
          EXPECT_NEAR(*d, f[a.name].get<double>(), 1e-9)
              << name << "." << a.name << " at " << compared;
        } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
          EXPECT_EQ(*i, f[a.name].get<std::int64_t>())
              << name << "." << a.name << " at " << compared;
        } else if (const auto* u = std::get_if<std::uint64_t>(&v)) {
          EXPECT_EQ(*u, f[a.name].get<std::uint64_t>())
              << name << "." << a.name << " at " << compared;
        }
      }
    }
    if (const auto* imv = std::get_if<events::IndexMarketValue>(&*got)) {
      // The library moves an index value by up to five hundredths; the oracle reports it unmoved.
      const double unmoved = f["market_price_raw"].get<double>() / 100.0;
      EXPECT_LE(std::abs(imv->market_price - unmoved), 0.0500001);
      EXPECT_NE(imv->market_price, unmoved);
    }
    if (const ContractRef* c = event_contract(*got)) {
      EXPECT_EQ((*c)->symbol_text(), f["contract"][0].get<std::string>()) << compared;
    }
    ++compared;
  }
  EXPECT_FALSE(std::getline(lines, line));
  EXPECT_GT(compared, 19000u);
}

TEST(RandomStream, LiveSessionSurvivesRandomFrames) {
  Feed feed;
  config::Config c = feed_config(feed.hosts());
  c.streaming.timeout_ms = 500;
  auto s = Session::start(user(), c);
  ASSERT_TRUE(s) << s.error().display();
  Collected got(*s);
  ASSERT_TRUE(got.until<events::LoginSuccess>());
  std::mt19937_64 rng(99);
  for (int burst = 0; burst < 20; ++burst) {
    Bytes bytes;
    for (int i = 0; i < 50; ++i) {
      const std::uint8_t code = rng() % 4 == 0
                                    ? static_cast<std::uint8_t>(rng())
                                    : code_byte(kMessageCodes[rng() % kMessageCodes.size()].code);
      const Bytes f = frame(code, random_payload(rng));
      bytes.insert(bytes.end(), f.begin(), f.end());
    }
    if (rng() % 5 == 0) bytes.resize(bytes.size() / 2);  // a frame cut short
    feed.send(bytes);
    got.until<events::Restart>(30ms);  // keep draining
  }
  // Whatever happened, the session is either streaming or has given up, and it stops at once.
  EXPECT_GT(got.events().size(), 20u);
  const auto before = std::chrono::steady_clock::now();
  s->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
}

}  // namespace
}  // namespace velqor::strelq
