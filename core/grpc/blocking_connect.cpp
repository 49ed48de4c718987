/*
 * Drives asio coroutines to their end on the calling thread: run_step spawns one on a private
 * io_context and turns that context in short slices until the coroutine is over. The three steps
 * share one Impl and need a fixed order: resolve fills the endpoints that connect_tcp reads, and
 * connect_tcp fills the socket that handshake dereferences. A stop by deadline or flag becomes an
 * error of the step's own kind through the `stopped` function the step passes in.
 */
#include "core/grpc/blocking_connect.hpp"

#include <openssl/ssl.h>
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <exception>
#include <optional>
#include <system_error>
#include <vector>

#include "core/grpc/connector.hpp"
#include "core/util/fenced_tls.hpp"  // every TLS call below goes through its fenced form
#include "core/util/tls_threads.hpp"

namespace velqor::grpc {
namespace {

constexpr auto kSlice = std::chrono::milliseconds(100);

template <class T>
asio::awaitable<void> store(asio::awaitable<std::expected<T, ConnectorError>> op,
                            std::optional<std::expected<T, ConnectorError>>* out) {
  auto r = co_await std::move(op);
  out->emplace(std::move(r));
}

// Runs one step on `io` until it ends, the deadline passes or the flag is raised; the two
// latter cancel the step and give `stopped` the reason.
template <class T>
std::expected<T, ConnectorError> run_step(asio::io_context& io,
                                          asio::awaitable<std::expected<T, ConnectorError>> op,
                                          BlockingConnect::Clock::time_point deadline,
                                          const std::atomic<bool>* interrupted,
                                          ConnectorError (*stopped)(IoError)) {
  // The coroutine and its completion handler refer to these locals, so the loop below may end only
  // once `done` is set, even after a cancel.
  std::optional<std::expected<T, ConnectorError>> out;
  std::exception_ptr failed;
  bool done = false;
  asio::cancellation_signal cancel;
  auto task = store<T>(std::move(op), &out);
  asio::co_spawn(io, std::move(task),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                   failed = e;
                   done = true;
                 }));
  std::optional<IoError> why;
  while (!done) {
    const auto now = BlockingConnect::Clock::now();
    if (!why) {
      // Looked at before the deadline: when both apply, the step reports operation canceled.
      if (interrupted && interrupted->load()) {
        why = IoError{std::make_error_code(std::errc::operation_canceled), "interrupted"};
      } else if (now >= deadline) {
        why = IoError{std::make_error_code(std::errc::timed_out), "timed out"};
      }
      // Emitted once, since `why` is set once. It only asks the coroutine to stop; the loop keeps
      // turning until it has unwound.
      if (why) cancel.emit(asio::cancellation_type::terminal);
    }
    // With 250 ms left the wait is 100 ms, with 30 ms left 30 ms, and with 0.2 ms left it is
    // raised to 1 ms. After a stop the deadline no longer counts, as the difference could be
    // negative.
    const auto left = why ? kSlice : std::min<std::chrono::nanoseconds>(kSlice, deadline - now);
    io.run_one_for(std::max<std::chrono::nanoseconds>(left, std::chrono::milliseconds(1)));
    // A context that runs out of work stops, and run_one_for would then return at once; the
    // restart also readies it for the next step.
    if (io.stopped()) io.restart();
  }
  // The stop wins over a result or an exception that arrived while the cancel was under way.
  if (why) return std::unexpected(stopped(std::move(*why)));
  if (failed) std::rethrow_exception(failed);
  return std::move(*out);
}

}  // namespace

BlockingTls::~BlockingTls() {
  // A moved-from object holds nullptr and -1 and skips both parts. The session goes first, so that
  // it does not outlive the descriptor it works on.
  if (ssl_) {
    const TlsCall fenced;
    SSL_free(ssl_);
  }
  if (fd_ >= 0) ::close(fd_);
}

// Members are destroyed in reverse order, so the socket goes before the io_context it is
// registered with.
struct BlockingConnect::Impl {
  asio::io_context io{1};
  Connector connector;
  const std::atomic<bool>* interrupted;
  std::vector<asio::ip::tcp::endpoint> endpoints;
  std::optional<asio::ip::tcp::socket> socket;
};

BlockingConnect::BlockingConnect(std::string host, std::uint16_t port,
                                 std::shared_ptr<const TlsConfig> tls,
                                 const std::atomic<bool>* interrupted)
    : impl_(new Impl{asio::io_context(1), Connector(std::move(host), port, std::move(tls)),
                     interrupted, {}, std::nullopt}) {}

BlockingConnect::~BlockingConnect() = default;

std::expected<void, ConnectorError> BlockingConnect::resolve(bool first_only) {
  auto as_lookup_failure = [](IoError e) {
    return ConnectorError{ConnectorError::Tcp{std::move(e), true}};
  };
  std::expected<std::vector<asio::ip::tcp::endpoint>, ConnectorError> found;
  try {
    // A deadline of time_point::max() is not reached, which leaves the flag as the only way to
    // stop a lookup early.
    found = run_step<std::vector<asio::ip::tcp::endpoint>>(impl_->io, impl_->connector.resolve(),
                                                           Clock::time_point::max(),
                                                           impl_->interrupted, as_lookup_failure);
  } catch (const std::system_error& e) {
    // The runtime that owns the lookup threads could not be started.
    found = std::unexpected(as_lookup_failure(IoError{e.code(), e.what()}));
  }
  if (!found) return std::unexpected(std::move(found.error()));
  impl_->endpoints = std::move(*found);
  if (first_only) impl_->endpoints.resize(1);
  return {};
}

std::expected<BlockingConnect::Connected, ConnectorError> BlockingConnect::connect_tcp(
    Clock::time_point deadline) {
  auto tcp = run_step<TcpConnection>(
      impl_->io, Connector::connect_tcp(impl_->endpoints), deadline, impl_->interrupted,
      [](IoError e) { return ConnectorError{ConnectorError::Tcp{.source = std::move(e)}}; });
  if (!tcp) return std::unexpected(std::move(tcp.error()));
  impl_->socket.emplace(std::move(tcp->socket));
  return Connected{impl_->socket->native_handle(), std::move(tcp->no_delay_refused)};
}

std::expected<BlockingTls, ConnectorError> BlockingConnect::handshake(Clock::time_point deadline) {
  auto session = run_step<TlsSession>(
      impl_->io, impl_->connector.handshake(*impl_->socket), deadline, impl_->interrupted,
      [](IoError e) { return ConnectorError{ConnectorError::Tls{.source = std::move(e)}}; });
  if (!session) return std::unexpected(std::move(session.error()));
  // Left non-blocking: the owner waits on it under deadlines of its own.
  return BlockingTls(session->socket.release(), session->ssl.release());
}

}  // namespace velqor::grpc
