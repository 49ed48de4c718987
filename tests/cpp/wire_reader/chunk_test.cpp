// One chunk to one table: size limits, algorithms and zstd through the per-thread scratch buffer.
#include <gtest/gtest.h>
#include <zstd.h>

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

// The frame may hold more than original_size says as long as the thread's scratch buffer (at
// least 1 MiB on a fresh thread) holds it.
TEST(DecodeResponseChunk, FrameLargerThanDeclaredFitsOnlyWithinScratchCapacity) {
  auto decode_on_fresh_thread = [](std::size_t content, std::int32_t declared) {
    std::optional<Result<DataTable>> out;
    std::thread([&] {
      out = decode_response_chunk(chunk(zstd(table_of_size(content)), 1, declared), 1 << 30);
    }).join();
    return std::move(*out);
  };
  auto fits = decode_on_fresh_thread(1 << 20, 16);
  ASSERT_TRUE(fits.has_value()) << fits.error().display();
  EXPECT_EQ(fits->headers()[0].size() + 4, std::size_t{1} << 20);  // key and 3-byte length

  auto too_big = decode_on_fresh_thread((1 << 20) + 1, 16);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().display(),
            "decompression failed (zstd: Destination buffer is too small): Destination buffer "
            "is too small");

  // The scratch buffer grows for a larger declared size and keeps its capacity: afterwards the
  // same thread holds a frame beyond 1 MiB declared as small.
  std::thread([&] {
    auto big = decode_response_chunk(chunk(zstd(table_of_size(3 << 20)), 1, 3 << 20), 1 << 30);
    ASSERT_TRUE(big.has_value());
    auto later = decode_response_chunk(chunk(zstd(table_of_size((1 << 20) + 1)), 1, 16), 1 << 30);
    EXPECT_TRUE(later.has_value());
    auto failed = decode_response_chunk(chunk(zstd(table_of_size(7 << 20)), 1, 16), 1 << 30);
    EXPECT_FALSE(failed.has_value());
    auto again = decode_response_chunk(chunk(zstd(table_of_size(100)), 1, 100), 1 << 30);
    EXPECT_TRUE(again.has_value()) << "state stays usable after a failure";
  }).join();
}

}  // namespace
}  // namespace velqor::decode
