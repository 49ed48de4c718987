// Helpers of the gRPC tests: running coroutines on the runtime, scripted calls on the fakes.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "core/async/executor.hpp"
#include "core/async/block_on.hpp"
#include "core/async/runtime.hpp"
#include "core/grpc/channel.hpp"

namespace velqor::grpc::test {

// Runs a coroutine on the runtime and waits for its result on the calling thread.
template <class T>
T run(asio::awaitable<T> aw) {
  (void)runtime::ensure(4);
  return runtime::block_on(std::move(aw));
}

inline std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

inline std::string text(const Message& m) { return {m.begin(), m.end()}; }

inline ChannelSettings plain_settings(std::uint16_t port) {
  ChannelSettings s;
  s.host = "127.0.0.1";
  s.port = port;
  s.tls = false;
  s.connect_timeout = std::chrono::seconds(5);
  return s;
}

inline PooledChannel connect_plain(std::uint16_t port, ChannelSettings s = {}) {
  if (s.host.empty()) s = plain_settings(port);
  const std::shared_ptr<const TlsConfig> none;
  auto ch = run(connect_channel(s, none));
  if (!ch) throw std::runtime_error(ch.error().display());
  return std::move(*ch);
}

// Everything a call produced: the messages, then the error (if any).
struct Outcome {
  std::vector<Message> messages;
  std::optional<ChannelError> error;
  bool call_failed = false;  // the error came from stream_call itself
};

// Arguments by reference or view only: GCC 12 may destroy a temporary argument of a coroutine
// call twice inside a co_await expression.
inline asio::awaitable<Outcome> collect(const PooledChannel& ch, std::string_view path,
                                        std::string_view request) {
  Outcome out;
  const auto req = bytes(request);
  auto stream = co_await stream_call(ch, path, req);
  if (!stream) {
    out.error = stream.error();
    out.call_failed = true;
    co_return out;
  }
  for (;;) {
    auto item = co_await stream->next();
    if (!item) {
      out.error = item.error();
      break;
    }
    if (!*item) break;
    out.messages.push_back(std::move(**item));
  }
  // Ends for good: every later read yields the end.
  auto again = co_await stream->next();
  if (!again || again->has_value()) throw std::runtime_error("stream did not stay ended");
  co_return out;
}

inline Outcome call(const PooledChannel& ch, const std::string& request,
                    std::string path = "/BetaEndpoints.BetaQuorvinDesk/GetStockHistoryEod") {
  return run(collect(ch, path, request));
}

// The awaitable lost the race against a timer of `ms` milliseconds.
template <class T>
asio::awaitable<bool> times_out(asio::awaitable<T> aw, int ms) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  auto r = co_await (std::move(aw) || t.async_wait(asio::use_awaitable));
  co_return r.index() == 1;
}

}  // namespace velqor::grpc::test
