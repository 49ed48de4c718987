// The connector's steps for a caller that owns a blocking thread (the feed's I/O thread): each
// step is driven from the calling thread (a name lookup runs on the lookup pool) within the
// caller's deadline and stops early when the caller's flag is raised, and the result is a
// socket with a TLS session over it (non-blocking: the caller waits on it under deadlines of
// its own).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/grpc/channel_error.hpp"
#include "core/grpc/tls_config.hpp"

struct ssl_st;

namespace velqor::grpc {

// A socket and the TLS client session over it; closes and frees both unless released.
class BlockingTls {
 public:
  BlockingTls(int fd, ssl_st* ssl) : fd_(fd), ssl_(ssl) {}
  BlockingTls(BlockingTls&& o) noexcept : fd_(std::exchange(o.fd_, -1)), ssl_(std::exchange(o.ssl_, nullptr)) {}
  BlockingTls& operator=(BlockingTls&&) = delete;
  ~BlockingTls();
  int fd() const { return fd_; }
  // Hands both over to the caller.
  std::pair<int, ssl_st*> release() { return {std::exchange(fd_, -1), std::exchange(ssl_, nullptr)}; }

 private:
  int fd_;
  ssl_st* ssl_;
};

class BlockingConnect {
 public:
  // `interrupted`, when given, is looked at every 100 ms while a step waits.
  BlockingConnect(std::string host, std::uint16_t port, std::shared_ptr<const TlsConfig> tls,
                  const std::atomic<bool>* interrupted);
  ~BlockingConnect();
  BlockingConnect(const BlockingConnect&) = delete;
  BlockingConnect& operator=(const BlockingConnect&) = delete;

  using Clock = std::chrono::steady_clock;

  // The candidate addresses; when `first_only`, the first of them alone. A lookup runs on a
  // lookup thread, where nothing can interrupt it: the flag gives Tcp with an I/O error of kind
  // operation canceled at once, and the lookup's result is dropped when it comes.
  std::expected<void, ConnectorError> resolve(bool first_only);
  // A connected socket: its descriptor, still owned here, and the error of a refused no-delay.
  struct Connected {
    int fd;
    std::optional<IoError> no_delay_refused;
  };
  // TCP to the candidates. The deadline passing gives Tcp with an I/O error of kind timed out,
  // the flag one of kind operation canceled.
  std::expected<Connected, ConnectorError> connect_tcp(Clock::time_point deadline);
  // The TLS handshake over the connected socket; the deadline and the flag give Tls with those
  // two kinds. After a failure the socket stays open until this object is destroyed (a caller
  // that lent the descriptor to another thread takes it back first).
  std::expected<BlockingTls, ConnectorError> handshake(Clock::time_point deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velqor::grpc
