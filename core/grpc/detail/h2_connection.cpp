#include "core/grpc/detail/h2_connection.hpp"

#include <nghttp2/nghttp2.h>

#include <asio/bind_executor.hpp>
#include <asio/defer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl/error.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <cstring>

#include <sys/socket.h>

#include <fmt/format.h>

#include "core/async/race.hpp"
#include "core/async/run_on.hpp"
#include "core/grpc/detail/grpc_text.hpp"

namespace velqor::grpc::detail {
namespace {

constexpr std::size_t kReadBuffer = 256 * 1024;
// The largest frame the server may send us. HTTP/2's default of 16 KiB cuts a 256 KiB message
// into sixteen frames; larger ones let a read wait for more of a frame (set_read_watermark).
constexpr std::uint32_t kMaxFrame = 1024 * 1024;
// Below this, waiting for a frame's rest in one wake-up saves less than the setsockopt costs.
constexpr std::size_t kMinWatermark = 16 * 1024;
// Reads taken in one handler beyond its own while the socket has bytes waiting: each saves a
// turn through the reactor, but more of them hold more messages' buffers at once.
constexpr int kExtraReads = 2;
constexpr std::size_t kWriteBatch = 64 * 1024;
constexpr std::uint32_t kMaxWindow = 0x7fffffff;

struct CallbacksDeleter {
  void operator()(nghttp2_session_callbacks* c) const noexcept { nghttp2_session_callbacks_del(c); }
};
using CallbacksPtr = std::unique_ptr<nghttp2_session_callbacks, CallbacksDeleter>;

struct OptionDeleter {
  void operator()(nghttp2_option* o) const noexcept { nghttp2_option_del(o); }
};
using OptionPtr = std::unique_ptr<nghttp2_option, OptionDeleter>;

nghttp2_nv header(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
}

const std::string* find_header(const std::vector<std::pair<std::string, std::string>>& hs,
                               std::string_view name) {
  for (const auto& [n, v] : hs) {
    if (n == name) return &v;
  }
  return nullptr;
}

template <class F>
void with_io(ChannelIo& io, F&& f) {
  std::visit(
      [&](auto& s) {
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, asio::ip::tcp::socket>) {
          f(s);
        } else {
          f(*s);
        }
      },
      io.v);
}

// A completion handler of the connection's read or write loop, run on its strand: the loop's
// next step, so a read or write that completes at once (data already received, a socket with
// room) completes on the worker that started it once its current handler returns, instead of
// waking another worker to take it (DESIGN.md).
template <class F>
struct LoopStep {
  using executor_type = Connection::Strand;
  executor_type strand;
  F step;
  executor_type get_executor() const noexcept { return strand; }
  template <class... Args>
  void operator()(Args&&... args) {
    step(std::forward<Args>(args)...);
  }
  friend bool asio_handler_is_continuation(LoopStep*) { return true; }
};

template <class F>
LoopStep<F> loop_step(const Connection::Strand& strand, F step) {
  return LoopStep<F>{strand, std::move(step)};
}

std::string io_failure_text(const asio::error_code& ec) {
  if (ec == asio::error::eof) return "connection closed by peer";
  if (ec == asio::ssl::error::stream_truncated)
    return "connection closed by peer (TLS stream truncated)";
  return ec.message();
}

}  // namespace

CallState::CallState() = default;

asio::awaitable<std::expected<void, ChannelError>> CallState::wait_head() {
  for (;;) {
    // A wake kept from a change this look sees would only end the next wait at once: the head
    // and the first message often come in one read, two notifies for one look.
    signal_.forget_kept();
    {
      std::lock_guard lock(mu_);
      if (head_) co_return std::expected<void, ChannelError>();
      if (error_) {
        ChannelError e = std::move(*error_);
        error_.reset();
        ended_ = true;
        co_return std::unexpected(std::move(e));
      }
    }
    co_await signal_.wait();
  }
}

asio::awaitable<std::expected<std::optional<Message>, ChannelError>> CallState::next() {
  for (;;) {
    signal_.forget_kept();  // as in wait_head
    {
      std::unique_lock lock(mu_);
      if (!messages_.empty()) {
        Message m = std::move(messages_.front());
        messages_.pop_front();
        // Decided under the lock that the strand sets `held_` under: a window held back for
        // messages the reader has just taken is always asked for again.
        const bool ask = messages_.empty() && held_.exchange(false, std::memory_order_acq_rel);
        lock.unlock();
        if (ask) {
          if (auto conn = conn_.lock()) conn->consume(shared_from_this());
        }
        co_return std::optional<Message>(std::move(m));
      }
      if (error_) {
        ChannelError e = std::move(*error_);
        error_.reset();
        ended_ = true;
        co_return std::unexpected(std::move(e));
      }
      if (ended_) co_return std::optional<Message>();
    }
    co_await signal_.wait();
  }
}

// nghttp2 calls back into the connection that owns the session, always on its strand.
struct Connection::Callbacks {
  static Connection& self(void* p) { return *static_cast<Connection*>(p); }
  static CallState* call(nghttp2_session* s, std::int32_t id) {
    return static_cast<CallState*>(nghttp2_session_get_stream_user_data(s, id));
  }

  static int on_begin_headers(nghttp2_session* s, const nghttp2_frame* f, void*) {
    if (f->hd.type == NGHTTP2_HEADERS) {
      if (CallState* c = call(s, f->hd.stream_id)) c->headers_.clear();
    }
    return 0;
  }

  static int on_header(nghttp2_session* s, const nghttp2_frame* f, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t, void*) {
    if (f->hd.type != NGHTTP2_HEADERS) return 0;
    if (CallState* c = call(s, f->hd.stream_id)) {
      c->headers_.emplace_back(std::string(reinterpret_cast<const char*>(name), namelen),
                               std::string(reinterpret_cast<const char*>(value), valuelen));
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session* s, const nghttp2_frame* f, void* user) {
    Connection& conn = self(user);
    switch (f->hd.type) {
      case NGHTTP2_SETTINGS:
        if (!(f->hd.flags & NGHTTP2_FLAG_ACK) && !conn.ready_) {
          conn.ready_ = true;
          conn.ready_signal_.notify();
        }
        break;
      case NGHTTP2_PING:
        if (f->hd.flags & NGHTTP2_FLAG_ACK) conn.ping_outstanding_ = false;
        break;
      case NGHTTP2_GOAWAY:
        conn.goaway_ = true;
        conn.goaway_last_id_ = f->goaway.last_stream_id;
        conn.goaway_code_ = f->goaway.error_code;
        conn.dead_.store(true, std::memory_order_release);
        break;
      case NGHTTP2_HEADERS:
        if (CallState* c = call(s, f->hd.stream_id); c && !c->finished_) {
          const bool end = f->hd.flags & NGHTTP2_FLAG_END_STREAM;
          if (!c->head_seen_) {
            conn.on_head(*c, end);
          } else {
            conn.on_status(*c);
          }
        }
        break;
      case NGHTTP2_DATA:
        if (f->hd.flags & NGHTTP2_FLAG_END_STREAM) {
          if (CallState* c = call(s, f->hd.stream_id); c && !c->finished_) {
            conn.deliver_error(*c, ChannelError{ChannelError::RpcFailed{
                                       RpcFailure{13, "stream ended without trailers", {}, {}}}});
          }
        }
        break;
      default:
        break;
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session* s, std::uint8_t, std::int32_t id,
                           const std::uint8_t* data, std::size_t len, void* user) {
    Connection& conn = self(user);
    if (CallState* c = call(s, id)) {
      c->unconsumed_ += len;
      if (!c->finished_) conn.on_data(*c, data, len);
    } else {
      nghttp2_session_consume_connection(s, len);
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
    self(user).on_closed(id, code);
    return 0;
  }

  static ssize_t read_request(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                              std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* c = static_cast<CallState*>(source->ptr);
    const std::size_t n = std::min(length, c->request_.size() - c->sent_);
    std::memcpy(buf, c->request_.data() + c->sent_, n);
    c->sent_ += n;
    if (c->sent_ == c->request_.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      std::string().swap(c->request_);
      c->sent_ = 0;
    }
    return static_cast<ssize_t>(n);
  }
};

Connection::Connection(Strand strand, ChannelIo io, const ChannelSettings& settings)
    : strand_(std::move(strand)),
      io_(std::move(io)),
      scheme_(io_.is_tls() ? "https" : "http"),
      authority_(fmt::format("{}:{}", settings.host, settings.port)),
      user_agent_(settings.user_agent),
      stream_window_(std::min(settings.stream_window_bytes(), kMaxWindow)),
      connection_window_(std::min(settings.connection_window_bytes(), kMaxWindow)),
      keepalive_interval_(settings.keepalive_interval),
      keepalive_timeout_(settings.keepalive_timeout),
      rbuf_(kReadBuffer),
      keepalive_(strand_) {}

Connection::~Connection() = default;

void H2SessionDeleter::operator()(nghttp2_session* session) const noexcept {
  nghttp2_session_del(session);
}

std::expected<void, ConnectFailure> Connection::make_session() {
  auto failed = [](std::string_view what, int rv) {
    return std::unexpected(ConnectFailure{ConnectFailure::Other{
        fmt::format("cannot create the HTTP/2 {}: {}", what, nghttp2_strerror(rv))}});
  };
  nghttp2_session_callbacks* raw_cbs = nullptr;
  if (const int rv = nghttp2_session_callbacks_new(&raw_cbs); rv != 0 || !raw_cbs)
    return failed("session callbacks", rv);
  const CallbacksPtr cbs(raw_cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs.get(), &Callbacks::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs.get(), &Callbacks::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs.get(), &Callbacks::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs.get(), &Callbacks::on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs.get(), &Callbacks::on_stream_close);

  nghttp2_option* raw_opt = nullptr;
  if (const int rv = nghttp2_option_new(&raw_opt); rv != 0 || !raw_opt)
    return failed("session options", rv);
  const OptionPtr opt(raw_opt);
  // Windows open only as the reader takes messages, so a slow reader slows the server.
  nghttp2_option_set_no_auto_window_update(opt.get(), 1);

  nghttp2_session* raw_session = nullptr;
  if (const int rv = nghttp2_session_client_new2(&raw_session, cbs.get(), this, opt.get());
      rv != 0 || !raw_session)
    return failed("session", rv);
  session_.reset(raw_session);
  return {};
}

asio::awaitable<std::expected<std::shared_ptr<Connection>, ConnectFailure>> Connection::open(
    const ChannelSettings& settings, const Connector& connector, asio::io_context& home) {
  // Built apart from the co_await: GCC 12 may destroy a temporary argument of a coroutine call
  // inside a co_await expression twice.
  auto there = open_here(settings, connector, home);
  co_return co_await async::run_on(home, std::move(there));
}

asio::awaitable<std::expected<std::shared_ptr<Connection>, ConnectFailure>> Connection::open_here(
    const ChannelSettings& settings, const Connector& connector, asio::io_context& home) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer deadline(ex);
  const bool bounded = settings.connect_timeout.has_value();
  if (bounded) deadline.expires_after(*settings.connect_timeout);
  auto timed_out = [] {
    return ConnectFailure{
        IoError{std::make_error_code(std::errc::timed_out), "connection timed out"}};
  };

  std::expected<ChannelIo, ConnectorError> io = std::unexpected(ConnectorError{});
  if (bounded) {
    auto r = co_await async::first_to_finish(connector.connect(),
                                             deadline.async_wait(asio::use_awaitable));
    if (r.index() == 1) co_return std::unexpected(timed_out());
    io = std::move(std::get<0>(r));
  } else {
    io = co_await connector.connect();
  }
  if (!io) co_return std::unexpected(ConnectFailure{io.error()});

  auto conn = std::make_shared<Connection>(asio::make_strand(home), std::move(*io), settings);
  if (auto made = conn->make_session(); !made) co_return std::unexpected(std::move(made.error()));
  auto handle = std::make_shared<ConnectionHandle>(conn);  // closes the connection on failure
  conn->start();
  if (bounded) {
    auto r = co_await async::first_to_finish(conn->ready_signal_.wait(),
                                             deadline.async_wait(asio::use_awaitable));
    if (r.index() == 1) co_return std::unexpected(timed_out());
  } else {
    co_await conn->ready_signal_.wait();
  }
  // The strand wrote these before it signalled.
  if (conn->handshake_failure_) co_return std::unexpected(*conn->handshake_failure_);
  handle->conn.reset();  // success: the caller's handle owns the connection now
  co_return conn;
}

void Connection::start() {
  asio::post(strand_, [self = shared_from_this()] {
    nghttp2_settings_entry iv[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, self->stream_window_},
        {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kMaxFrame},
    };
    int rv = nghttp2_submit_settings(self->session_.get(), NGHTTP2_FLAG_NONE, iv, std::size(iv));
    if (rv == 0) {
      rv = nghttp2_session_set_local_window_size(
          self->session_.get(), NGHTTP2_FLAG_NONE, 0,
          static_cast<std::int32_t>(self->connection_window_));
    }
    if (rv != 0) {
      self->fail(H2Error{H2Error::Kind::Code, NGHTTP2_INTERNAL_ERROR,
                         fmt::format("cannot start the HTTP/2 session: {}", nghttp2_strerror(rv))});
      return;
    }
    if (!self->io_.is_tls()) {
      // For the handler's own reads of bytes already waiting (read_waiting).
      asio::error_code ignored;
      std::get<asio::ip::tcp::socket>(self->io_.v).non_blocking(true, ignored);
    }
    self->do_write();
    self->do_read();
    self->arm_keepalive(std::chrono::steady_clock::now() + self->keepalive_interval_);
  });
}

void Connection::do_read() {
  if (closed_) return;
  with_io(io_, [&](auto& s) {
    s.async_read_some(asio::buffer(rbuf_),
                      loop_step(strand_, [self = shared_from_this()](const asio::error_code& ec,
                                                                     std::size_t n) {
                        if (!self->read_waiting(self->on_bytes(ec, n))) return;
                        self->watermark_for_next_frame_bytes();
                        self->do_write();
                        self->do_read();
                      }));
  });
}

// Feeds received bytes to the session; false once the connection failed.
bool Connection::on_bytes(const asio::error_code& ec, std::size_t n) {
  if (closed_) return false;
  if (ec) {
    fail(H2Error{H2Error::Kind::Io, 0, io_failure_text(ec)},
         ConnectFailure{IoError{ec, io_failure_text(ec)}});
    return false;
  }
  if (!io_.is_tls()) {
    received_ += n;
    frames_.follow(rbuf_.data(), n);
    // Bulk: a large read, or one that ended inside a frame. While this handler works no read
    // waits, so bytes that come meanwhile need not wake a worker's reactor turn: they are read
    // below or by the next read. A small read that ended between frames (a unary reply, a ping)
    // is most likely all there is: raising the mark and taking extra reads would only cost
    // system calls on the reply's way to its caller (DESIGN.md).
    bulk_read_ = n >= kMinWatermark || frames_.left() != 0;
    if (bulk_read_) set_read_watermark(rbuf_.size());
  }
  const auto rv = nghttp2_session_mem_recv(session_.get(), rbuf_.data(), n);
  if (rv < 0) {
    fail(H2Error{H2Error::Kind::GoAway, NGHTTP2_PROTOCOL_ERROR,
                 fmt::format("connection error: {}", nghttp2_strerror(static_cast<int>(rv)))});
    return false;
  }
  return !closed_;
}

// Plain TCP, after a bulk read: takes up to kExtraReads more reads of bytes that came while the
// handler worked, in this handler rather than in one reactor turn each. Whatever `ok` said, once
// false.
bool Connection::read_waiting(bool ok) {
  if (!ok || io_.is_tls()) return ok;
  auto& socket = std::get<asio::ip::tcp::socket>(io_.v);
  for (int i = 0; i < kExtraReads && bulk_read_; ++i) {
    asio::error_code ec;
    const std::size_t n = socket.read_some(asio::buffer(rbuf_), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) break;
    if (!on_bytes(ec, n)) return false;
  }
  return true;
}

// A frame is never cut by another on the connection, so nothing can happen on it before the
// rest of the frame in progress has come: the socket reports readable only then, which reads a
// large frame in one wake-up of a worker rather than one per burst of segments. A closed or
// failed socket reports readable whatever the mark, and so does one whose receive window is
// nearly used up. Between frames, one byte will do. Lowering the mark with the bytes already
// there makes the socket readable at once.
void Connection::watermark_for_next_frame_bytes() {
  if (io_.is_tls()) return;
  set_read_watermark(frames_.left() >= kMinWatermark ? frames_.left() : 1);
}

void Connection::set_read_watermark(std::size_t mark) {
  mark = std::min(mark, rbuf_.size());
  // A mark larger than the receive buffer holds makes the kernel grow the buffer, and older
  // kernels then also clamp the TCP window to the mark: stay within what the buffer holds, which
  // grows as the kernel tunes it. It grows only as bytes come in bulk, so it is read again only
  // once a buffer's worth has come since (a connection of small replies, whose buffer stays
  // small, would otherwise read it on every read).
  if (mark > watermark_cap_ &&
      (watermark_cap_ == 0 || received_ - cap_read_at_ >= 4 * watermark_cap_)) {
    cap_read_at_ = received_;
    int rcvbuf = 0;
    socklen_t len = sizeof rcvbuf;
    auto& socket = std::get<asio::ip::tcp::socket>(io_.v);
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, &len) == 0 &&
        rcvbuf > 0)
      watermark_cap_ = static_cast<std::size_t>(rcvbuf) / 4;
  }
  if (mark > watermark_cap_) mark = std::max<std::size_t>(1, watermark_cap_);
  if (mark == read_watermark_) return;
  const int value = static_cast<int>(mark);
  auto& socket = std::get<asio::ip::tcp::socket>(io_.v);
  if (::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value) == 0)
    read_watermark_ = mark;
}

void Connection::do_write() {
  if (writing_ || closed_) return;
  wbuf_.clear();
  for (;;) {
    const std::uint8_t* data = nullptr;
    const auto n = nghttp2_session_mem_send(session_.get(), &data);
    if (n < 0) {
      fail(H2Error{H2Error::Kind::GoAway, NGHTTP2_INTERNAL_ERROR,
                   fmt::format("connection error: {}", nghttp2_strerror(static_cast<int>(n)))});
      return;
    }
    if (n == 0) break;
    wbuf_.insert(wbuf_.end(), data, data + n);
    if (wbuf_.size() >= kWriteBatch) break;
  }
  if (wbuf_.empty()) {
    maybe_shutdown();
    return;
  }
  writing_ = true;
  with_io(io_, [&](auto& s) {
    asio::async_write(s, asio::buffer(wbuf_),
                      loop_step(strand_, [self = shared_from_this()](const asio::error_code& ec,
                                                                     std::size_t) {
                        self->writing_ = false;
                        if (self->closed_) return;
                        if (ec) {
                          self->fail(H2Error{H2Error::Kind::Io, 0, io_failure_text(ec)},
                                     ConnectFailure{IoError{ec, io_failure_text(ec)}});
                          return;
                        }
                        self->do_write();
                      }));
  });
}

void Connection::maybe_shutdown() {
  if (!closed_ && nghttp2_session_want_read(session_.get()) == 0 &&
      nghttp2_session_want_write(session_.get()) == 0) {
    fail(H2Error{H2Error::Kind::GoAway, 0, "connection closed"});
  }
}

void Connection::arm_keepalive(std::chrono::steady_clock::time_point at) {
  keepalive_.expires_at(at);
  keepalive_.async_wait(asio::bind_executor(
      strand_,
      [self = shared_from_this()](const asio::error_code& ec) { self->on_keepalive(ec); }));
}

// Pings only while calls are open; a ping left unanswered for the timeout fails the connection.
void Connection::on_keepalive(const asio::error_code& ec) {
  if (ec || closed_) return;
  const auto now = std::chrono::steady_clock::now();
  if (ping_outstanding_) {
    fail(H2Error{H2Error::Kind::Io, 0, "keep-alive ping timed out"});
    return;
  }
  if (ping_sent_ != std::chrono::steady_clock::time_point{} &&
      now < ping_sent_ + keepalive_interval_) {
    arm_keepalive(ping_sent_ + keepalive_interval_);
    return;
  }
  if (streams_.empty()) {
    arm_keepalive(now + keepalive_interval_);
    return;
  }
  nghttp2_submit_ping(session_.get(), NGHTTP2_FLAG_NONE, nullptr);
  ping_outstanding_ = true;
  ping_sent_ = now;
  do_write();
  arm_keepalive(now + keepalive_timeout_);
}

void Connection::fail(const H2Error& e, std::optional<ConnectFailure> handshake) {
  if (closed_) return;
  closed_ = true;
  dead_.store(true, std::memory_order_release);
  if (!ready_) {
    handshake_failure_ = handshake ? std::move(handshake) : ConnectFailure{e};
    ready_ = true;
    ready_signal_.notify();
  }
  // Whatever ended the connection, its calls count as cut off by a closed connection.
  const ChannelError err{ChannelError::H2ConnectionClosed{e.text}};
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, call] : streams) {
    nghttp2_session_set_stream_user_data(session_.get(), id, nullptr);
    if (!call->finished_) deliver_error(*call, err);
  }
  keepalive_.cancel();
  with_io(io_, [](auto& s) {
    asio::error_code ignored;
    s.lowest_layer().close(ignored);
  });
}

void Connection::close() {
  asio::post(strand_, [self = shared_from_this()] {
    self->fail(H2Error{H2Error::Kind::Io, 0, "channel closed"});
  });
}

std::shared_ptr<CallState> Connection::start_call(std::string path, std::string prefixed_request,
                                                  std::uint64_t max_message_size) {
  auto call = std::make_shared<CallState>();
  call->path_ = std::move(path);
  call->request_ = std::move(prefixed_request);
  call->deframer_ = MessageDeframer(max_message_size);
  call->conn_ = weak_from_this();
  // The stream's own steps (its start, its reader's consumption, its cancel) are deferred to the
  // strand: from the worker that runs the stream's coroutine, the strand runs them there once the
  // coroutine has suspended, rather than waking another worker for them (DESIGN.md).
  asio::defer(strand_, [self = shared_from_this(), call] { self->submit(call); });
  return call;
}

void Connection::submit(const std::shared_ptr<CallState>& call) {
  if (call->finished_) return;  // cancelled before it was sent
  if (closed_ || goaway_) {
    deliver_error(*call, ChannelError{ChannelError::H2ConnectionClosed{"connection is closed"}});
    return;
  }
  const nghttp2_nv nva[] = {
      header(":method", "POST"),         header(":scheme", scheme_),
      header(":path", call->path_),      header(":authority", authority_),
      header("te", "trailers"),          header("content-type", "application/grpc"),
      header("user-agent", user_agent_),
  };
  nghttp2_data_provider prd;
  prd.source.ptr = call.get();
  prd.read_callback = &Callbacks::read_request;
  const std::int32_t id =
      nghttp2_submit_request(session_.get(), nullptr, nva, std::size(nva), &prd, call.get());
  if (id < 0) {
    dead_.store(true,
                std::memory_order_release);  // e.g. stream ids exhausted: use a new connection
    deliver_error(*call, ChannelError{ChannelError::H2ConnectionClosed{
                             fmt::format("cannot open a stream: {}", nghttp2_strerror(id))}});
    return;
  }
  call->stream_id_ = id;
  streams_.emplace(id, call);
  do_write();
}

void Connection::cancel(std::shared_ptr<CallState> call) {
  // A call cancelled after its stream closed (every call that read its reply to the end) would
  // find nothing to reset on the strand; sent there, its handler would be queued beside the
  // reader's own next step and wake a second worker for one of them.
  if (call->stream_gone_.load(std::memory_order_acquire)) return;
  asio::defer(strand_, [self = shared_from_this(), call = std::move(call)] {
    call->finished_ = true;
    if (self->closed_ || !self->streams_.contains(call->stream_id_)) return;
    nghttp2_submit_rst_stream(self->session_.get(), NGHTTP2_FLAG_NONE, call->stream_id_,
                              NGHTTP2_CANCEL);
    self->do_write();
  });
}

void Connection::consume(std::shared_ptr<CallState> call) {
  // A closed stream has no window left to open (its close gave the connection's back), as the
  // strand would find; not sent there, it spares the reader's worker a second handler queued
  // beside the reader's own next step, which would wake another worker for one of them.
  if (call->stream_gone_.load(std::memory_order_acquire)) return;
  // Deferred: the reader that asks is usually on a runtime worker, which then opens the window
  // itself once its handler returns rather than waking another worker for it.
  asio::defer(strand_, [self = shared_from_this(), call = std::move(call)] {
    if (self->closed_ || call->unconsumed_ == 0 || !self->streams_.contains(call->stream_id_))
      return;
    nghttp2_session_consume(self->session_.get(), call->stream_id_, call->unconsumed_);
    call->unconsumed_ = 0;
    self->do_write();
  });
}

void Connection::deliver_error(CallState& call, ChannelError e) {
  call.finished_ = true;
  {
    std::lock_guard lock(call.mu_);
    call.error_ = std::move(e);
  }
  call.signal_.notify();
}

void Connection::reset_stream(CallState& call, std::uint32_t code) {
  if (call.stream_id_ > 0)
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, call.stream_id_, code);
}

void Connection::on_head(CallState& call, bool end_stream) {
  call.head_seen_ = true;
  const std::string* status = find_header(call.headers_, ":status");
  if (end_stream) {  // trailers-only
    on_status(call);
    return;
  }
  if (!status || *status != "200") {
    const std::string text = status ? *status : std::string("none");
    deliver_error(call, ChannelError{ChannelError::RpcFailed{
                            RpcFailure{http_status_to_grpc_code(status ? *status : ""),
                                       fmt::format("unexpected HTTP status code {}", text),
                                       {},
                                       {}}}});
    reset_stream(call, NGHTTP2_CANCEL);
    return;
  }
  if (const std::string* enc = find_header(call.headers_, "grpc-encoding");
      enc && !enc->empty() && *enc != "identity") {
    deliver_error(call, ChannelError{ChannelError::RpcFailed{RpcFailure{
                            12, fmt::format("unsupported message encoding {}", *enc), {}, {}}}});
    reset_stream(call, NGHTTP2_CANCEL);
    return;
  }
  {
    std::lock_guard lock(call.mu_);
    call.head_ = true;
  }
  call.signal_.notify();
}

void Connection::on_status(CallState& call) {
  if (const std::string* status = find_header(call.headers_, ":status");
      status && *status != "200") {
    deliver_error(call, ChannelError{ChannelError::RpcFailed{
                            RpcFailure{http_status_to_grpc_code(*status),
                                       fmt::format("unexpected HTTP status code {}", *status),
                                       {},
                                       {}}}});
    return;
  }
  auto parsed = parse_status_headers(call.headers_);
  if (!parsed) {
    deliver_error(call, std::move(parsed.error()));
    return;
  }
  if (auto whole = call.deframer_.finish(); !whole) {
    deliver_error(call, std::move(whole.error()));
    return;
  }
  call.finished_ = true;
  {
    std::lock_guard lock(call.mu_);
    call.head_ = true;
    if (parsed->code == 0) {
      call.ended_ = true;
    } else {
      call.error_ = status_to_channel_error(*parsed);
    }
  }
  call.signal_.notify();
}

void Connection::on_data(CallState& call, const std::uint8_t* data, std::size_t len) {
  std::vector<Message> done;
  auto framed = call.deframer_.feed({data, len}, done);
  bool consume_now = false;
  {
    std::lock_guard lock(call.mu_);
    for (auto& m : done) call.messages_.push_back(std::move(m));
    consume_now = call.messages_.empty();
    if (!consume_now && call.unconsumed_ > 0) call.held_.store(true, std::memory_order_release);
  }
  if (!framed) {
    // The messages completed before the framing error are still read before it.
    deliver_error(call, std::move(framed.error()));
    reset_stream(call, NGHTTP2_CANCEL);
    return;
  }
  if (!done.empty()) call.signal_.notify();
  if (consume_now && call.unconsumed_ > 0) {
    // The reader is waiting: what arrived is part of a message it will take at once.
    nghttp2_session_consume(session_.get(), call.stream_id_, call.unconsumed_);
    call.unconsumed_ = 0;
  }
}

void Connection::on_closed(std::int32_t id, std::uint32_t code) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  auto call = std::move(it->second);
  streams_.erase(it);
  call->stream_gone_.store(true, std::memory_order_release);
  if (call->unconsumed_ > 0) {
    nghttp2_session_consume_connection(session_.get(), call->unconsumed_);
    call->unconsumed_ = 0;
  }
  if (call->finished_) return;
  if (goaway_ && id > goaway_last_id_) {
    deliver_error(
        *call, h2_error_to_channel_error(H2Error{H2Error::Kind::GoAway, goaway_code_,
                                                 fmt::format("stream cut off by GOAWAY ({})",
                                                             h2_error_code_name(goaway_code_))}));
  } else if (code != 0) {
    deliver_error(*call,
                  h2_error_to_channel_error(H2Error{H2Error::Kind::Reset, code,
                                                    fmt::format("stream reset by server: {} ({})",
                                                                h2_error_code_name(code), code)}));
  } else {
    deliver_error(*call, ChannelError{ChannelError::RpcFailed{
                             RpcFailure{13, "stream ended without trailers", {}, {}}}});
  }
}

}  // namespace velqor::grpc::detail
