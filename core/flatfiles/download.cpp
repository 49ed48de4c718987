#include "core/flatfiles/download.hpp"

#include <unistd.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/std.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <utility>

#include "core/async/executor.hpp"
#include "core/async/race.hpp"
#include "core/async/run_blocking.hpp"
#include "core/flatfiles/buffered_file.hpp"
#include "core/flatfiles/frame_io.hpp"
#include "core/flatfiles/log_target.hpp"
#include "core/flatfiles/request.hpp"
#include "core/flatfiles/session.hpp"
#include "core/flatfiles/temp_file.hpp"
#include "core/observability/log.hpp"

namespace velqor::flatfiles {
namespace {

using std::chrono::nanoseconds;

constexpr std::size_t kWriteBuffer = std::size_t{1} << 20;

std::atomic<std::uint64_t> g_next_request_id{1};

asio::awaitable<void> timer_sleep(nanoseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

std::uint64_t whole_ms(nanoseconds d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The descriptor of the temporary file, shared with the blocking jobs that write it: whichever
// of them and the pull ends last closes it.
struct SharedFd {
  explicit SharedFd(int f) : fd(f) {}
  SharedFd(const SharedFd&) = delete;  // one owner closes it, once
  SharedFd& operator=(const SharedFd&) = delete;
  ~SharedFd() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

// The temporary file of one attempt, written through a 1 MiB buffer by jobs on the blocking pool.
class TempWriter {
 public:
  explicit TempWriter(int fd) : fd_(std::make_shared<SharedFd>(fd)) {
    buffer_.reserve(kWriteBuffer);
  }

  // Takes the chunk over.
  asio::awaitable<Status> write(std::vector<std::uint8_t> chunk) {
    if (buffer_.size() + chunk.size() > kWriteBuffer) {
      auto flushed = co_await write_out(std::exchange(buffer_, {}), false);
      buffer_.reserve(kWriteBuffer);
      if (!flushed) co_return flushed;
    }
    if (chunk.size() >= kWriteBuffer) {
      auto written = co_await write_out(std::move(chunk), false);
      co_return written;
    }
    buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
    co_return Status{};
  }

  // What the buffer holds, then the file is closed.
  asio::awaitable<Status> finish() {
    auto done = co_await write_out(std::exchange(buffer_, {}), true);
    co_return done;
  }

 private:
  // A cancelled pull waits for a write under way: the pull's end comes after its last job.
  asio::awaitable<Status> write_out(std::vector<std::uint8_t> bytes, bool close) {
    auto job = async::run_blocking_to_end(
        runtime::blocking_pool(), [fd = fd_, bytes = std::move(bytes), close]() -> Status {
          try {
            Status s = write_all(
                fd->fd, {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
            if (close) {
              const int closed = ::close(std::exchange(fd->fd, -1));
              if (s && closed != 0) s = std::unexpected(Error::io(errno));
            }
            return s;
          } catch (...) {
            return std::unexpected(Error::Io{kIoOther, "background task failed"});
          }
        });
    auto result = co_await std::move(job);
    co_return result;
  }

  std::shared_ptr<SharedFd> fd_;
  std::vector<std::uint8_t> buffer_;
};

struct Pull {
  std::shared_ptr<const auth::Credentials> credentials;
  PullSettings settings;
  DownloadRequest request;
};

// One server's connect and login, bounded by the connect time-out.
asio::awaitable<Result<FlatFileSession>> login_within(const Pull& pull,
                                                      const config::StreamingHost& server) {
  asio::steady_timer timer(co_await asio::this_coro::executor, pull.settings.connect_timeout);
  auto login = legacy_login({server.host, server.port}, pull.credentials,
                            {pull.settings.verifier, pull.settings.desk_version});
  auto winner =
      co_await async::first_to_finish(std::move(login), timer.async_wait(asio::use_awaitable));
  if (winner.index() == 0) co_return std::move(std::get<0>(winner));
  co_return std::unexpected(
      Error::Io{ETIMEDOUT, fmt::format("market-data connect/login to {}:{} timed out after {}s",
                                       server.host, server.port,
                                       pull.settings.connect_timeout.count())});
}

// The first server that accepts the login; a fatal refusal ends the walk at once. Only the last
// server's error is returned, as it is: each server that failed is named in a warning.
asio::awaitable<Result<FlatFileSession>> walk_servers(const Pull& pull) {
  std::optional<Error> remembered;
  for (const config::StreamingHost& server : pull.settings.servers) {
    auto session = co_await login_within(pull, server);
    if (session) co_return session;
    if (is_fatal_login_error(session.error())) co_return session;
    VELQOR_LOG(obs::Level::Warn, kLogTarget, "flat-file connect/login failed",
               {"server", fmt::format("{}:{}", server.host, server.port)},
               {"error", session.error().display()});
    remembered = std::move(session.error());
  }
  if (remembered) co_return std::unexpected(std::move(*remembered));
  co_return std::unexpected(Error::missing_field("dravoq.hosts"));
}

// One frame, or StreamTruncated when none arrives within the read time-out.
asio::awaitable<Result<FlatFileFrame>> read_within(TlsSocket& stream, nanoseconds timeout,
                                                   std::uint64_t bytes_received) {
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto winner =
      co_await async::first_to_finish(read_frame(stream), timer.async_wait(asio::use_awaitable));
  if (winner.index() == 0) co_return std::move(std::get<0>(winner));
  co_return std::unexpected(Error::FlatFilesUnavailable{
      FlatFilesFailure{FlatFilesFailure::StreamTruncated{bytes_received}}});
}

asio::awaitable<Result<std::filesystem::path>> attempt(const Pull& pull, AttemptTally& tally) {
  const DownloadRequest& req = pull.request;
  // A failure of the download's own files, told by the caller's path where it has one.
  const auto local = [&](Error e) {
    return req.told_as.empty() ? std::move(e) : naming_target(req.told_as, std::move(e));
  };
  auto session = co_await walk_servers(pull);
  if (!session) co_return std::unexpected(std::move(session.error()));
  VELQOR_LOG(obs::Level::Debug, kLogTarget,
             fmt::format("authed against DRAVOQ legacy: bundle={}", session->bundle));

  const std::int64_t id = next_request_id();
  const std::string text = request_text(id, req.sec_type, req.req_type, req.date);
  auto sent = co_await write_frame(*session->stream, code::kFlatFile, static_cast<std::uint64_t>(id),
                                   {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  if (!sent) co_return std::unexpected(std::move(sent.error()));

  // Created exclusively on the I/O thread: a cancelled pull must never leave a file that a job
  // created after the guard was gone.
  auto file = create_exclusive([&](std::string_view random) {
    return with_suffix(req.destination, fmt::format(".{}.tmp", random));
  });
  if (!file) co_return std::unexpected(local(std::move(file.error())));
  TempFileGuard guard = std::move(file->guard);
  TempWriter writer(file->fd);
  tally.begin_attempt();

  std::uint32_t chunks = 0;
  std::uint64_t bytes = 0;
  while (true) {
    auto frame = co_await read_within(*session->stream, pull.settings.read_timeout, bytes);
    if (!frame) {
      const auto* io = frame.error().get<Error::Io>();
      if (io && io->code == kIoUnexpectedEof && bytes > 0) {
        co_return std::unexpected(Error::FlatFilesUnavailable{
            FlatFilesFailure{FlatFilesFailure::StreamTruncated{bytes}}});
      }
      co_return std::unexpected(std::move(frame.error()));
    }
    auto kind = classify_flatfile_response(*frame, id, bytes);
    if (!kind) co_return std::unexpected(std::move(kind.error()));
    if (*kind == FlatFileResponse::End) break;
    if (*kind == FlatFileResponse::Skip) continue;
    const std::size_t n = frame->payload.size();
    auto written = co_await writer.write(std::move(frame->payload));
    if (!written) co_return std::unexpected(local(std::move(written.error())));
    bytes += n;
    tally.bytes(n);
    ++chunks;
  }
  auto finished = co_await writer.finish();
  if (!finished) co_return std::unexpected(local(std::move(finished.error())));
  // The destination is the pull's blob, read at once and removed: it needs no syncs (the
  // conversion publishes what stays). The rename is file I/O: off the I/O workers, and waited for
  // by a cancelled pull, so that no rename makes the blob after the pull removed it.
  auto publish = async::run_blocking_to_end(runtime::blocking_pool(),
                                     [from = guard.path(), to = req.destination] {
                                       return rename_into_place(from, to);
                                     });
  if (Status s = co_await std::move(publish); !s) {
    co_return std::unexpected(local(std::move(s.error())));
  }
  guard.disarm();
  VELQOR_LOG(obs::Level::Info, kLogTarget,
             fmt::format("FLAT_FILE_END id={} chunks={} bytes={} -> {}", id, chunks, bytes,
                         req.destination.native()));
  co_return req.destination;
}

}  // namespace

std::int64_t next_request_id() {
  return static_cast<std::int64_t>(g_next_request_id.fetch_add(1, std::memory_order_relaxed));
}

asio::awaitable<Result<std::filesystem::path>> download(
    std::shared_ptr<const auth::Credentials> credentials, PullSettings settings,
    DownloadRequest request, DownloadHooks hooks) {
  if (Status s = validate_request(request.sec_type, request.req_type, request.date); !s) {
    co_return std::unexpected(std::move(s.error()));
  }
  if (Status s = create_parent_directories(request.destination); !s) {
    co_return std::unexpected(std::move(s.error()));
  }
  const std::uint32_t max = std::max<std::uint32_t>(settings.max_attempts, 1);
  const dravoq::RetryPolicy ladder{settings.initial_backoff, settings.max_backoff, {}, max,
                                   settings.jitter};
  const Pull pull{std::move(credentials), std::move(settings), std::move(request)};
  AttemptTally tally(pull.request.progress.get());
  for (std::uint32_t n = 1;; ++n) {
    auto done = co_await attempt(pull, tally);
    if (done) co_return done;
    if (n >= max || !is_transient(done.error())) co_return done;
    const nanoseconds delay = dravoq::retry_backoff_delay(ladder, n, hooks.draw);
    VELQOR_LOG(obs::Level::Warn, kLogTarget, "flatfile_request: transient failure, will retry",
               {"attempt", n}, {"max_attempts", max}, {"backoff_ms", whole_ms(delay)},
               {"error", done.error().display()});
    if (hooks.sleep) {
      co_await hooks.sleep(delay);
    } else {
      co_await timer_sleep(delay);
    }
  }
}

}  // namespace velqor::flatfiles
