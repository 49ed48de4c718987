#include "core/strelq/tls_stream.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "core/grpc/pinned_verifier.hpp"
#include "core/grpc/tls_config.hpp"
#include "core/observability/log.hpp"

namespace velqor::strelq {
namespace {

constexpr std::string_view kTarget = "velqor::strelq::connection";
constexpr std::size_t kReadBuffer = 8192;
constexpr std::size_t kWriteBufferLimit = 64 * 1024;

Error stream_error(StreamErrorKind kind, std::string message) {
  return Error::Stream{kind, std::move(message)};
}

std::string errno_text(int code) {
  return fmt::format("{} (os error {})", std::strerror(code), code);
}

Error io_error(int code) { return Error::Io{code, errno_text(code)}; }

// A socket BIO that sends with MSG_NOSIGNAL: a peer that closed must give an error, never a
// SIGPIPE that ends the process.
int bio_write(BIO* b, const char* data, size_t len, size_t* written) {
  BIO_clear_retry_flags(b);
  const ssize_t n = ::send(BIO_get_fd(b, nullptr), data, len, MSG_NOSIGNAL);
  if (n >= 0) {
    *written = static_cast<size_t>(n);
    return 1;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(b);
  return 0;
}

int bio_read(BIO* b, char* data, size_t len, size_t* read_bytes) {
  BIO_clear_retry_flags(b);
  const ssize_t n = ::recv(BIO_get_fd(b, nullptr), data, len, 0);
  if (n > 0) {
    *read_bytes = static_cast<size_t>(n);
    return 1;
  }
  if (n == 0) {
    BIO_set_flags(b, BIO_FLAGS_IN_EOF);
    return 0;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(b);
  return 0;
}

BIO_METHOD* nosignal_socket_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "velqor socket");
    const BIO_METHOD* base = BIO_s_socket();
    BIO_meth_set_write_ex(m, bio_write);
    BIO_meth_set_read_ex(m, bio_read);
    BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(base));
    BIO_meth_set_create(m, BIO_meth_get_create(base));
    BIO_meth_set_destroy(m, BIO_meth_get_destroy(base));
    BIO_meth_set_puts(m, BIO_meth_get_puts(base));
    return m;
  }();
  return method;
}

timeval to_timeval(std::chrono::nanoseconds d) {
  const auto us =
      std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count(), 1);
  return timeval{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
}

Status set_timeout(int fd, int option, std::chrono::nanoseconds d) {
  const timeval tv = to_timeval(d);
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0)
    return std::unexpected(io_error(errno));
  return {};
}

// TCP connect giving up after `timeout`. A connecting socket cannot be shut down from another
// thread, so the wait goes in slices of 100 ms and stops when the slot is interrupted.
Status connect_with_timeout(int fd, const sockaddr* addr, socklen_t len,
                            std::chrono::nanoseconds timeout, const SocketSlot* slot) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (::connect(fd, addr, len) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(io_error(errno));
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (slot && slot->interrupted()) return std::unexpected(io_error(ECANCELED));
      pollfd p{fd, POLLOUT, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 100)));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return std::unexpected(io_error(errno));
      if (r == 0) {
        if (left.count() <= 100) return std::unexpected(io_error(ETIMEDOUT));
        continue;
      }
      int err = 0;
      socklen_t l = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &l);
      if (err != 0) return std::unexpected(io_error(err));
      break;
    }
  }
  ::fcntl(fd, F_SETFL, flags);
  return {};
}

Status arm_keepalive(int fd, const SocketOptions& o) {
  const int on = 1;
  const int idle = static_cast<int>(o.keepalive_idle.count());
  const int interval = static_cast<int>(o.keepalive_interval.count());
  const int count = static_cast<int>(o.keepalive_retries);
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) != 0) {
    return std::unexpected(io_error(errno));
  }
  return {};
}

// A socket closed on every failure path, after it left the slot.
struct Fd {
  int fd = -1;
  SocketSlot* slot = nullptr;
  ~Fd() {
    if (fd < 0) return;
    if (slot) slot->clear();
    ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

}  // namespace

void SocketSlot::set(int fd) {
  std::lock_guard lock(mutex_);
  fd_ = fd;
  if (interrupted_ && fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void SocketSlot::clear() {
  std::lock_guard lock(mutex_);
  fd_ = -1;
}

void SocketSlot::interrupt() {
  std::lock_guard lock(mutex_);
  interrupted_ = true;
  interrupted_flag_.store(true);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

TlsStream::~TlsStream() {
  if (ssl_) SSL_free(ssl_);  // frees the BIO too
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> TlsStream::read_tls(std::uint8_t* into, std::size_t n) {
  ERR_clear_error();
  errno = 0;
  std::size_t got = 0;
  if (SSL_read_ex(ssl_, into, n, &got) == 1) return got;
  const int saved = errno;
  switch (SSL_get_error(ssl_, 0)) {
    case SSL_ERROR_ZERO_RETURN:
      return 0;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      return std::unexpected(io_error(saved == EINTR ? EINTR : EAGAIN));
    case SSL_ERROR_SYSCALL:
      if (saved == 0) break;
      return std::unexpected(io_error(saved));
    default: {
      const unsigned long e = ERR_peek_error();
      if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) break;
      return std::unexpected(Error::Io{EIO, grpc::take_openssl_errors()});
    }
  }
  ERR_clear_error();
  return std::unexpected(
      Error::Io{kUnexpectedEofCode, "peer closed connection without sending TLS close_notify"});
}

Result<std::size_t> TlsStream::read(std::span<std::uint8_t> into) {
  if (into.empty()) return 0;
  if (in_pos_ == in_end_) {
    if (into.size() >= kReadBuffer) return read_tls(into.data(), into.size());
    in_.resize(kReadBuffer);
    auto r = read_tls(in_.data(), in_.size());
    if (!r || *r == 0) return r;
    in_pos_ = 0;
    in_end_ = *r;
  }
  const std::size_t n = std::min(into.size(), in_end_ - in_pos_);
  std::memcpy(into.data(), in_.data() + in_pos_, n);
  in_pos_ += n;
  return n;
}

Status TlsStream::write_all(std::span<const std::uint8_t> bytes) {
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  if (out_.size() >= kWriteBufferLimit) return flush();
  return {};
}

Status TlsStream::flush() {
  if (out_.empty()) return {};
  // The socket's write timeout bounds the whole flush, not each partial send (a peer that takes
  // a few bytes at a time would restart it): the sends go non-blocking and every wait between
  // them counts against one deadline.
  timeval tv{};
  socklen_t tv_len = sizeof tv;
  auto deadline = std::chrono::steady_clock::time_point::max();
  if (::getsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, &tv_len) == 0 &&
      (tv.tv_sec > 0 || tv.tv_usec > 0)) {
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(tv.tv_sec) +
               std::chrono::microseconds(tv.tv_usec);
  }
  const int flags = ::fcntl(fd_, F_GETFL, 0);
  ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  std::size_t done = 0;
  Status status;
  while (done < out_.size()) {
    ERR_clear_error();
    errno = 0;
    std::size_t n = 0;
    if (SSL_write_ex(ssl_, out_.data() + done, out_.size() - done, &n) == 1) {
      done += n;
      continue;
    }
    const int saved = errno;
    const int err = SSL_get_error(ssl_, 0);
    if ((err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_SYSCALL) && saved == EINTR) continue;
    if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= left.zero()) {
        status = std::unexpected(io_error(EAGAIN));
        break;
      }
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      pollfd p{fd_, static_cast<short>(err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
      ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(ms, 60'000)));
      continue;
    }
    if (err == SSL_ERROR_SYSCALL && saved != 0) {
      status = std::unexpected(io_error(saved));
    } else {
      const std::string text = grpc::take_openssl_errors();
      status = std::unexpected(Error::Io{EPIPE, text.empty() ? errno_text(EPIPE) : text});
    }
    break;
  }
  ::fcntl(fd_, F_SETFL, flags);
  // The buffer may have held the credentials; bytes that did not go out are dropped with the
  // broken connection.
  OPENSSL_cleanse(out_.data(), out_.size());
  out_.clear();
  return status;
}

Status TlsStream::set_read_timeout(std::chrono::nanoseconds timeout) {
  return set_timeout(fd_, SO_RCVTIMEO, timeout);
}

Result<std::unique_ptr<TlsStream>> TlsConnector::connect(const std::string& host,
                                                         std::uint16_t port, const SocketOptions& o,
                                                         SocketSlot* slot) const {
  static const bool provider_ready = [] {
    OPENSSL_init_ssl(0, nullptr);
    return true;
  }();
  (void)provider_ready;
  const std::string server = fmt::format("{}:{}", host, port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port_text = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), port_text.c_str(), &hints, &found); rc != 0) {
    return std::unexpected(stream_error(
        StreamErrorKind::ConnectionRefused,
        fmt::format("DNS resolution failed for '{}': {}", server, ::gai_strerror(rc))));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  if (!found) {
    return std::unexpected(
        stream_error(StreamErrorKind::ConnectionRefused,
                     fmt::format("DNS resolution returned no addresses for '{}'", server)));
  }
  // Only the first address is tried.
  Fd sock{::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) return std::unexpected(io_error(errno));
  if (slot) {
    sock.slot = slot;
    slot->set(sock.fd);
  }
  if (Status s =
          connect_with_timeout(sock.fd, found->ai_addr, found->ai_addrlen, o.connect_timeout, slot);
      !s) {
    return std::unexpected(std::move(s.error()));
  }
  const int on = 1;
  if (::setsockopt(sock.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    return std::unexpected(io_error(errno));
  }
  if (Status s = arm_keepalive(sock.fd, o); !s) {
    VELQOR_LOG(obs::Level::Warn, kTarget,
               "failed to arm TCP keepalive on STRELQ socket; relying on application-level "
               "timeouts only",
               {"error", s.error().display()});
  }
  if (Status s = set_timeout(sock.fd, SO_RCVTIMEO, o.read_timeout); !s)
    return std::unexpected(s.error());
  if (Status s = set_timeout(sock.fd, SO_SNDTIMEO, o.write_timeout); !s) {
    return std::unexpected(s.error());
  }
  if (host.empty() || host.find('\0') != std::string::npos) {
    return std::unexpected(
        stream_error(StreamErrorKind::ConnectionRefused,
                     fmt::format("invalid TLS server name '{}': not a valid DNS name", host)));
  }

  std::shared_ptr<ssl_ctx_st> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  if (!ctx) return std::unexpected(Error::Tls{grpc::take_openssl_errors()});
  verifier_->install(ctx.get());

  auto stream = std::unique_ptr<TlsStream>(new TlsStream());
  stream->ctx_ = ctx;
  stream->verifier_ = verifier_;
  stream->ssl_ = SSL_new(ctx.get());
  if (!stream->ssl_) {
    return std::unexpected(
        stream_error(StreamErrorKind::ConnectionRefused,
                     fmt::format("TLS setup for {} failed: {}", server, grpc::take_openssl_errors())));
  }
  BIO* bio = BIO_new(nosignal_socket_method());
  if (!bio) {
    return std::unexpected(
        stream_error(StreamErrorKind::ConnectionRefused,
                     fmt::format("TLS setup for {} failed: {}", server, grpc::take_openssl_errors())));
  }
  BIO_set_fd(bio, sock.fd, BIO_NOCLOSE);
  SSL_set_bio(stream->ssl_, bio, bio);
  grpc::PinnedVerifier::set_server_name(stream->ssl_, host);
  stream->fd_ = sock.release();

  ERR_clear_error();
  (void)grpc::PinnedVerifier::take_last_rejection();
  errno = 0;
  if (SSL_connect(stream->ssl_) != 1) {
    const int saved = errno;
    const int err = SSL_get_error(stream->ssl_, 0);
    std::string reason = grpc::PinnedVerifier::take_last_rejection();
    if (reason.empty()) {
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        reason = errno_text(EAGAIN);
      } else if (err == SSL_ERROR_SYSCALL) {
        reason = saved != 0 ? errno_text(saved) : "connection closed by peer";
      } else {
        reason = grpc::take_openssl_errors();
      }
    }
    ERR_clear_error();
    if (slot) slot->clear();  // before the stream closes the socket
    return std::unexpected(
        stream_error(StreamErrorKind::ConnectionRefused,
                     fmt::format("TLS handshake with {} failed: {}", server, reason)));
  }
  return stream;
}

}  // namespace velqor::strelq
