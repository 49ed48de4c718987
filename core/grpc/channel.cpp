/*
 * Opens HTTP/2 connections, replaces them once they are dead and starts calls on them.
 * connect_pool prepares one TLS configuration and opens the channels in turn; stream_call later
 * asks a channel for its live connection, starts the framed request there and hands back a stream
 * once the response head is in. The connection in use is read through current() and replaced
 * through install(), both under the mutex, while connecting happens outside it. Failures travel as
 * expected values, from ConnectFailure to ChannelError and, in connect_pool, on to Error.
 */
#include "core/grpc/channel.hpp"

#include <fmt/format.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async/executor.hpp"
#include "core/async/race.hpp"
#include "core/grpc/connector.hpp"
#include "core/grpc/detail/h2_connection.hpp"
#include "core/grpc/framing.hpp"

namespace velqor::grpc {
namespace {

// Unreserved, sub-delims, ':' '@' '/' and percent escapes: what an origin-form path may hold.
bool path_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '/':
    case '%':
      return true;
    // Space, '?', '#' and bytes outside ASCII end up here, so "/a b" and "/a?x" are both refused.
    default:
      return false;
  }
}

// The shared handle lets a channel and its running streams hold the same connection, which stays
// alive for a stream after the channel has moved on to a new one.
asio::awaitable<std::expected<std::shared_ptr<detail::ConnectionHandle>, ConnectFailure>> open(
    const ChannelSettings& settings, const Connector& connector, asio::io_context& home) {
  auto conn = co_await detail::Connection::open(settings, connector, home);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  co_return std::make_shared<detail::ConnectionHandle>(std::move(*conn));
}

}  // namespace

std::expected<void, ChannelError> check_method_path(std::string_view path) {
  // The empty test comes first because front() on an empty view is undefined; an empty path thus
  // gets the slash message.
  if (path.empty() || path.front() != '/') {
    return std::unexpected(ChannelError{
        ChannelError::InvalidMethodPath{std::string(path), "path does not start with slash"}});
  }
  for (const char c : path) {
    if (!path_char(c)) {
      return std::unexpected(ChannelError{
          ChannelError::InvalidMethodPath{std::string(path), "invalid uri character"}});
    }
  }
  return {};
}

Channel::Channel(ChannelSettings settings, std::unique_ptr<Connector> connector)
    : settings_(std::move(settings)),
      connector_(std::move(connector)),
      home_(runtime::connection_context()) {}

Channel::~Channel() = default;

asio::awaitable<std::expected<std::shared_ptr<Channel>, ChannelError>> Channel::connect(
    const ChannelSettings& settings, const std::shared_ptr<const TlsConfig>& tls) {
  const Connector connector(settings.host, settings.port, tls);
  // Awaited here rather than passed on, because connect_with takes the local connector by
  // reference and this coroutine's frame keeps it alive.
  co_return co_await connect_with(settings, connector);
}

asio::awaitable<std::expected<std::shared_ptr<Channel>, ChannelError>> Channel::connect_with(
    const ChannelSettings& settings, const Connector& connector) {
  // The channel is made before its connection, since opening needs the home context its
  // constructor picks. If opening fails, the channel is dropped with it.
  auto channel = std::make_shared<Channel>(settings, std::make_unique<Connector>(connector));
  auto conn = co_await open(channel->settings_, *channel->connector_, channel->home_);
  if (!conn) {
    co_return std::unexpected(
        connect_error_to_channel_error(settings.host, settings.port, conn.error()));
  }
  channel->install(std::move(*conn));
  co_return channel;
}

asio::awaitable<std::expected<std::shared_ptr<detail::ConnectionHandle>, ChannelError>>
Channel::connection() {
  // Usability is tested on a copy, without the lock. Two calls may both find the connection dead
  // and both open a new one; install then gives both the one that got in first.
  if (auto current = this->current(); current && current->conn->usable()) co_return current;
  auto fresh = co_await open(settings_, *connector_, home_);
  if (!fresh) {
    const ChannelError e =
        connect_error_to_channel_error(settings_.host, settings_.port, fresh.error());
    // A first connect returns the mapped error as it is; here only its text survives, inside
    // H2ConnectionClosed.
    co_return std::unexpected(ChannelError{ChannelError::H2ConnectionClosed{e.display()}});
  }
  co_return install(std::move(*fresh));
}

std::shared_ptr<detail::ConnectionHandle> Channel::current() const {
  std::lock_guard lock(mu_);
  return current_;
}

std::shared_ptr<detail::ConnectionHandle> Channel::install(
    std::shared_ptr<detail::ConnectionHandle> fresh) {
  // Declared before the lock so that it is destroyed after the unlock: if this was the last
  // reference, the old connection is torn down with the mutex free.
  std::shared_ptr<detail::ConnectionHandle> old;
  std::lock_guard lock(mu_);
  // Another call may have reconnected meanwhile; keep its connection if it is alive.
  if (current_ && current_->conn->usable()) return current_;
  old = std::exchange(current_, std::move(fresh));
  return current_;
}

asio::awaitable<std::expected<PooledChannel, ChannelError>> connect_channel(
    const ChannelSettings& settings, const std::shared_ptr<const TlsConfig>& tls) {
  auto channel = co_await Channel::connect(settings, tls);
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  PooledChannel pooled;
  pooled.channel = std::move(*channel);
  pooled.max_message_size = settings.max_message_size;
  co_return pooled;
}

asio::awaitable<Result<std::shared_ptr<ChannelPool>>> connect_pool(const ChannelSettings& settings,
                                                                   std::size_t count) {
  // Stays null when the settings ask for no TLS; otherwise all channels of the pool share this one
  // configuration.
  std::shared_ptr<const TlsConfig> tls;
  if (settings.tls) {
    auto built = settings.test_trust_anchor_pem.empty()
                     ? build_grpc_tls_config()
                     : build_grpc_tls_config_with(settings.test_trust_anchor_pem);
    if (!built) co_return std::unexpected(std::move(built.error()));
    tls = std::move(*built);
  }
  std::vector<PooledChannel> channels;
  // A count of 0 still opens one channel. As they open in turn, the limits add up: three channels
  // at 5 s each may take close to 15 s.
  for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) {
    // Each channel races its own full connect timeout; a channel that never answers ends the
    // connect with a timeout text of its own.
    std::expected<PooledChannel, ChannelError> ch;
    if (settings.connect_timeout) {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_after(*settings.connect_timeout);
      // The channel's own bound sits a little behind the race, so the race decides.
      ChannelSettings inner = settings;
      *inner.connect_timeout += std::chrono::seconds(1);
      auto raced = co_await async::first_to_finish(connect_channel(inner, tls),
                                                   timer.async_wait(asio::use_awaitable));
      // Index 1 means the timer ended first. This return skips the "channel {i}: " prefix below,
      // and the cast drops fractions of a second from the text.
      if (raced.index() == 1) {
        const auto secs =
            std::chrono::duration_cast<std::chrono::seconds>(*settings.connect_timeout);
        co_return std::unexpected(Error(Error::Transport{
            TransportErrorKind::ConnectionClosed,
            fmt::format("{} connect to {}:{} timed out after {}s", settings.tls ? "tls" : "h2c",
                        settings.host, settings.port, secs.count())}));
      }
      ch = std::move(std::get<0>(raced));
    } else {
      ch = co_await connect_channel(settings, tls);
    }
    if (!ch) {
      Error e = to_error(std::move(ch.error()));
      // Only a transport error carries the prefix, other kinds pass unchanged. The index counts
      // from 0, so the third channel reads "channel 2: ". Channels opened before it are released
      // with the local vector.
      if (auto* t = std::get_if<Error::Transport>(&e.variant())) {
        t->message = fmt::format("channel {}: {}", i, t->message);
      }
      co_return std::unexpected(std::move(e));
    }
    channels.push_back(std::move(*ch));
  }
  co_return ChannelPool::create(std::move(channels));
}

asio::awaitable<std::expected<DeadlineStream, ChannelError>> stream_call(
    const PooledChannel& channel, std::string_view method_path,
    std::span<const std::uint8_t> request) {
  if (auto ok = check_method_path(method_path); !ok)
    co_return std::unexpected(std::move(ok.error()));
  // A message too long for its prefix fails here, before a connection is even asked for.
  auto body = frame_message(request);
  if (!body) co_return std::unexpected(std::move(body.error()));
  // Taken before the first wait, so the channel counts as busy while it is still reconnecting. The
  // claim gives itself back on an early return, until it moves into the stream.
  InFlightClaim claim(channel.in_flight);
  // An owned copy, made before the first suspension, which start_call can take over.
  std::string path(method_path);

  auto conn = co_await channel.channel->connection();
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  auto call =
      (*conn)->conn->start_call(std::move(path), std::move(*body), channel.max_message_size);
  // From here the stream owns the call: destroying it (failure, cancellation) resets it.
  std::expected<DeadlineStream, ChannelError> stream(std::in_place, *conn, call, std::move(claim),
                                                     channel.max_message_size);
  // The stream already exists at this point, so a failed or cancelled wait destroys it along with
  // this frame. `channel` was read after a suspension too and must outlive the connection wait.
  auto head = co_await call->wait_head();
  if (!head) co_return std::unexpected(std::move(head.error()));
  co_return std::move(stream);
}

}  // namespace velqor::grpc
