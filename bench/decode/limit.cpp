// decode limit FILE ROW_BYTES ROWS
//
// The limit of a chunk decoder, for bench/decode/run.py: what the decode cannot avoid of the work
// on a record file (read as velqor-decode reads it) of ROWS rows. Per chunk, in turn:
// - zstd: bare decompression of the chunk, one reused context and output buffer;
// - touch: first touch of the memory the chunk's rows take (its rows times ROW_BYTES, the rows
//   packed one after the other as a result holds them), fresh memory of the result's size
//   written one byte a page;
// - populate: the same bytes of a second fresh mapping faulted in with one call per chunk, the way
//   the decoder asks for its rows' pages.
// Each is timed on its own, in CPU seconds of this thread; counting the chunk's rows is not
// timed. The file is read twice, each time into fresh mappings: the first pass is the process's
// first, as the decoder's first pull in a fresh process is its first; the second runs with the
// context, the buffer and the processor warm. Each pass's limit is its zstd + touch. Prints one
// summary line.
#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zstd.h>

#include <time.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <string_view>
#include <vector>

#include "bench/support/output.hpp"
#include "core/dravoq/decode/recorded_response.hpp"
#include "core/dravoq/decode/transport.hpp"
#include "core/util/pbwire.hpp"

namespace {

// CPU time of this thread: steadier than wall time on a machine shared with other work.
double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct DCtxFree {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

// The rows of a DataTable payload: its top-level fields of number 2. -1 for bytes that are no
// such table.
long long count_rows(const std::uint8_t* p, const std::uint8_t* end) {
  long long rows = 0;
  while (p < end) {
    const std::uint8_t key = *p++;
    if ((key & 7) != 2) return -1;
    std::uint64_t len = 0;
    p = velqor::pbwire::varint(p, end, len);
    if (!p || len > static_cast<std::uint64_t>(end - p)) return -1;
    p += len;
    rows += key >> 3 == 2;
  }
  return rows;
}

struct Fresh {
  std::byte* data = nullptr;
  std::size_t length = 0;
  ~Fresh() {
    if (data) ::munmap(data, length);
  }
};

// The chunks of a record file decompressed one after the other into one reused buffer, the
// decompression alone timed.
class Chunks {
 public:
  explicit Chunks(velqor::decode::RecordFile file) : file_(std::move(file)) {}

  // The next chunk's payload (empty at the end), or nullopt after printing why not.
  std::optional<std::span<const std::uint8_t>> next(double& zstd_s) {
    auto record = file_.next();
    if (!record) {
      std::fprintf(stderr, "decode: %s\n", record.error().c_str());
      return std::nullopt;
    }
    if (!*record) return std::span<const std::uint8_t>{};
    auto chunk = velqor::decode::decode_response_data(**record);
    if (!chunk || !chunk->compression_description || chunk->compression_description->algo != 1 ||
        chunk->original_size <= 0) {
      std::fputs("decode: chunk is no zstd ResponseData\n", stderr);
      return std::nullopt;
    }
    out_.resize(static_cast<std::size_t>(chunk->original_size));
    const double start = cpu_seconds();
    const std::size_t got =
        ZSTD_decompressDCtx(ctx_.get(), out_.data(), out_.size(), chunk->compressed_data.data(),
                            chunk->compressed_data.size());
    zstd_s += cpu_seconds() - start;
    if (ZSTD_isError(got)) {
      std::fprintf(stderr, "decode: %s\n", ZSTD_getErrorName(got));
      return std::nullopt;
    }
    return std::span<const std::uint8_t>(out_.data(), got);
  }

 private:
  velqor::decode::RecordFile file_;
  std::unique_ptr<ZSTD_DCtx, DCtxFree> ctx_{ZSTD_createDCtx()};
  std::vector<std::uint8_t> out_;
};

std::optional<Chunks> open_chunks(const char* path) {
  auto file = velqor::decode::RecordFile::open(path);
  if (!file) {
    std::fprintf(stderr, "decode: cannot open %s: %s\n", path, file.error().c_str());
    return std::nullopt;
  }
  return Chunks(std::move(*file));
}

// The rows of a chunk's payload, or nullopt after printing why not.
std::optional<std::uint64_t> rows_of(std::span<const std::uint8_t> payload) {
  const long long rows = count_rows(payload.data(), payload.data() + payload.size());
  if (rows < 0) {
    std::fputs("decode: a payload is no DataTable\n", stderr);
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(rows);
}

// One pass over the file: the chunks' decompression, touch and populate, each timed.
struct Pass {
  std::uint64_t count = 0, produced = 0, rows = 0;
  double zstd_s = 0, touch_s = 0, populate_s = 0;  // CPU seconds of this thread
};

std::optional<Pass> run_pass(const char* path, std::size_t row_bytes, std::uint64_t total_rows) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t length = (total_rows * row_bytes + page - 1) / page * page + page;
  Fresh touched, populated;
  for (Fresh* f : {&touched, &populated}) {
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      std::fprintf(stderr, "decode: cannot map %zu bytes\n", length);
      return std::nullopt;
    }
    f->data = static_cast<std::byte*>(p);
    f->length = length;
  }
  auto chunks = open_chunks(path);
  if (!chunks) return std::nullopt;
  Pass out;
  std::size_t touched_to = 0;  // bytes of the rows so far, rounded up to whole pages
  for (;;) {
    const auto payload = chunks->next(out.zstd_s);
    if (!payload) return std::nullopt;
    if (payload->empty()) break;
    const auto chunk_rows = rows_of(*payload);
    if (!chunk_rows) return std::nullopt;
    out.rows += *chunk_rows;
    const std::size_t to = std::min(length, (out.rows * row_bytes + page - 1) / page * page);
    if (to > touched_to) {
      double start = cpu_seconds();
      for (std::size_t at = touched_to; at < to; at += page) {
        *reinterpret_cast<volatile std::byte*>(touched.data + at) = std::byte{1};
      }
      out.touch_s += cpu_seconds() - start;
      start = cpu_seconds();
      (void)::madvise(populated.data + touched_to, to - touched_to, MADV_POPULATE_WRITE);
      out.populate_s += cpu_seconds() - start;
      touched_to = to;
    }
    ++out.count;
    out.produced += payload->size();
  }
  if (out.rows != total_rows) {
    std::fprintf(stderr, "decode: the file holds %llu rows, not %llu\n",
                 static_cast<unsigned long long>(out.rows),
                 static_cast<unsigned long long>(total_rows));
    return std::nullopt;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t row_bytes = 0;
  std::uint64_t total_rows = 0;
  const auto number = [](const char* text, auto& out) {
    return std::from_chars(text, text + std::strlen(text), out).ec == std::errc{};
  };
  if (argc != 5 || std::string_view(argv[1]) != "limit" || !number(argv[3], row_bytes) ||
      row_bytes == 0 || !number(argv[4], total_rows)) {
    std::fputs("usage: decode limit FILE ROW_BYTES ROWS\n", stderr);
    return 2;
  }
  const auto first = run_pass(argv[2], row_bytes, total_rows);
  if (!first) return 1;
  const auto warm = run_pass(argv[2], row_bytes, total_rows);
  if (!warm) return 1;
  velqor::bench::Output result("decode");
  result.write(fmt::format(
      "chunks={} rows={} payload_bytes={} result_bytes={} zstd_seconds={:.6f} "
      "touch_seconds={:.6f} populate_seconds={:.6f} seconds={:.6f} first_zstd_seconds={:.6f} "
      "first_touch_seconds={:.6f} first_populate_seconds={:.6f} first_seconds={:.6f}\n",
      warm->count, warm->rows, warm->produced, warm->rows * row_bytes, warm->zstd_s,
      warm->touch_s, warm->populate_s, warm->zstd_s + warm->touch_s, first->zstd_s,
      first->touch_s, first->populate_s, first->zstd_s + first->touch_s));
  return result.finish() ? 0 : 1;
}
