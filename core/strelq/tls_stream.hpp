// The feed's connection: a TLS client session over a TCP socket that never blocks, read and
// written under timeouts of its own. Reads go through an 8 KiB buffer so one socket read serves
// several small frames; writes collect in a buffer until flush(), so a burst of frames leaves as
// few records. A write the socket had no room for stays pending, as the TLS library requires of
// a write that returned part-way, and the next flush finishes it first; once the connection
// broke, or a stopping session's write was given up, no TLS write is tried on it again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error/error.hpp"
#include "core/strelq/framing.hpp"
#include "core/strelq/wake_signal.hpp"

struct ssl_st;

namespace velqor::grpc {
class PinnedVerifier;
class TlsConfig;
}

namespace velqor::strelq {

class TlsStream final : public ByteSource, public ByteSink {
 public:
  ~TlsStream() override;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  Result<std::size_t> read(std::span<std::uint8_t> into) override;
  std::chrono::steady_clock::time_point arrival() const override { return arrival_; }
  std::span<const std::uint8_t> buffered() const override {
    return {in_.data() + in_pos_, in_end_ - in_pos_};
  }
  void consume(std::size_t n) override { in_pos_ += n; }
  Status write_all(std::span<const std::uint8_t> bytes) override;
  Status flush() override;
  // A flush has something to do: bytes written and not yet sent, or a failed write to report.
  bool flush_due() const { return write_failure_ || !out_.empty() || !begun_.empty(); }

  // Every later read returns within about this long, whatever the peer sends: what arrived of
  // a record that is not yet whole stays in the TLS session for the next read. A flush waiting
  // for room looks at the stop below as often.
  void set_read_timeout(std::chrono::nanoseconds timeout) { read_timeout_ = timeout; }
  // Once `*stop` is set, the writes still to come wait for room in the socket `grace` at most,
  // counted from the first wait that saw it: a peer that takes nothing more holds the last writes
  // of a stopping session (its STOP among them) no longer, while a socket with room takes them
  // however late the writer comes. The grace alone bounds them then, also when the write timeout
  // is shorter. `stop` outlives the stream.
  void bound_writes_after(const std::atomic<bool>* stop, std::chrono::nanoseconds grace) {
    stop_ = stop;
    stop_grace_ = grace;
  }
  // Work for the stream's owner while the stream waits: every wait of a write for room first
  // runs `meanwhile`, and a raise of `wake` (taken then) ends a wait of a write, which runs
  // `meanwhile` again and waits on, and a wait of a read for the peer, which returns as at its
  // timeout. `wake` outlives the stream.
  void work_while_waiting(const WakeSignal* wake, std::function<void()> meanwhile) {
    wake_ = wake;
    meanwhile_ = std::move(meanwhile);
  }
  // A write failed because that bound ran out (and every later write fails with that text).
  bool writes_given_up() const { return writes_given_up_; }
  // After a stopping session's last write: ends the writes (close_notify, then FIN, behind every
  // byte written) and reads and drops what the peer still sends until it ends the connection,
  // within what is left of the stop's grace. A close with unread bytes from the peer would reset
  // the connection, and a peer still sending meets a reset even after a clean close: one that
  // has not yet read the last frames (it paused reading while it sent) then loses them, the STOP
  // among them. Fails when the grace ran out first, or the connection broke.
  Status end_after_last_write();
  int native_handle() const { return fd_; }

 private:
  friend class TlsConnector;
  TlsStream() = default;
  Result<std::size_t> read_tls(std::uint8_t* into, std::size_t n);
  // Hands `bytes` from `done` on to the TLS session until all went or a wait ran out; `done`
  // then counts what went. `for_good` says the failure ends the stream's writes.
  Status write_tls(const std::vector<std::uint8_t>& bytes, std::size_t& done,
                   std::chrono::steady_clock::time_point deadline, bool& for_good);
  // Wipes and empties every buffered byte not yet written (they may hold the credentials).
  void drop_unwritten();
  // The end of the stop's grace, counted from the first time it is asked.
  std::chrono::steady_clock::time_point stop_deadline();

  int fd_ = -1;
  ssl_st* ssl_ = nullptr;
  std::shared_ptr<const grpc::TlsConfig> tls_;  // outlives the session's use of it
  std::chrono::nanoseconds read_timeout_{};
  const WakeSignal* wake_ = nullptr;
  std::function<void()> meanwhile_;
  std::chrono::nanoseconds write_timeout_{};  // bounds one whole flush
  const std::atomic<bool>* stop_ = nullptr;
  std::chrono::nanoseconds stop_grace_{};
  std::optional<std::chrono::steady_clock::time_point> stop_deadline_;  // set once stop_ was seen
  bool writes_given_up_ = false;
  std::vector<std::uint8_t> in_;
  std::size_t in_pos_ = 0, in_end_ = 0;
  // When the bytes of the last read came in: the end of the socket read that brought them.
  std::chrono::steady_clock::time_point arrival_{};
  std::vector<std::uint8_t> out_;
  // The bytes of a write the TLS session began and the socket had no room to finish, from
  // `begun_from_` on: the next write repeats it with the same address and length, before
  // anything written after it (which waits in out_).
  std::vector<std::uint8_t> begun_;
  std::size_t begun_from_ = 0;
  // Why the writes ended for good: the connection broke, or a stopping session's write found no
  // room within the grace. No TLS write follows; every later write fails with this.
  std::optional<Error> write_failure_;
};

// Lets another thread cut short a socket that is still connecting or logging in (a shutdown
// must not wait out a connect or read timeout) without racing the owner's close of it.
class SocketSlot {
 public:
  void set(int fd);
  void clear();
  // Shuts the registered socket down, and any socket registered later.
  void interrupt();
  bool interrupted() const { return interrupted_flag_.load(); }
  const std::atomic<bool>* interrupted_flag() const { return &interrupted_flag_; }

 private:
  std::mutex mutex_;
  int fd_ = -1;
  bool interrupted_ = false;
  std::atomic<bool> interrupted_flag_{false};  // the same, for a lookup or connect in slices
};

struct SocketOptions {
  std::chrono::nanoseconds connect_timeout;
  std::chrono::nanoseconds read_timeout;
  std::chrono::nanoseconds write_timeout;
  std::chrono::seconds keepalive_idle;
  std::chrono::seconds keepalive_interval;
  std::uint32_t keepalive_retries;
};

// Opens TCP and TLS to one server through the library's connector, under the feed's timeouts;
// failures carry the texts of the server-connection step.
class TlsConnector {
 public:
  explicit TlsConnector(std::shared_ptr<const grpc::PinnedVerifier> verifier)
      : verifier_(std::move(verifier)) {}
  // `slot`, when given, holds the socket until the caller clears it (the stream then owns it).
  Result<std::unique_ptr<TlsStream>> connect(const std::string& host, std::uint16_t port,
                                             const SocketOptions& options,
                                             SocketSlot* slot = nullptr) const;

 private:
  std::shared_ptr<const grpc::PinnedVerifier> verifier_;
};

}  // namespace velqor::strelq
