// Our side of the transport benchmark: one server-streaming call over h2c, every message read
// and dropped. Prints one JSON line: bytes, messages, wall and CPU seconds of the call. With
// `--floor` first, the same call is read by one thread with blocking reads instead (floor.cpp),
// which is what the socket path costs any reader of this stream.
#include <fmt/format.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "bench/support/output.hpp"
#include "bench/transport/floor.hpp"
#include "core/async/block_on.hpp"
#include "core/async/executor.hpp"
#include "core/async/runtime.hpp"
#include "core/grpc/channel.hpp"

namespace {

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Totals {
  std::uint64_t bytes = 0;
  std::uint64_t messages = 0;
  std::string error;
};

asio::awaitable<Totals> pull(std::uint16_t port, std::string path) {
  using namespace velqor::grpc;
  Totals t;
  ChannelSettings s;
  s.host = "127.0.0.1";
  s.port = port;
  s.tls = false;
  s.max_message_size = 64 * 1024 * 1024;
  const std::shared_ptr<const TlsConfig> none;
  auto ch = co_await connect_channel(s, none);
  if (!ch) {
    t.error = ch.error().display();
    co_return t;
  }
  const std::vector<std::uint8_t> request;
  auto stream = co_await stream_call(*ch, path, request);
  if (!stream) {
    t.error = stream.error().display();
    co_return t;
  }
  for (;;) {
    auto item = co_await stream->next();
    if (!item) {
      t.error = item.error().display();
      break;
    }
    if (!*item) break;
    t.bytes += (*item)->size();
    ++t.messages;
  }
  co_return t;
}

}  // namespace

int main(int argc, char** argv) {
  const bool floor = argc > 1 && std::string(argv[1]) == "--floor";
  if (floor) {
    --argc;
    ++argv;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: transport [--floor] PORT METHOD_PATH [WORKERS]\n");
    return 2;
  }
  // Optional third argument: the runtime worker count (default: one per logical processor).
  if (!floor)
    (void)velqor::runtime::ensure(argc > 3 ? std::optional<std::size_t>(std::stoul(argv[3]))
                                           : std::nullopt);
  const auto port = static_cast<std::uint16_t>(std::stoi(argv[1]));
  const double cpu0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  Totals t;
  if (floor) {
    auto f = velqor::bench::read_floor(port, argv[2]);
    t = Totals{f.bytes, f.messages, std::move(f.error)};
  } else {
    t = velqor::runtime::block_on(pull(port, argv[2]));
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpu_seconds() - cpu0;
  if (!t.error.empty()) {
    std::fprintf(stderr, "transport: %s\n", t.error.c_str());
    return 1;
  }
  velqor::bench::Output out("transport");
  out.write(
      fmt::format("{{\"bytes\": {}, \"messages\": {}, \"wall_s\": {:.4f}, \"cpu_s\": {:.4f}}}\n",
                  t.bytes, t.messages, wall, cpu));
  return out.finish() ? 0 : 1;
}
