#include "core/dravoq/decode/transport.hpp"

#include <zstd.h>

#include <algorithm>
#include <cassert>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>

#include "core/dravoq/decode/protobuf_reader.hpp"

namespace velqor::decode {
namespace {

constexpr std::size_t kInitialScratchCapacity = 1 << 20;

struct DCtxDeleter {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

// This thread's zstd context and scratch buffer, created on its first zstd chunk and released
// when the thread ends; no other thread touches them, so no lock is taken.
struct ZstdState {
  std::unique_ptr<ZSTD_DCtx, DCtxDeleter> ctx;
  std::unique_ptr<std::uint8_t[]> scratch;
  std::size_t capacity = 0;
  bool borrowed = false;

  static ZstdState& this_thread() {
    thread_local std::unique_ptr<ZstdState> state;
    if (!state) {
      auto s = std::make_unique<ZstdState>();
      s->ctx.reset(ZSTD_createDCtx());
      if (!s->ctx) throw ZstdContextUnavailable();
      s->scratch = std::make_unique_for_overwrite<std::uint8_t[]>(kInitialScratchCapacity);
      s->capacity = kInitialScratchCapacity;
      state = std::move(s);
    }
    return *state;
  }

  // Grows, never shrinks: to the larger of the size asked for and twice the capacity.
  void reserve(std::size_t size) {
    if (size <= capacity) return;
    const std::size_t grown = std::max(size, capacity * 2);
    scratch = std::make_unique_for_overwrite<std::uint8_t[]>(grown);
    capacity = grown;
  }
};

// Exclusive use of the thread's state for one decompression; decoding never re-enters it.
class Borrow {
 public:
  explicit Borrow(ZstdState& s) : s_(s) {
    assert(!s_.borrowed);
    s_.borrowed = true;
  }
  ~Borrow() { s_.borrowed = false; }
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;

 private:
  ZstdState& s_;
};

Error decompress_error(DecompressErrorKind kind) {
  std::string message = std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, DecompressErrorKind::Zstd>) {
          return k.name;  // the zstd error name alone, without the kind's "zstd: " lead
        } else {
          return DecompressErrorKind{k}.display();
        }
      },
      kind.v);
  return Error::Decompress{std::move(kind), std::move(message)};
}

}  // namespace

Result<ResponseData> decode_response_data(std::span<const std::uint8_t> bytes) {
  ResponseData out;
  if (auto failure = read_response_data(bytes, out)) {
    return std::unexpected(Error::Grpc{13, failure->text(), std::nullopt, std::nullopt});
  }
  return out;
}

Result<DataTable> decode_data_table(std::vector<std::uint8_t> payload) {
  DataTable out;
  if (auto failure = read_data_table(std::move(payload), out)) {
    std::string text = failure->text();
    return std::unexpected(
        Error::Decode{DecodeErrorKind{DecodeErrorKind::Protobuf{text}}, text, nullptr});
  }
  return out;
}

namespace {

// Decompresses the whole zstd frame with this thread's context into its scratch buffer (at least
// expected_size bytes) and returns what it produced, a view valid until the thread's next
// decompression.
Result<std::span<const std::uint8_t>> zstd_into_scratch(const ResponseData& chunk,
                                                        std::uint64_t expected_size) {
  ZstdState& state = ZstdState::this_thread();
  Borrow borrow(state);
  state.reserve(static_cast<std::size_t>(expected_size));
  const std::size_t produced =
      ZSTD_decompressDCtx(state.ctx.get(), state.scratch.get(), state.capacity,
                          chunk.compressed_data.data(), chunk.compressed_data.size());
  if (ZSTD_isError(produced)) {
    return std::unexpected(
        decompress_error({DecompressErrorKind::Zstd{ZSTD_getErrorName(produced)}}));
  }
  return std::span<const std::uint8_t>(state.scratch.get(), produced);
}

// The declared size of the payload, checked against the limit; the algorithm is 0 or 1.
Status check_payload_size(const ResponseData& chunk, std::int32_t algo,
                          std::uint64_t max_message_size) {
  if (algo != 0 && algo != 1) {
    return std::unexpected(decompress_error({DecompressErrorKind::UnknownAlgorithm{algo}}));
  }
  // A negative declared size is as large as a size can be.
  const std::uint64_t size = algo == 0 ? chunk.compressed_data.size()
                             : chunk.original_size < 0
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : static_cast<std::uint64_t>(chunk.original_size);
  if (size > max_message_size) {
    return std::unexpected(
        decompress_error({DecompressErrorKind::MessageTooLarge{size, max_message_size}}));
  }
  return {};
}

std::int32_t algo_of(const ResponseData& chunk) {
  return chunk.compression_description ? chunk.compression_description->algo : 0;
}

}  // namespace

Result<std::vector<std::uint8_t>> zstd_decompress_into_scratch(const ResponseData& chunk,
                                                               std::uint64_t expected_size) {
  auto produced = zstd_into_scratch(chunk, expected_size);
  if (!produced) return std::unexpected(std::move(produced.error()));
  return std::vector<std::uint8_t>(produced->begin(), produced->end());
}

Result<std::vector<std::uint8_t>> decompress_payload(ResponseData&& chunk,
                                                     std::uint64_t max_message_size) {
  const std::int32_t algo = algo_of(chunk);
  if (auto ok = check_payload_size(chunk, algo, max_message_size); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (algo == 0) return std::move(chunk.compressed_data);
  return zstd_decompress_into_scratch(chunk, static_cast<std::uint64_t>(chunk.original_size));
}

Result<std::span<const std::uint8_t>> detail::payload_view(const ResponseData& chunk,
                                                           std::uint64_t max_message_size) {
  const std::int32_t algo = algo_of(chunk);
  if (auto ok = check_payload_size(chunk, algo, max_message_size); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (algo == 0) return std::span<const std::uint8_t>(chunk.compressed_data);
  return zstd_into_scratch(chunk, static_cast<std::uint64_t>(chunk.original_size));
}

Result<DataTable> detail::decode_viewed_payload(ResponseData&& chunk,
                                                std::span<const std::uint8_t> payload) {
  if (payload.data() == chunk.compressed_data.data() &&
      payload.size() == chunk.compressed_data.size()) {
    return decode_data_table(std::move(chunk.compressed_data));
  }
  return decode_data_table(std::vector<std::uint8_t>(payload.begin(), payload.end()));
}

Result<DataTable> decode_response_chunk(ResponseData&& chunk, std::uint64_t max_message_size) {
  auto payload = decompress_payload(std::move(chunk), max_message_size);
  if (!payload) return std::unexpected(std::move(payload.error()));
  return decode_data_table(std::move(*payload));
}

}  // namespace velqor::decode
