// The timed side of bench/flatfile/run.py: one blob file decoded into rows, converted to CSV and
// to JSON Lines, each timed on its own. Prints one JSON object: rows, seconds of each step and the
// peak resident set size.
//
//   flatfile BLOB OPTION|STOCK OUTDIR
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/support/output.hpp"
#include "core/flatfiles/convert.hpp"
#include "core/flatfiles/decoded.hpp"
#include "core/flatfiles/decoded_row.hpp"

namespace ff = velqor::flatfiles;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The peak resident set of this program (VmHWM): unlike getrusage's, it is not inherited from the
// process that started it.
long peak_rss_kb() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
  }
  std::fclose(f);
  return kb;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "flatfile: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return fail("usage: flatfile BLOB OPTION|STOCK OUTDIR");
  const std::filesystem::path blob_path = argv[1];
  auto sec = ff::parse_sec_type(argv[2]);
  if (!sec) return fail(sec.error());
  const std::filesystem::path out = argv[3];

  auto blob = ff::read_blob_file(blob_path);
  if (!blob) return fail(blob.error().display());

  auto t0 = std::chrono::steady_clock::now();
  auto rows = ff::decode_rows_from_blob(*blob, *sec);
  const double decode_s = seconds_since(t0);
  if (!rows) return fail(rows.error().display());
  const std::size_t row_count = rows->size();
  rows = ff::FlatFileRows{};  // the conversions below start from the file, as flatfile_to_path does

  t0 = std::chrono::steady_clock::now();
  if (auto s = ff::decode_file(blob_path, *sec, out / "ours.csv", ff::FlatFileFormat::Csv); !s) {
    return fail(s.error().display());
  }
  const double csv_s = seconds_since(t0);

  t0 = std::chrono::steady_clock::now();
  if (auto s = ff::decode_file(blob_path, *sec, out / "ours.jsonl", ff::FlatFileFormat::Jsonl);
      !s) {
    return fail(s.error().display());
  }
  const double jsonl_s = seconds_since(t0);

  velqor::bench::Output result("flatfile");
  result.write(fmt::format("{{\"rows\": {}, \"blob_bytes\": {}, \"decode_s\": {:.6f}, "
                           "\"csv_s\": {:.6f}, \"jsonl_s\": {:.6f}, \"max_rss_kb\": {}}}\n",
                           row_count, blob->size(), decode_s, csv_s, jsonl_s, peak_rss_kb()));
  return result.finish() ? 0 : 1;
}
