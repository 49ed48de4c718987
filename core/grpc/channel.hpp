// HTTP/2 channels to the service and the one server-streaming call that serves every method.
// Includes asio: only for .cpp files.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "core/error/error.hpp"
#include "core/grpc/channel_error.hpp"
#include "core/grpc/pool.hpp"
#include "core/grpc/settings.hpp"
#include "core/grpc/stream.hpp"
#include "core/grpc/tls_config.hpp"

namespace velqor::grpc {

class Connector;

// One channel: a connection to the configured host and port, opened again on the next call
// after it died (GOAWAY, I/O failure, unanswered keep-alive ping).
class Channel {
 public:
  // Connects at once (TCP, TLS when `tls` is given, HTTP/2 handshake), bounded by the
  // settings' connect timeout; the error names the host and port.
  static asio::awaitable<std::expected<std::shared_ptr<Channel>, ChannelError>> connect(
      const ChannelSettings& settings, const std::shared_ptr<const TlsConfig>& tls);
  // The same with a connector of the caller's (tests choose the resolver); it is copied.
  static asio::awaitable<std::expected<std::shared_ptr<Channel>, ChannelError>> connect_with(
      const ChannelSettings& settings, const Connector& connector);

  Channel(ChannelSettings settings, std::unique_ptr<Connector> connector);
  ~Channel();

  const ChannelSettings& settings() const { return settings_; }
  // The I/O worker's context every connection of this channel lives on, placed when the channel
  // is made (runtime::connection_context): its socket's events, and the streams read from it,
  // run there (DESIGN.md, "Threads").
  asio::io_context& home() const { return home_; }

  // The live connection; a dead one is replaced first. A failed reconnect is a closed
  // connection (retryable).
  asio::awaitable<std::expected<std::shared_ptr<detail::ConnectionHandle>, ChannelError>>
  connection();

 private:
  ChannelSettings settings_;
  std::unique_ptr<Connector> connector_;
  asio::io_context& home_;
  std::shared_ptr<detail::ConnectionHandle> current() const;
  // Installs `fresh` unless a live connection got there first; returns the one to use.
  std::shared_ptr<detail::ConnectionHandle> install(
      std::shared_ptr<detail::ConnectionHandle> fresh);

  mutable std::mutex mu_;  // guards current_ only: held for a pointer copy, never across a wait
  std::shared_ptr<detail::ConnectionHandle> current_;
};

// A connected channel ready for the pool, with a new in-flight counter at zero.
asio::awaitable<std::expected<PooledChannel, ChannelError>> connect_channel(
    const ChannelSettings& settings, const std::shared_ptr<const TlsConfig>& tls);

// Builds the TLS configuration when the settings ask for TLS, opens `count` channels one after
// another and pools them. A failed channel ends it: "channel {i}: " and the channel error.
asio::awaitable<Result<std::shared_ptr<ChannelPool>>> connect_pool(const ChannelSettings& settings,
                                                                   std::size_t count);

// The one server-streaming call: POSTs `request` (the encoded request message) to
// `method_path` on the channel, waits for the response head and returns the stream of response
// messages. A request of 4 GiB or more fails as check_message_size says, before any connection
// is used. Takes the stream's own in-flight claim before anything is sent; on failure and on
// cancellation the claim is given back and an open stream is reset with CANCEL.
asio::awaitable<std::expected<DeadlineStream, ChannelError>> stream_call(
    const PooledChannel& channel, std::string_view method_path,
    std::span<const std::uint8_t> request);

// "path does not start with slash" or "invalid uri character" when `path` is no HTTP path.
std::expected<void, ChannelError> check_method_path(std::string_view path);

}  // namespace velqor::grpc
