#include "core/dravoq/decode/transport.hpp"

#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>

#include "core/dravoq/decode/protobuf_reader.hpp"
#include "core/dravoq/decode/row_buffer.hpp"

namespace velqor::decode {
namespace {

constexpr std::size_t kInitialScratchCapacity = 1 << 20;

struct DCtxDeleter {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

}  // namespace

// A zstd context and the buffer it decompresses into. The buffer is a mapping of its own
// (RowBuffer maps from 128 KiB on, and it starts at 1 MiB), so freeing it gives it back to the
// system whole and it never passes through the C library's heap.
struct detail::ZstdState {
  std::unique_ptr<ZSTD_DCtx, DCtxDeleter> ctx;
  RowBuffer<std::uint8_t> scratch;

  // Grows, never shrinks: to the larger of the size asked for and twice the capacity. The
  // contents need not survive, and a mapping moves its pages rather than copying them. The first
  // `size` bytes are about to be written: the pages of those never written before are faulted in
  // with one call rather than one fault per page as the decompression reaches them.
  void reserve(std::size_t size) {
    if (size > scratch.capacity()) scratch.reserve(std::max(size, scratch.capacity() * 2));
    if (size > faulted) {
      scratch.prefault(faulted, size);
      faulted = size;
    }
    // The decompression may write the whole capacity: it is the buffer's own rows (fresh pages,
    // which a mapped RowBuffer does not zero again). Marked after the prefault, which faults in
    // only pages from the mark on.
    scratch.resize(scratch.capacity());
  }

  std::size_t faulted = 0;  // bytes faulted in or written so far
};

namespace {

using detail::ZstdLease;
using detail::ZstdState;

// The states between decompressions. Each decompression takes one for itself and gives it back
// when its payload has been read, on whatever thread that is, so the pool holds as many as ran at
// once (at most kKeptZstdStates): about a chunk's payload for each chunk being decoded, however
// many threads took turns at it. A state kept per thread instead stayed as long as its thread, so
// a stream whose chunks reached the runtime's workers one after the other held one payload buffer
// for every worker (one per logical CPU) by its end. Slots of their own, taken and filled with
// single atomic exchanges: no lock, so nothing is held across a fork and a thread never waits.
constinit std::atomic<ZstdState*> g_idle[detail::kKeptZstdStates] = {};

ZstdLease lend_state() {
  for (auto& slot : g_idle) {
    if (slot.load(std::memory_order_relaxed) == nullptr) continue;
    if (ZstdState* s = slot.exchange(nullptr, std::memory_order_acquire)) return ZstdLease(s);
  }
  auto s = std::make_unique<ZstdState>();
  s->ctx.reset(ZSTD_createDCtx());
  if (!s->ctx) throw ZstdContextUnavailable();
  s->scratch.reserve(kInitialScratchCapacity);
  return ZstdLease(s.release());
}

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

Result<ResponseView> decode_response_view(std::span<const std::uint8_t> bytes) {
  ResponseView out;
  if (auto failure = read_response_view(bytes, out)) {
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

// Decompresses the whole zstd frame with a state lent by the pool into its buffer (at least
// expected_size bytes) and returns what it produced, viewed for as long as the view lives.
Result<detail::PayloadView> zstd_into_scratch(const ResponseView& chunk,
                                              std::uint64_t expected_size) {
  ZstdLease state = lend_state();
  state->reserve(static_cast<std::size_t>(expected_size));
  const std::size_t produced =
      ZSTD_decompressDCtx(state->ctx.get(), state->scratch.data(), state->scratch.capacity(),
                          chunk.compressed_data.data(), chunk.compressed_data.size());
  if (ZSTD_isError(produced)) {
    return std::unexpected(
        decompress_error({DecompressErrorKind::Zstd{ZSTD_getErrorName(produced)}}));
  }
  const std::span<const std::uint8_t> bytes(state->scratch.data(), produced);
  return detail::PayloadView(bytes, std::move(state));
}

// The declared size of the payload, checked against the limit; the algorithm is 0 or 1.
Status check_payload_size(const ResponseView& chunk, std::int32_t algo,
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

std::int32_t algo_of(const ResponseView& chunk) {
  return chunk.compression_description ? chunk.compression_description->algo : 0;
}

}  // namespace

Result<std::vector<std::uint8_t>> zstd_decompress_into_scratch(const ResponseData& chunk,
                                                               std::uint64_t expected_size) {
  auto produced = zstd_into_scratch(view_of(chunk), expected_size);
  if (!produced) return std::unexpected(std::move(produced.error()));
  const auto bytes = produced->bytes();
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

Result<std::vector<std::uint8_t>> decompress_payload(ResponseData&& chunk,
                                                     std::uint64_t max_message_size) {
  const std::int32_t algo = algo_of(view_of(chunk));
  if (auto ok = check_payload_size(view_of(chunk), algo, max_message_size); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (algo == 0) return std::move(chunk.compressed_data);
  return zstd_decompress_into_scratch(chunk, static_cast<std::uint64_t>(chunk.original_size));
}

void detail::ZstdStateReturn::operator()(ZstdState* state) const noexcept {
  for (auto& slot : g_idle) {
    ZstdState* empty = nullptr;
    if (slot.compare_exchange_strong(empty, state, std::memory_order_release,
                                     std::memory_order_relaxed)) {
      return;
    }
  }
  delete state;
}

std::size_t detail::idle_zstd_states() noexcept {
  std::size_t n = 0;
  for (const auto& slot : g_idle) n += slot.load(std::memory_order_relaxed) != nullptr;
  return n;
}

Result<detail::PayloadView> detail::payload_view(const ResponseView& chunk,
                                                 std::uint64_t max_message_size) {
  const std::int32_t algo = algo_of(chunk);
  if (auto ok = check_payload_size(chunk, algo, max_message_size); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (algo == 0) return PayloadView(chunk.compressed_data);
  return zstd_into_scratch(chunk, static_cast<std::uint64_t>(chunk.original_size));
}

Result<DataTable> detail::decode_viewed_payload(std::span<const std::uint8_t> payload) {
  return decode_data_table(std::vector<std::uint8_t>(payload.begin(), payload.end()));
}

Result<DataTable> decode_response_chunk(ResponseData&& chunk, std::uint64_t max_message_size) {
  auto payload = decompress_payload(std::move(chunk), max_message_size);
  if (!payload) return std::unexpected(std::move(payload.error()));
  return decode_data_table(std::move(*payload));
}

}  // namespace velqor::decode
