#include "core/strelq/tls_stream.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "core/grpc/blocking_connect.hpp"
#include "core/grpc/tls_config.hpp"
#include "core/observability/log.hpp"
#include "core/strelq/session_state.hpp"
#include "core/util/fenced_tls.hpp"  // every TLS call below goes through its fenced form
#include "core/util/secret.hpp"
#include "core/util/tls_threads.hpp"

namespace velqor::strelq {
namespace {

constexpr std::string_view kTarget = "velqor::strelq::connection";
constexpr std::size_t kReadBuffer = 8192;
// Past this a write flushes: a TLS record's worth, so that a flush that a stop finds under way,
// which must finish ahead of the STOP, is short.
constexpr std::size_t kWriteBufferLimit = 16 * 1024;
// How often a flush waiting for room looks at the stop when the stream has no read timeout.
constexpr auto kStopLook = std::chrono::milliseconds(25);

Error stream_error(StreamErrorKind kind, std::string message) {
  return Error::Stream{kind, std::move(message)};
}

std::string errno_text(int code) {
  return fmt::format("{} (os error {})", std::strerror(code), code);
}

Error io_error(int code) { return Error::Io{code, errno_text(code)}; }

// What a TLS step that did not complete left: the session's error and the errno beside it.
struct StepFailure {
  int err = 0;
  int saved = 0;
};

// One non-blocking step of the TLS session (a read or a write), under the fork fence; the socket
// is waited on outside it. `step` returns true when it completed.
template <class Step>
std::optional<StepFailure> tls_step(SSL* ssl, Step step) {
  const TlsCall fenced;
  ERR_clear_error();
  errno = 0;
  if (step()) return std::nullopt;
  const int saved = errno;
  return StepFailure{SSL_get_error(ssl, 0), saved};
}

// An error whose value is an errno (the system's, or a portable errc).
bool is_os_error(const std::error_code& ec) {
  return ec.category() == std::system_category() || ec.category() == std::generic_category();
}

using Clock = std::chrono::steady_clock;
using detail::deadline_after;

enum class Waited : std::uint8_t { Ready, Woken, Over };

// Waits until the socket is ready for `events`, or the deadline, or (when given) `wake` is
// raised, which it then takes; Over once the deadline has passed (the caller tries its step once
// more after a wait that ended in time).
Waited wait_ready_or_woken(int fd, short events, Clock::time_point deadline,
                           const WakeSignal* wake) {
  const auto left = deadline - Clock::now();
  if (left <= left.zero()) return Waited::Over;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  pollfd p[2] = {{fd, events, 0}, {wake ? wake->fd() : -1, POLLIN, 0}};
  ::poll(p, p[1].fd >= 0 ? 2 : 1, static_cast<int>(std::min<std::int64_t>(ms, 60'000)));
  if (p[1].fd < 0 || (p[1].revents & POLLIN) == 0) return Waited::Ready;
  wake->take();
  return Waited::Woken;
}

bool wait_ready(int fd, short events, Clock::time_point deadline) {
  return wait_ready_or_woken(fd, events, deadline, nullptr) != Waited::Over;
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
  drop_unwritten();
  if (ssl_) {
    const TlsCall fenced;
    SSL_free(ssl_);  // frees the BIO too
  }
  if (fd_ >= 0) ::close(fd_);
}

// The socket never blocks: a record the peer sends a byte at a time stays, as far as it came, in
// the TLS session while this reports at the timeout that nothing whole arrived (a blocking read
// would wait for the whole record, each byte restarting the socket's wait), so the caller asks
// its own bounds at least once per timeout whatever the peer sends.
Result<std::size_t> TlsStream::read_tls(std::uint8_t* into, std::size_t n) {
  const auto deadline = deadline_after(read_timeout_);
  while (true) {
    std::size_t got = 0;
    const auto failed = tls_step(ssl_, [&] { return SSL_read_ex(ssl_, into, n, &got) == 1; });
    if (!failed) return got;
    const auto [err, saved] = *failed;
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      const short events = err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
      if (wait_ready_or_woken(fd_, events, deadline, wake_) == Waited::Ready) continue;
      return std::unexpected(io_error(EAGAIN));
    }
    switch (err) {
      case SSL_ERROR_ZERO_RETURN:
        return 0;
      case SSL_ERROR_SYSCALL:
        if (saved == EINTR) continue;
        if (saved == 0) break;
        return std::unexpected(io_error(saved));
      default: {
        const unsigned long e = ERR_peek_error();  // the thread's own queue, read under the fence
        if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) break;
        return std::unexpected(Error::Io{EIO, grpc::take_openssl_errors()});
      }
    }
    ERR_clear_error();
    return std::unexpected(
        Error::Io{kUnexpectedEofCode, "peer closed connection without sending TLS close_notify"});
  }
}

Result<std::size_t> TlsStream::read(std::span<std::uint8_t> into) {
  if (into.empty()) return 0;
  if (in_pos_ == in_end_) {
    if (into.size() >= kReadBuffer) {
      auto r = read_tls(into.data(), into.size());
      arrival_ = std::chrono::steady_clock::now();
      return r;
    }
    in_.resize(kReadBuffer);
    auto r = read_tls(in_.data(), in_.size());
    arrival_ = std::chrono::steady_clock::now();
    if (!r || *r == 0) return r;
    in_pos_ = 0;
    in_end_ = *r;
  }
  const std::size_t n = std::min(into.size(), in_end_ - in_pos_);
  std::memcpy(into.data(), in_.data() + in_pos_, n);
  in_pos_ += n;
  return n;
}

namespace {

// Buffered bytes go wiped: they may hold the credentials.
void wipe_and_clear(std::vector<std::uint8_t>& bytes) {
  wipe(bytes);
  bytes.clear();
}

}  // namespace

void TlsStream::drop_unwritten() {
  wipe_and_clear(out_);
  wipe_and_clear(begun_);
  begun_from_ = 0;
}

Status TlsStream::write_all(std::span<const std::uint8_t> bytes) {
  // A stream whose writes ended takes nothing more in (the bytes may be the credentials).
  if (write_failure_) return std::unexpected(*write_failure_);
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  if (out_.size() >= kWriteBufferLimit) return flush();
  return {};
}

Status TlsStream::write_tls(const std::vector<std::uint8_t>& bytes, std::size_t& done,
                            Clock::time_point deadline, bool& for_good) {
  // Each wait for room ends at least once per read timeout, to look at the stop.
  const auto slice = read_timeout_ > read_timeout_.zero() ? read_timeout_
                                                          : std::chrono::nanoseconds(kStopLook);
  while (done < bytes.size()) {
    std::size_t n = 0;
    const auto failed = tls_step(ssl_, [&] {
      return SSL_write_ex(ssl_, bytes.data() + done, bytes.size() - done, &n) == 1;
    });
    if (!failed) {
      done += n;
      continue;
    }
    const auto [err, saved] = *failed;
    if ((err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_SYSCALL) && saved == EINTR) continue;
    if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
      // Once the session stops, its grace alone bounds the writes: a write timeout shorter than
      // the grace must not end the STOP's write before the grace does.
      const bool stopping = stop_ && stop_->load();
      const auto until = stopping ? stop_deadline() : deadline;
      if (stopping && Clock::now() >= until) {
        writes_given_up_ = true;
        for_good = true;
        return std::unexpected(Error::Io{
            ETIMEDOUT, "write given up: the session is stopping and the peer takes nothing"});
      }
      if (meanwhile_) meanwhile_();
      const auto now = Clock::now();
      // A stopping write whose wait ran out finds the grace over when it comes back here.
      if (wait_ready_or_woken(fd_, err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN,
                              now < until && until - now > slice ? now + slice : until,
                              wake_) != Waited::Over ||
          stopping) {
        continue;
      }
      // Only this flush's time ran out: the write stays begun, for the next flush to finish.
      return std::unexpected(io_error(EAGAIN));
    }
    for_good = true;
    if (err == SSL_ERROR_SYSCALL && saved != 0) return std::unexpected(io_error(saved));
    const std::string text = grpc::take_openssl_errors();
    return std::unexpected(Error::Io{EPIPE, text.empty() ? errno_text(EPIPE) : text});
  }
  return {};
}

Clock::time_point TlsStream::stop_deadline() {
  if (!stop_deadline_) stop_deadline_ = deadline_after(stop_grace_);
  return *stop_deadline_;
}

Status TlsStream::end_after_last_write() {
  if (write_failure_) return std::unexpected(*write_failure_);
  const auto until = stop_deadline();
  // close_notify first, so that the peer reads an end and not a cut; a socket with no room for
  // it waits within the grace, and a session that cannot send it still ends with FIN.
  while (true) {
    const auto failed = tls_step(ssl_, [&] { return SSL_shutdown(ssl_) >= 0; });
    if (!failed) break;
    const auto [err, saved] = *failed;
    if (err == SSL_ERROR_SYSCALL && saved == EINTR) continue;
    if (err != SSL_ERROR_WANT_WRITE || !wait_ready(fd_, POLLOUT, until)) break;
  }
  ERR_clear_error();
  // FIN behind every byte: a peer that reads to the end has read the STOP when it closes.
  if (::shutdown(fd_, SHUT_WR) != 0) return std::unexpected(io_error(errno));
  const Error grace_over{
      Error::Io{ETIMEDOUT, "the stop's grace ended before the server closed the connection"}};
  std::uint8_t dropped[4096];
  while (true) {
    const ssize_t n = ::recv(fd_, dropped, sizeof dropped, MSG_DONTWAIT);
    if (n == 0) return {};  // the peer ended the connection: it has everything
    if (n > 0) {
      // A peer that floods is held no longer than one that is silent.
      if (Clock::now() >= until) return std::unexpected(grace_over);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(io_error(errno));
    if (!wait_ready(fd_, POLLIN, until)) return std::unexpected(grace_over);
  }
}

// A TLS write that returned part-way must be repeated with the same bytes before any other
// write: such a write stays in begun_ until a flush finishes it, and the bytes written since wait
// in out_ behind it. A write given up or broken ends every write of the stream, so that no TLS
// write ever follows one the library still holds begun, and each later write names that cause.
Status TlsStream::flush() {
  if (write_failure_) {
    drop_unwritten();
    return std::unexpected(*write_failure_);
  }
  if (begun_.empty() && out_.empty()) return {};
  // The write timeout bounds the whole flush, not each partial send (a peer that takes a few
  // bytes at a time would restart it): every wait between the sends counts against one deadline.
  const auto deadline = deadline_after(write_timeout_);
  bool for_good = false;
  Status status;
  if (!begun_.empty()) {
    status = write_tls(begun_, begun_from_, deadline, for_good);
    if (status) {
      wipe_and_clear(begun_);
      begun_from_ = 0;
    }
  }
  if (status && !out_.empty()) {
    std::size_t done = 0;
    status = write_tls(out_, done, deadline, for_good);
    if (status) {
      wipe_and_clear(out_);
    } else if (!for_good) {
      begun_.swap(out_);  // the same address: a swap moves no byte
      begun_from_ = done;
    }
  }
  if (!status && for_good) {
    write_failure_ = status.error();
    drop_unwritten();
  }
  return status;
}

Result<std::unique_ptr<TlsStream>> TlsConnector::connect(const std::string& host,
                                                         std::uint16_t port, const SocketOptions& o,
                                                         SocketSlot* slot) const {
  using CE = grpc::ConnectorError;
  const std::string server = fmt::format("{}:{}", host, port);
  auto tls = grpc::build_pinned_tls_config(verifier_);
  if (!tls) return std::unexpected(std::move(tls.error()));
  grpc::BlockingConnect connect(host, port, *tls, slot ? slot->interrupted_flag() : nullptr);

  // Only the first address of the answer is tried.
  if (auto found = connect.resolve(true); !found) {
    const grpc::IoError& e = std::get<CE::Tcp>(found.error().v).source;
    if (e.code == std::errc::invalid_argument) {
      return std::unexpected(
          stream_error(StreamErrorKind::ConnectionRefused,
                       fmt::format("DNS resolution returned no addresses for '{}'", server)));
    }
    return std::unexpected(stream_error(
        StreamErrorKind::ConnectionRefused,
        fmt::format("DNS resolution failed for '{}': {}", server, e.text)));
  }
  // The connect timeout bounds the TCP connect alone, however long the lookup took.
  auto tcp = connect.connect_tcp(deadline_after(o.connect_timeout));
  auto os_error = [](const std::error_code& ec) {
    return io_error(is_os_error(ec) ? ec.value() : EIO);
  };
  if (!tcp) return std::unexpected(os_error(std::get<CE::Tcp>(tcp.error().v).source.code));
  // Small frames that a reader waits for one by one: a socket that keeps Nagle's delay is not
  // used.
  if (tcp->no_delay_refused) return std::unexpected(os_error(tcp->no_delay_refused->code));
  const int fd = tcp->fd;
  // The slot lends the socket to a stopper from here until the handshake's end.
  struct Lent {
    SocketSlot* slot;
    ~Lent() {
      if (slot) slot->clear();
    }
  } lent{slot};
  if (slot) slot->set(fd);
  if (Status s = arm_keepalive(fd, o); !s) {
    VELQOR_LOG(obs::Level::Warn, kTarget,
               "failed to arm TCP keepalive on STRELQ socket; relying on application-level "
               "timeouts only",
               {"error", s.error().display()});
  }

  // A handshake trickled byte by byte must not stretch without limit: it ends within the
  // connect and read timeouts together, counted from the end of the TCP connect.
  const auto bound = o.connect_timeout + o.read_timeout;
  auto session = connect.handshake(deadline_after(bound));
  if (!session) {
    const CE& e = session.error();
    if (std::holds_alternative<CE::InvalidServerName>(e.v)) {
      return std::unexpected(
          stream_error(StreamErrorKind::ConnectionRefused,
                       fmt::format("invalid TLS server name '{}': not a valid DNS name", host)));
    }
    const auto& failed = std::get<CE::Tls>(e.v);
    if (failed.setup) {
      return std::unexpected(
          stream_error(StreamErrorKind::ConnectionRefused,
                       fmt::format("TLS setup for {} failed: {}", server, failed.source.text)));
    }
    std::string reason = failed.rejection;
    if (reason.empty()) {
      if (failed.source.code == std::errc::timed_out) {
        reason = fmt::format("not complete within {} ms (connect timeout + read timeout)",
                             std::chrono::duration_cast<std::chrono::milliseconds>(bound).count());
      } else if (is_os_error(failed.source.code)) {
        reason = errno_text(failed.source.code.value());
      } else {
        reason = failed.source.text;
      }
    }
    return std::unexpected(
        stream_error(StreamErrorKind::ConnectionRefused,
                     fmt::format("TLS handshake with {} failed: {}", server, reason)));
  }
  lent.slot = nullptr;  // the caller clears the slot before the stream closes the socket
  auto stream = std::unique_ptr<TlsStream>(new TlsStream());
  stream->tls_ = std::move(*tls);
  stream->read_timeout_ = o.read_timeout;
  stream->write_timeout_ = o.write_timeout;
  std::tie(stream->fd_, stream->ssl_) = session->release();
  return stream;
}

}  // namespace velqor::strelq
