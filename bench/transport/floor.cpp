// The socket path's floor: the same server-streaming call read by one thread that sleeps in a
// blocking recv, the frames parsed by nghttp2 with the connection's settings and read marks, and
// the payload counted where it lies, never copied out. No runtime, no hand-off between threads,
// no message built: what is left is what any reader of this stream pays the kernel (its copy out
// of the socket, the receive path, one sleep and wake-up per read) plus HTTP/2's framing.
#include "bench/transport/floor.hpp"

#include "core/grpc/framing.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace velqor::bench {
namespace {

// The connection's own choices (core/grpc/detail/h2_connection.cpp), so both read the same frames.
constexpr std::size_t kReadBuffer = 256 * 1024;
// HTTP/2 allows this setting only from 16384 to 16777215. One frame can be four times the read
// buffer, so a frame may take several reads.
constexpr std::uint32_t kMaxFrame = 1024 * 1024;
// With a single stream open, this smaller window, not the connection's, bounds what the server may
// send unacknowledged.
constexpr std::int32_t kStreamWindow = 8 * 1024 * 1024;
constexpr std::int32_t kConnectionWindow = 16 * 1024 * 1024;
constexpr std::size_t kMinWatermark = 16 * 1024;

// The state of one call. nghttp2 hands it to the callbacks as their user pointer, so it must
// outlive the session.
struct Reader {
  int fd = -1;
  std::int32_t stream_id = -1;
  bool closed = false;
  std::uint32_t close_code = 0;
  FloorTotals totals;
  std::uint64_t data_bytes = 0;  // the stream's DATA payload: the messages with their prefixes
  grpc::MessageFollower messages;
  grpc::H2FrameFollower frames;  // for the read mark
  // The socket's current SO_RCVLOWAT; 1 is the system's default. mark_cap stays 0 until the
  // receive buffer's size has been read.
  int mark = 1;
  int mark_cap = 0;

  void count(const std::uint8_t* p, std::size_t n) {
    data_bytes += n;
    // A message may span several chunks, so the follower keeps its place between calls.
    messages.follow(p, n, [this] { ++totals.messages; });
  }

  // Lets recv sleep until much of the current frame has arrived, instead of waking for every
  // segment. The mark never exceeds what is left of that frame, so recv doesn't wait for bytes the
  // server may never send. With 1,000,000 bytes left and a receive buffer of 400,000, the mark is
  // 100,000; with 10,000 left it is 1.
  void set_mark() {
    const std::uint32_t left = frames.left();
    int want = left >= kMinWatermark ? static_cast<int>(left) : 1;
    // The size is read again whenever the cap would bind, since the kernel may have grown the
    // buffer meanwhile.
    if (mark_cap == 0 || want > mark_cap) {
      int rcvbuf = 0;
      socklen_t len = sizeof rcvbuf;
      if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, &len) == 0 && rcvbuf > 0)
        mark_cap = rcvbuf / 4;
      want = std::max(1, std::min(want, mark_cap));
    }
    // The system call is skipped when nothing changes; after a failure the old mark stands and the
    // next read tries again.
    if (want != mark && ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &want, sizeof want) == 0)
      mark = want;
  }
};

// Reports the full length or a failure, never a partial write: the socket blocks, so the loop runs
// until everything is handed over. MSG_NOSIGNAL turns a broken connection into an error rather
// than a SIGPIPE.
ssize_t send_cb(nghttp2_session*, const std::uint8_t* data, std::size_t length, int,
                void* user) {
  auto* r = static_cast<Reader*>(user);
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::send(r->fd, data + done, length - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(length);
}

int data_cb(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
            std::size_t len, void* user) {
  auto* r = static_cast<Reader*>(user);
  if (stream_id == r->stream_id) r->count(data, len);
  return 0;
}

int close_cb(nghttp2_session*, std::int32_t stream_id, std::uint32_t code, void* user) {
  auto* r = static_cast<Reader*>(user);
  if (stream_id == r->stream_id) {
    r->closed = true;
    r->close_code = code;
  }
  return 0;
}

// Without the no-copy flags nghttp2 copies name and value at submission, so the strings need to
// live only until then. The casts merely fit its non-const fields.
nghttp2_nv header(const char* name, const char* value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name)),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value)), std::strlen(name),
          std::strlen(value), NGHTTP2_NV_FLAG_NONE};
}

// The request body: one empty gRPC message.
ssize_t body_cb(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                std::uint32_t* flags, nghttp2_data_source*, void*) {
  // The gRPC prefix alone: a zero compression flag and a four-byte length of zero.
  static constexpr std::uint8_t kEmpty[5] = {0, 0, 0, 0, 0};
  if (length < sizeof kEmpty) return NGHTTP2_ERR_CALLBACK_FAILURE;
  std::memcpy(buf, kEmpty, sizeof kEmpty);
  *flags |= NGHTTP2_DATA_FLAG_EOF;
  return sizeof kEmpty;
}

}  // namespace

FloorTotals read_floor(std::uint16_t port, const std::string& path) {
  Reader r;
  r.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (r.fd < 0 || ::connect(r.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // The reason is taken before close, which may overwrite errno.
    r.totals.error = std::string("connect: ") + std::strerror(errno);
    if (r.fd >= 0) ::close(r.fd);
    return r.totals;
  }
  const int one = 1;
  ::setsockopt(r.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_send_callback(cbs, send_cb);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, data_cb);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, close_cb);
  nghttp2_session* session = nullptr;
  nghttp2_session_client_new(&session, cbs, &r);
  // The session holds its own copy of the callbacks.
  nghttp2_session_callbacks_del(cbs);

  const nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kMaxFrame},
  };
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, iv, std::size(iv));
  // Stream 0 means the connection, whose window the SETTINGS frame cannot change.
  nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  const std::string authority = "127.0.0.1:" + std::to_string(port);
  const nghttp2_nv headers[] = {
      header(":method", "POST"),         header(":scheme", "http"),
      header(":path", path.c_str()),     header(":authority", authority.c_str()),
      header("content-type", "application/grpc"), header("te", "trailers"),
  };
  nghttp2_data_provider body{};
  body.read_callback = body_cb;
  // This only queues the request. The id is stored before anything is read, as the callbacks
  // compare against it.
  r.stream_id = nghttp2_submit_request(session, nullptr, headers, std::size(headers), &body, nullptr);

  std::vector<std::uint8_t> buf(kReadBuffer);
  while (!r.closed) {
    // Must precede the blocking recv: the first round sends the preface, settings and request,
    // later ones the window updates and acknowledgements queued while parsing. Left unsent, the
    // server could run out of window while this thread sleeps.
    if (nghttp2_session_send(session) != 0) {
      r.totals.error = "send failed";
      break;
    }
    r.set_mark();
    const ssize_t n = ::recv(r.fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      r.totals.error = n == 0 ? "the server closed the connection" : std::strerror(errno);
      break;
    }
    // Keeps the frame position current for the next set_mark.
    r.frames.follow(buf.data(), static_cast<std::size_t>(n));
    // data_cb and close_cb run inside this call, so r.closed is up to date when the loop tests it.
    if (nghttp2_session_mem_recv(session, buf.data(), static_cast<std::size_t>(n)) < 0) {
      r.totals.error = "protocol error";
      break;
    }
  }
  // Three messages in 3015 bytes of DATA, with prefixes of five bytes, give 3000.
  r.totals.bytes = r.data_bytes - grpc::kMessagePrefixSize * r.totals.messages;
  // A call refused with headers alone closes with code 0 and no message, so that case is reported
  // separately.
  if (r.closed && r.close_code != 0)
    r.totals.error = "the stream was reset: code " + std::to_string(r.close_code);
  else if (r.closed && r.totals.messages == 0)
    r.totals.error = "the stream ended with no message";
  nghttp2_session_del(session);
  ::close(r.fd);
  return r.totals;
}

}  // namespace velqor::bench
