// velqor-decode ENDPOINT FILE [--dump | --pulls N]
//
// Decodes a record file of recorded response chunks as the endpoint's tick kind, chunk by chunk
// as the single-stream call decodes its response stream. With --dump it prints every row as one
// JSON object per line (fields in constructor order); otherwise one summary line with the timing
// of the decode. --pulls N decodes the file N times in this one process, each result dropped
// before the next pull, as a backfill pulls one day after another. A write of the output that
// fails (a full disk) is reported and the exit status is 1.
#include <fmt/format.h>

#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bench/support/output.hpp"
#include "core/dravoq/decode/recorded_response.hpp"
#include "core/dravoq/decode/row_buffer.hpp"
#include "core/dravoq/decode/transport.hpp"
#include "core/dravoq/endpoints/endpoint_table.hpp"

namespace {

using namespace velqor;

// CPU time of this thread: steadier than wall time on a machine shared with other work.
double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void print_row(const decode::KindSpec& kind, const std::byte* row, std::string& line) {
  line.clear();
  line += '{';
  bool first = true;
  for (const decode::FieldSpec& f : kind.fields) {
    if (!first) line += ',';
    first = false;
    line += '"';
    line += f.name;
    line += "\":";
    const std::byte* at = row + f.offset;
    auto load = [&]<class T>(T v) {
      std::memcpy(&v, at, sizeof v);
      return v;
    };
    using decode::FieldType;
    switch (f.type) {
      case FieldType::I32:
      case FieldType::Date:
      case FieldType::Right:
        line += fmt::format("{}", load(std::int32_t{}));
        break;
      case FieldType::I64:
        line += fmt::format("{}", load(std::int64_t{}));
        break;
      case FieldType::F64:
        line += fmt::format("{}", load(double{}));
        break;
      case FieldType::OptI32: {
        const auto v = load(decode::OptI32{});
        line += v.present ? fmt::format("{}", v.value) : std::string("null");
        break;
      }
      case FieldType::Text:
        line += nlohmann::json(*reinterpret_cast<const std::string*>(at)).dump();
        break;
      case FieldType::Status:
        line += '"';
        line +=
            decode::kCalendarStatusTexts[static_cast<std::size_t>(load(decode::CalendarStatus{}))];
        line += '"';
        break;
    }
  }
  line += "}\n";
}

// A line of /proc/self/status in MiB: VmHWM, the high-water mark of this process image's
// resident memory (getrusage's ru_maxrss would carry over the peak of the process that forked
// us, e.g. a Python driver), or VmRSS, what it holds now.
double status_mb(std::string_view key) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  double kb = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::string_view(line).starts_with(key)) kb = std::strtod(line + key.size(), nullptr);
  }
  std::fclose(f);
  return kb / 1024.0;
}

int usage() {
  std::fputs("usage: velqor-decode ENDPOINT FILE [--dump | --pulls N]\n", stderr);
  return 2;
}

// One pull: every chunk of the file into the rows of one result.
struct Pull {
  decode::AnyDecoded decoded;
  std::uint64_t chunks = 0, input_bytes = 0, payload_bytes = 0, max_payload = 0;
  double seconds = 0;  // CPU seconds of this thread, reading the file excluded
};

std::optional<Pull> pull(const decode::KindSpec& kind, const char* path) {
  auto file = decode::RecordFile::open(path);
  if (!file) {
    std::fprintf(stderr, "velqor-decode: cannot open %s: %s\n", path, file.error().c_str());
    return std::nullopt;
  }
  // The rows of every chunk are kept, as a caller keeps a result.
  decode::RecordedResponseReader reader(kind.kind);
  Pull out;
  for (;;) {
    auto record = file->next();
    if (!record) {
      std::fprintf(stderr, "velqor-decode: %s after %llu chunks\n", record.error().c_str(),
                   static_cast<unsigned long long>(reader.chunk_count()));
      return std::nullopt;
    }
    if (!*record) break;
    const std::span<const std::uint8_t> message = **record;
    // The payload's size as the chunk declares it, read outside the timed decode.
    if (auto chunk = decode::decode_response_data(message)) {
      const std::uint64_t payload =
          chunk->compression_description && chunk->compression_description->algo == 1
              ? static_cast<std::uint64_t>(chunk->original_size)
              : chunk->compressed_data.size();
      out.payload_bytes += payload;
      out.max_payload = std::max(out.max_payload, payload);
    }
    out.input_bytes += message.size();

    const double start = cpu_seconds();
    auto added = reader.add(message);
    out.seconds += cpu_seconds() - start;
    if (!added) {
      std::fprintf(stderr, "velqor-decode: %s\n", added.error().text.c_str());
      return std::nullopt;
    }
  }
  out.chunks = reader.chunk_count();
  const double start = cpu_seconds();
  auto decoded = std::move(reader).finish();
  out.seconds += cpu_seconds() - start;
  if (!decoded) {
    std::fprintf(stderr, "velqor-decode: %s\n", decoded.error().text.c_str());
    return std::nullopt;
  }
  out.decoded = std::move(*decoded);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5) return usage();
  bool dump = false;
  std::size_t pulls = 1;
  if (argc == 4) {
    if (std::string_view(argv[3]) != "--dump") return usage();
    dump = true;
  } else if (argc == 5) {
    const std::string_view n = argv[4];
    if (std::string_view(argv[3]) != "--pulls" ||
        std::from_chars(n.data(), n.data() + n.size(), pulls).ec != std::errc{} || pulls == 0) {
      return usage();
    }
  }
  const endpoints::EndpointSpec* endpoint = endpoints::find_endpoint(argv[1]);
  if (!endpoint || endpoint->output != endpoints::Output::Ticks) {
    std::fprintf(stderr, "velqor-decode: %s is no endpoint that returns tick rows\n", argv[1]);
    return 2;
  }
  const decode::KindSpec& kind = decode::kind_spec(endpoint->tick);

  // Every pull's result but the last one's is dropped before the next pull starts.
  std::optional<Pull> last;
  std::string pull_seconds;
  for (std::size_t i = 0; i < pulls; ++i) {
    last.reset();
    last = pull(kind, argv[2]);
    if (!last) return 1;
    pull_seconds += fmt::format("{}{:.6f}", i ? "," : "", last->seconds);
  }
  bench::Output out("velqor-decode");
  if (dump) {
    std::string line;
    std::visit(
        [&](const auto& d) {
          for (const auto& row : d.rows) {
            print_row(kind, reinterpret_cast<const std::byte*>(&row), line);
            out.write(line);
          }
        },
        last->decoded);
    return out.finish() ? 0 : 1;
  }

  const std::size_t rows = std::visit([](const auto& d) { return d.row_count(); }, last->decoded);
  const double peak_mb = status_mb("VmHWM:");
  // What the process holds once the last result is dropped too, and how much of it is freed rows
  // kept for the next pull.
  last->decoded = {};
  const decode::detail::RowCacheHeld cached = decode::detail::row_cache_held();
  const double rss_after_mb = status_mb("VmRSS:");
  // The first pull's figures, as a single pull gives them.
  const double seconds = std::strtod(pull_seconds.c_str(), nullptr);
  const double result_mb = static_cast<double>(rows * kind.row_size) / (1024.0 * 1024.0);
  out.write(fmt::format(
      "endpoint={} kind={} chunks={} rows={} row_bytes={} bytes={} payload_bytes={} "
      "max_payload_bytes={} seconds={:.6f} rows_per_s={:.0f} mb_per_s={:.1f} result_mb={:.1f} "
      "peak_rss_mb={:.1f} pull_seconds={} rss_after_mb={:.1f} cached_mappings={} "
      "cached_mb={:.1f} cached_resident_mb={:.1f}\n",
      endpoint->name, kind.name, last->chunks, rows, kind.row_size, last->input_bytes,
      last->payload_bytes, last->max_payload, seconds,
      seconds > 0 ? static_cast<double>(rows) / seconds : 0.0,
      seconds > 0 ? static_cast<double>(last->payload_bytes) / 1e6 / seconds : 0.0, result_mb,
      peak_mb, pull_seconds, rss_after_mb, cached.mappings,
      static_cast<double>(cached.bytes) / (1024.0 * 1024.0),
      static_cast<double>(cached.resident_bytes) / (1024.0 * 1024.0)));
  return out.finish() ? 0 : 1;
}
