// One chunk to one table: size limits, algorithms and zstd through the decompression pool's
// buffers.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zstd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "core/dravoq/decode/transport.hpp"
#include "tests/cpp/wire_reader/encode.hpp"

namespace velqor::decode {
namespace {

using namespace test;

std::vector<std::uint8_t> bytes_of(const Bytes& s) { return {s.begin(), s.end()}; }

std::vector<std::uint8_t> zstd(const std::vector<std::uint8_t>& plain) {
  std::vector<std::uint8_t> out(ZSTD_compressBound(plain.size()));
  const std::size_t n = ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), 3);
  out.resize(n);
  return out;
}

ResponseData chunk(std::vector<std::uint8_t> payload, std::optional<std::int32_t> algo,
                   std::int32_t original_size) {
  ResponseData r;
  r.compressed_data = std::move(payload);
  if (algo) r.compression_description = CompressionDescription{*algo, 3};
  r.original_size = original_size;
  return r;
}

// A DataTable payload of exactly `size` bytes: one header padded to length.
std::vector<std::uint8_t> table_of_size(std::size_t size) {
  // key (1 byte) + length varint + text
  std::size_t text = size - 2;
  while (1 + varint(text).size() + text > size) --text;
  return bytes_of(ld(1, Bytes(text, 'h')));
}

struct SizeCase {
  std::string name;
  ResponseData chunk;
  std::uint64_t max;
  std::string display;  // empty: decodes
};

TEST(DecodeResponseChunk, SizeAndAlgorithmRules) {
  const std::uint64_t max = 4194304;
  const auto exact = table_of_size(max);
  ASSERT_EQ(exact.size(), max);
  auto one_more = exact;
  one_more.push_back(0x08);  // one byte beyond the limit
  std::vector<SizeCase> cases;
  cases.push_back({"stored payload of exactly max", chunk(exact, std::nullopt, 0), max, ""});
  cases.push_back({"stored payload one byte over", chunk(one_more, 0, 0), max,
                   "decompression failed (decompressed payload size 4194305 exceeds "
                   "max_message_size 4194304): decompressed payload size 4194305 exceeds "
                   "max_message_size 4194304"});
  cases.push_back(
      {"algo 0 ignores original_size", chunk(bytes_of(ld(1, "a")), 0, 1 << 30), 16, ""});
  cases.push_back({"zstd original_size of exactly max", chunk(zstd(exact), 1, max), max, ""});
  cases.push_back({"zstd original_size one over", chunk(zstd(exact), 1, max + 1), max,
                   "decompression failed (decompressed payload size 4194305 exceeds "
                   "max_message_size 4194304): decompressed payload size 4194305 exceeds "
                   "max_message_size 4194304"});
  cases.push_back({"zstd negative original_size", chunk(bytes_of("not zstd"), 1, -1), max,
                   "decompression failed (decompressed payload size 18446744073709551615 "
                   "exceeds max_message_size 4194304): decompressed payload size "
                   "18446744073709551615 exceeds max_message_size 4194304"});
  cases.push_back({"zstd with an empty payload (no frame, no bytes)", chunk({}, 1, 0), max, ""});
  cases.push_back({"algo 2 with an empty payload", chunk({}, 2, 0), max,
                   "decompression failed (unknown algorithm: 2): unknown algorithm: 2"});
  cases.push_back({"algo -3", chunk(bytes_of(ld(1, "a")), -3, 0), max,
                   "decompression failed (unknown algorithm: -3): unknown algorithm: -3"});
  cases.push_back({"corrupt zstd frame", chunk(bytes_of("this is no zstd frame"), 1, 10), max,
                   "decompression failed (zstd: Unknown frame descriptor): Unknown frame "
                   "descriptor"});
  auto truncated = zstd(exact);
  truncated.resize(truncated.size() / 2);
  cases.push_back({"truncated zstd frame", chunk(truncated, 1, max), max,
                   "decompression failed (zstd: Src size is incorrect): Src size is incorrect"});
  cases.push_back({"zstd payload that is no table", chunk(zstd(bytes_of(key(1, 7))), 1, 1), max,
                   "decode failed (protobuf decode: failed to decode Protobuf message: invalid "
                   "wire type value: 7): failed to decode Protobuf message: invalid wire type "
                   "value: 7"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto table = decode_response_chunk(std::move(c.chunk), c.max);
    if (c.display.empty()) {
      EXPECT_TRUE(table.has_value()) << table.error().display();
    } else {
      ASSERT_FALSE(table.has_value());
      EXPECT_EQ(table.error().display(), c.display);
    }
  }
}

TEST(DecodeResponseChunk, ErrorsCarryTheirKindFields) {
  auto too_large = decode_response_chunk(chunk({}, 1, -1), 4194304);
  ASSERT_FALSE(too_large.has_value());
  const auto* d = too_large.error().get<Error::Decompress>();
  ASSERT_NE(d, nullptr);
  const auto* kind = std::get_if<DecompressErrorKind::MessageTooLarge>(&d->kind.v);
  ASSERT_NE(kind, nullptr);
  EXPECT_EQ(kind->size, 18446744073709551615ULL);
  EXPECT_EQ(kind->max, 4194304u);

  auto corrupt = decode_response_chunk(chunk(bytes_of("xx"), 1, 0), 100);
  ASSERT_FALSE(corrupt.has_value());
  d = corrupt.error().get<Error::Decompress>();
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(std::holds_alternative<DecompressErrorKind::Zstd>(d->kind.v));
  EXPECT_EQ(d->message, std::get<DecompressErrorKind::Zstd>(d->kind.v).name);
}

TEST(DecodeResponseChunk, EmptyStoredPayloadIsAnEmptyTable) {
  auto table = decode_response_chunk(ResponseData{}, 0);
  ASSERT_TRUE(table.has_value());
  EXPECT_TRUE(table->headers().empty());
  EXPECT_EQ(table->row_count(), 0u);
}

TEST(DecodeResponseChunk, StoredPayloadBecomesTheTableBufferWithoutACopy) {
  ResponseData c = chunk(bytes_of(ld(1, "bid") + row({ld(1, "SPY")})), std::nullopt, 0);
  const std::uint8_t* buffer = c.compressed_data.data();
  auto table = decode_response_chunk(std::move(c), 1024);
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->headers()[0], "bid");
  EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(table->headers()[0].data()), buffer + 2);
  EXPECT_EQ(table->row(0)[0].text(), "SPY");
}

// Takes every state the pool holds, so that the next decompression makes a fresh one (1 MiB).
struct DrainedPool {
  std::vector<detail::PayloadView> held;
  ResponseData small = chunk(zstd(table_of_size(100)), 1, 100);
  DrainedPool() {
    while (detail::idle_zstd_states() > 0) held.push_back(*detail::payload_view(small, 1 << 30));
  }
};

// The frame may hold more than original_size says as long as the lent buffer (at least 1 MiB
// when fresh) holds it.
TEST(DecodeResponseChunk, FrameLargerThanDeclaredFitsOnlyWithinScratchCapacity) {
  auto decode_with_fresh_state = [](std::size_t content, std::int32_t declared) {
    DrainedPool drained;
    return decode_response_chunk(chunk(zstd(table_of_size(content)), 1, declared), 1 << 30);
  };
  auto fits = decode_with_fresh_state(1 << 20, 16);
  ASSERT_TRUE(fits.has_value()) << fits.error().display();
  EXPECT_EQ(fits->headers()[0].size() + 4, std::size_t{1} << 20);  // key and 3-byte length

  auto too_big = decode_with_fresh_state((1 << 20) + 1, 16);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().display(),
            "decompression failed (zstd: Destination buffer is too small): Destination buffer "
            "is too small");

  // The buffer grows for a larger declared size and keeps its capacity: with nothing else
  // decompressing, the state comes back for the next chunk and holds a frame beyond 1 MiB
  // declared as small.
  DrainedPool drained;
  auto big = decode_response_chunk(chunk(zstd(table_of_size(3 << 20)), 1, 3 << 20), 1 << 30);
  ASSERT_TRUE(big.has_value());
  auto later = decode_response_chunk(chunk(zstd(table_of_size((1 << 20) + 1)), 1, 16), 1 << 30);
  EXPECT_TRUE(later.has_value());
  auto failed = decode_response_chunk(chunk(zstd(table_of_size(7 << 20)), 1, 16), 1 << 30);
  EXPECT_FALSE(failed.has_value());
  auto again = decode_response_chunk(chunk(zstd(table_of_size(100)), 1, 100), 1 << 30);
  EXPECT_TRUE(again.has_value()) << "state stays usable after a failure";
}

// A payload's view is its own until it is destroyed: views taken one after another on the same
// thread, held together, and views taken on many threads at once all read their own bytes.
TEST(DecodeResponseChunk, PayloadViewsHeldTogetherKeepTheirBytes) {
  auto payload = [](std::size_t i) {
    std::vector<std::uint8_t> p(200'000 + 1000 * i);
    for (std::size_t j = 0; j < p.size(); ++j) p[j] = static_cast<std::uint8_t>((j * 7 + i) % 251);
    return p;
  };
  constexpr std::size_t kHeld = detail::kKeptZstdStates + 3;
  std::vector<ResponseData> chunks;
  for (std::size_t i = 0; i < kHeld; ++i) {
    const auto p = payload(i);
    chunks.push_back(chunk(zstd(p), 1, static_cast<std::int32_t>(p.size())));
  }
  std::vector<detail::PayloadView> views;
  for (const auto& c : chunks) views.push_back(*detail::payload_view(c, 1 << 30));
  for (std::size_t i = 0; i < kHeld; ++i) {
    const auto want = payload(i);
    const auto got = views[i].bytes();
    EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin(), want.end())) << "view " << i;
  }
  views.clear();
  // The pool keeps no more states than it may, however many were out at once.
  EXPECT_EQ(detail::idle_zstd_states(), detail::kKeptZstdStates);

  std::vector<std::thread> threads;
  std::vector<int> wrong(kHeld, 0);
  for (std::size_t t = 0; t < kHeld; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        const std::size_t i = (t + round) % kHeld;
        auto view = detail::payload_view(chunks[i], 1 << 30);
        const auto want = payload(i);
        if (!view || !std::equal(view->bytes().begin(), view->bytes().end(), want.begin(),
                                 want.end())) {
          ++wrong[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(kHeld, 0));
}

std::size_t resident_bytes() {
  long pages = 0, resident = 0;
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Chunks decompressed one after another on many threads that all live on share the pool's
// buffers: the process holds about one chunk's payload for them, not one for every thread that
// ever decompressed (as a buffer kept per thread did).
TEST(DecodeResponseChunk, ThreadsTakingTurnsShareOneBuffer) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's memory for each thread would be measured with the buffers";
#endif
  constexpr std::size_t kThreads = 16;
  constexpr std::size_t kPayload = std::size_t{4} << 20;
  const auto plain = table_of_size(kPayload);
  const ResponseData c = chunk(zstd(plain), 1, static_cast<std::int32_t>(kPayload));
  {
    auto warm = detail::payload_view(c, 1 << 30);  // one state's buffer at full size
    ASSERT_TRUE(warm.has_value()) << warm.error().display();
  }
  const std::size_t before = resident_bytes();
  ASSERT_GT(before, 0u) << "/proc/self/statm unreadable";
  std::mutex mu;
  std::condition_variable cv;
  std::size_t done = 0;
  bool release = false;
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      {
        auto view = detail::payload_view(c, 1 << 30);
        EXPECT_TRUE(view.has_value() && view->bytes().size() == kPayload);
      }
      std::unique_lock lock(mu);
      ++done;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done == t + 1; });
  }
  const std::size_t grown = resident_bytes() - before;
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& th : threads) th.join();
  // A buffer per thread would be 64 MiB; the threads' own stacks and arenas are far below 16.
  EXPECT_LT(grown, std::size_t{16} << 20) << "resident growth " << (grown >> 20) << " MiB";
}

}  // namespace
}  // namespace velqor::decode
