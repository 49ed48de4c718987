// decode zstd-baseline FILE
//
// The floor for a chunk decoder: bare zstd decompression of every chunk of a record file (read
// as velqor-decode reads it), one reused context and output buffer, nothing else timed. Prints
// one summary line for bench/decode/run.py.
#include <fmt/format.h>
#include <zstd.h>

#include <time.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "bench/support/output.hpp"
#include "core/dravoq/decode/recorded_response.hpp"
#include "core/dravoq/decode/transport.hpp"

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string_view(argv[1]) != "zstd-baseline") {
    std::fputs("usage: decode zstd-baseline FILE\n", stderr);
    return 2;
  }
  auto file = velqor::decode::RecordFile::open(argv[2]);
  if (!file) {
    std::fprintf(stderr, "decode: cannot open %s: %s\n", argv[2], file.error().c_str());
    return 1;
  }
  std::unique_ptr<ZSTD_DCtx, DCtxFree> ctx(ZSTD_createDCtx());
  std::vector<std::uint8_t> out;
  std::uint64_t chunks = 0, produced = 0;
  double spent = 0;  // CPU seconds of this thread
  for (;;) {
    auto record = file->next();
    if (!record) {
      std::fprintf(stderr, "decode: %s\n", record.error().c_str());
      return 1;
    }
    if (!*record) break;
    auto chunk = velqor::decode::decode_response_data(**record);
    if (!chunk || !chunk->compression_description || chunk->compression_description->algo != 1) {
      std::fputs("decode: chunk is no zstd ResponseData\n", stderr);
      return 1;
    }
    out.resize(static_cast<std::size_t>(chunk->original_size));
    const double start = cpu_seconds();
    const std::size_t got =
        ZSTD_decompressDCtx(ctx.get(), out.data(), out.size(), chunk->compressed_data.data(),
                            chunk->compressed_data.size());
    spent += cpu_seconds() - start;
    if (ZSTD_isError(got)) {
      std::fprintf(stderr, "decode: %s\n", ZSTD_getErrorName(got));
      return 1;
    }
    ++chunks;
    produced += got;
  }
  velqor::bench::Output result("decode");
  result.write(fmt::format("chunks={} payload_bytes={} seconds={:.6f}\n", chunks, produced, spent));
  return result.finish() ? 0 : 1;
}
