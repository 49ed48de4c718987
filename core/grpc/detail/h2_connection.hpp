// One HTTP/2 connection of a channel: nghttp2 framing on an asio strand, each call's response
// body cut into messages by its MessageDeframer, flow control driven by the reader, keep-alive
// pings. Includes asio.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/async/wake.hpp"
#include "core/grpc/channel_error.hpp"
#include "core/grpc/connector.hpp"
#include "core/grpc/framing.hpp"
#include "core/grpc/settings.hpp"
#include "core/grpc/stream.hpp"

struct nghttp2_session;

namespace velqor::grpc {

namespace detail {

// Owns an nghttp2 session; the deleter lives where nghttp2's header is included.
struct H2SessionDeleter {
  void operator()(nghttp2_session* session) const noexcept;
};
using H2SessionPtr = std::unique_ptr<nghttp2_session, H2SessionDeleter>;

class Connection;

// The state of one call, shared by the connection's strand (writer) and the call's reader.
// Coroutines here take only references and trivially destructible arguments: GCC 12 may
// destroy a temporary argument of a coroutine call twice inside a co_await expression.
class CallState : public std::enable_shared_from_this<CallState> {
 public:
  CallState();

  // Completes once the response head has arrived (Ok), or with the call's failure. Throws
  // operation_aborted when cancelled.
  asio::awaitable<std::expected<void, ChannelError>> wait_head();
  // The next message; nullopt at the end (OK status). The failure comes once, after the
  // messages received before it. Emptying the queue lets the connection open the windows.
  asio::awaitable<std::expected<std::optional<Message>, ChannelError>> next();

 private:
  friend class Connection;

  // Shared (under mu_).
  std::mutex mu_;
  std::deque<Message> messages_;
  bool head_ = false;
  bool ended_ = false;
  std::optional<ChannelError> error_;
  async::Wake signal_;  // a change of the state above
  std::weak_ptr<Connection> conn_;  // set before the call is queued, then read-only
  // Set by the strand when it holds back window for queued messages; the reader asks for the
  // window only then, so a reader that keeps up costs the strand nothing.
  std::atomic<bool> held_{false};
  // Set by the strand once the stream has closed and left the connection, before the reader can
  // see its end: a cancel or a window asked for then has nothing left to do on the strand.
  std::atomic<bool> stream_gone_{false};

  // Strand only.
  std::int32_t stream_id_ = -1;
  std::string path_;
  std::string request_;  // the prefixed request message
  std::size_t sent_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
  bool head_seen_ = false;
  bool finished_ = false;  // a terminal outcome was delivered (or the call was cancelled)
  MessageDeframer deframer_{0};
  std::uint64_t unconsumed_ = 0;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Strand = asio::strand<asio::io_context::executor_type>;

  // Connects (bounded by the connect timeout), runs the HTTP/2 handshake and waits for the
  // server's SETTINGS, all on `home`, the worker's context the connection lives on: its socket
  // belongs to that context's reactor, so its events are taken by the thread that runs its
  // handlers.
  static asio::awaitable<std::expected<std::shared_ptr<Connection>, ConnectFailure>> open(
      const ChannelSettings& settings, const Connector& connector, asio::io_context& home);

  // The session is made by open(), which reports a failure to make it.
  Connection(Strand strand, ChannelIo io, const ChannelSettings& settings);
  ~Connection();

  // False once the connection failed, was closed or received GOAWAY: calls go elsewhere.
  bool usable() const { return !dead_.load(std::memory_order_acquire); }

  // Queues a call; its outcome arrives through the returned state.
  std::shared_ptr<CallState> start_call(std::string path, std::string prefixed_request,
                                        std::uint64_t max_message_size);
  // RST_STREAM CANCEL unless the call already ended.
  void cancel(std::shared_ptr<CallState> call);
  // The reader took every queued message: open the windows for what it held back.
  void consume(std::shared_ptr<CallState> call);
  // Closes the connection; open calls fail as a closed connection.
  void close();

 private:
  struct Callbacks;
  static asio::awaitable<std::expected<std::shared_ptr<Connection>, ConnectFailure>> open_here(
      const ChannelSettings& settings, const Connector& connector, asio::io_context& home);
  // Makes the nghttp2 session that calls back into this connection.
  std::expected<void, ConnectFailure> make_session();
  void start();
  void do_read();
  bool on_bytes(const asio::error_code& ec, std::size_t n);
  bool read_waiting(bool ok);
  void set_read_watermark(std::size_t mark);
  void watermark_for_next_frame_bytes();
  void do_write();
  void on_keepalive(const asio::error_code& ec);
  void arm_keepalive(std::chrono::steady_clock::time_point at);
  void fail(const H2Error& e, std::optional<ConnectFailure> handshake = std::nullopt);
  void submit(const std::shared_ptr<CallState>& call);
  void deliver_error(CallState& call, ChannelError e);
  void reset_stream(CallState& call, std::uint32_t code);
  void on_head(CallState& call, bool end_stream);
  void on_status(CallState& call);
  void on_data(CallState& call, const std::uint8_t* data, std::size_t len);
  void on_closed(std::int32_t id, std::uint32_t code);
  void maybe_shutdown();

  Strand strand_;
  ChannelIo io_;
  std::string scheme_;
  std::string authority_;
  std::string user_agent_;
  std::uint32_t stream_window_;
  std::uint32_t connection_window_;
  std::chrono::nanoseconds keepalive_interval_;
  std::chrono::nanoseconds keepalive_timeout_;

  std::vector<std::uint8_t> rbuf_;
  // Where the received bytes stand in the server's frames.
  H2FrameFollower frames_;
  // Plain TCP only: the socket's SO_RCVLOWAT, and the largest one that its receive buffer holds
  // without the kernel growing the buffer for it (re-read when a larger one is wanted).
  std::size_t read_watermark_ = 1;
  // Whether the last read was bulk (on_bytes): only then are the mark raised and extra reads taken.
  bool bulk_read_ = false;
  std::size_t watermark_cap_ = 0;
  // Bytes read so far, and where the cap was last read (set_read_watermark).
  std::uint64_t received_ = 0, cap_read_at_ = 0;
  std::vector<std::uint8_t> wbuf_;
  bool writing_ = false;
  bool closed_ = false;
  std::atomic<bool> dead_{false};
  std::unordered_map<std::int32_t, std::shared_ptr<CallState>> streams_;

  asio::steady_timer keepalive_;
  bool ping_outstanding_ = false;
  std::chrono::steady_clock::time_point ping_sent_{};

  bool goaway_ = false;
  std::int32_t goaway_last_id_ = 0;
  std::uint32_t goaway_code_ = 0;

  // Handshake: set on the strand before `ready_signal_` fires.
  bool ready_ = false;
  std::optional<ConnectFailure> handshake_failure_;
  async::Wake ready_signal_;

  // Last, so it is deleted first: before the calls and the socket it refers to.
  H2SessionPtr session_;
};

// The owners' handle: the connection closes when the last one goes (the I/O handlers keep the
// Connection itself alive only until the socket is closed).
struct ConnectionHandle {
  std::shared_ptr<Connection> conn;
  explicit ConnectionHandle(std::shared_ptr<Connection> c) : conn(std::move(c)) {}
  ~ConnectionHandle() {
    if (conn) conn->close();
  }
  ConnectionHandle(const ConnectionHandle&) = delete;
  ConnectionHandle& operator=(const ConnectionHandle&) = delete;
};

}  // namespace detail
}  // namespace velqor::grpc
