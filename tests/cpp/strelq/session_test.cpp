// A live session against the fake feed: request ids, rejections, drops and the replay with new
// ids, silence, unknown-frame floods, a stall inside a frame, a refusal on re-login, pings, STOP,
// and a forked child that must leave the parent's session alone.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/strelq/io_loop.hpp"
#include "core/strelq/session.hpp"
#include "core/util/fault_points.hpp"
#include "tests/cpp/strelq/feed_bytes.hpp"
#include "tests/cpp/strelq/feed_fixture.hpp"
#include "tests/cpp/support/eventually.hpp"
#include "tests/cpp/support/late_fork_handlers.hpp"
#include "tests/cpp/support/log_capture.hpp"

namespace {
std::atomic<int> g_flooded_fd{-1};
// The reads of the flooded socket that came here and brought bytes: the flood as the test makes it.
std::atomic<int> g_flooded_reads{0};

// The deadline of a stopping session's grace as the library computed it, and the waits on the
// watched socket from then on, as the library asked for them. Their timeouts, against that
// deadline, say whether the waits kept to it, which no busy machine moves.
struct SocketWait {
  // A time the library's clock had already reached when it asked for the wait: when it computed
  // the deadline, or when its thread's previous wait returned (it reads its clock after both).
  std::chrono::steady_clock::time_point known;
  std::chrono::milliseconds longest;
};
std::atomic<int> g_watched_fd{-1};
std::mutex g_waits_mutex;
std::vector<SocketWait> g_waits;  // guarded by g_waits_mutex
std::atomic<bool> g_grace_watched{false};
std::atomic<bool> g_grace_seen{false};
std::atomic<std::chrono::steady_clock::rep> g_grace_deadline{0};
// On the thread that computed the deadline of the grace, that deadline; on every thread, when its
// last poll returned.
thread_local std::optional<std::chrono::steady_clock::time_point> t_grace_deadline;
thread_local std::chrono::steady_clock::time_point t_last_poll_return{};

int next_poll(pollfd* fds, nfds_t n, int timeout) {
  using Poll = int (*)(pollfd*, nfds_t, int);
  static const auto next = reinterpret_cast<Poll>(::dlsym(RTLD_NEXT, "poll"));
  return next(fds, n, timeout);
}
}  // namespace

// velqor::strelq::detail::deadline_after as the library has it, and the wrap that the stream's
// calls of it come to: this program is linked with --wrap for it (tests/cpp/CMakeLists.txt).
std::chrono::steady_clock::time_point real_deadline_after(std::chrono::nanoseconds d) __asm__(
    "__real__ZN6velqor6strelq6detail14deadline_after"
    "ENSt6chrono8durationIlSt5ratioILl1ELl1000000000EEEE");
std::chrono::steady_clock::time_point wrapped_deadline_after(std::chrono::nanoseconds d) __asm__(
    "__wrap__ZN6velqor6strelq6detail14deadline_after"
    "ENSt6chrono8durationIlSt5ratioILl1ELl1000000000EEEE");

// While a test watches the stop (StopWaits), the first deadline of the grace's length is the
// stop's: its thread keeps it for the poll below.
std::chrono::steady_clock::time_point wrapped_deadline_after(std::chrono::nanoseconds d) {
  const auto deadline = real_deadline_after(d);
  if (d == velqor::strelq::detail::kStopWriteGrace && g_grace_watched.load() &&
      !g_grace_seen.exchange(true)) {
    t_grace_deadline = deadline;
    g_grace_deadline.store(deadline.time_since_epoch().count());
  }
  return deadline;
}

// Every wait on the watched socket (StopWaits) that its thread asks for once it has computed the
// stop's deadline is noted on its way to the system's poll.
extern "C" int poll(pollfd* fds, nfds_t n, int timeout) {
  const int watched = g_watched_fd.load();
  if (watched >= 0 && timeout >= 0 && t_grace_deadline) {
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].fd != watched) continue;
      const auto known =
          std::max(*t_grace_deadline - velqor::strelq::detail::kStopWriteGrace, t_last_poll_return);
      const std::lock_guard lock(g_waits_mutex);
      g_waits.push_back({known, std::chrono::milliseconds(timeout)});
      break;
    }
  }
  const int ready = next_poll(fds, n, timeout);
  t_last_poll_return = std::chrono::steady_clock::now();
  return ready;
}

// Over loopback, a server that sends without pause still leaves the client's socket empty now and
// then (for well under a millisecond, mostly, while its next bytes wait on a window update), where
// the reader of a fast link finds more. On the socket a test names (FloodedSocket), a read that
// waits for nothing (the stop's last reads) waits out such a moment instead, 20 ms at most: the
// flood is then one that the reader never catches up with.
extern "C" ssize_t recv(int fd, void* buf, size_t n, int flags) {
  using Recv = ssize_t (*)(int, void*, size_t, int);
  static const auto next = reinterpret_cast<Recv>(::dlsym(RTLD_NEXT, "recv"));
  ssize_t got = next(fd, buf, n, flags);
  if ((flags & MSG_DONTWAIT) == 0 || fd != g_flooded_fd.load()) return got;
  if (got < 0 && errno == EAGAIN) {
    const int nothing = errno;
    pollfd p{fd, POLLIN, 0};
    if (next_poll(&p, 1, 20) > 0) {
      got = next(fd, buf, n, flags);
    } else {
      errno = nothing;
    }
  }
  if (got > 0) g_flooded_reads.fetch_add(1);
  return got;
}

namespace velqor::strelq {
namespace {

// While it lives, a flooded socket's reads find the server's bytes as over a fast link.
class FloodedSocket {
 public:
  explicit FloodedSocket(int fd) {
    g_flooded_reads.store(0);
    g_flooded_fd.store(fd);
  }
  ~FloodedSocket() { g_flooded_fd.store(-1); }
  // How many of its reads brought bytes through the seam above: none, and the flood a test makes
  // is one the reader may catch up with, which proves nothing of the bound.
  int reads() const { return g_flooded_reads.load(); }
  FloodedSocket(const FloodedSocket&) = delete;
  FloodedSocket& operator=(const FloodedSocket&) = delete;
};

// From now on, the deadline the library computes for a stop's grace, and the waits on one socket
// that follow it, those of this seam's own reads left out.
class StopWaits {
 public:
  explicit StopWaits(int fd) {
    {
      const std::lock_guard lock(g_waits_mutex);
      g_waits.clear();
    }
    g_grace_seen.store(false);
    g_grace_deadline.store(0);
    g_watched_fd.store(fd);
    g_grace_watched.store(true);
  }
  ~StopWaits() {
    g_grace_watched.store(false);
    g_watched_fd.store(-1);
  }
  std::optional<std::chrono::steady_clock::time_point> deadline() const {
    if (!g_grace_seen.load()) return std::nullopt;
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(g_grace_deadline.load()));
  }
  std::vector<SocketWait> waits() const {
    const std::lock_guard lock(g_waits_mutex);
    return g_waits;
  }
  StopWaits(const StopWaits&) = delete;
  StopWaits& operator=(const StopWaits&) = delete;
};

using namespace test;
using nlohmann::json;
using namespace std::chrono_literals;

std::uint32_t request_id(const std::string& hex) {
  return std::stoul(hex.substr(0, 8), nullptr, 16);
}

std::shared_ptr<Session> start(Feed& feed, const std::function<void(config::Config&)>& tweak = {}) {
  config::Config c = feed_config(feed.hosts());
  if (tweak) tweak(c);
  auto s = Session::start(user(), c);
  if (!s) throw std::runtime_error(s.error().display());
  return *s;
}

const Subscription kAaplQuote =
    Subscription::per_contract(SubscriptionKind::Quote, stock_contract("AAPL"));
const Subscription kOptionTrades = Subscription::full(FullStreamKind::Trades, SecType::Option);

TEST(Session, SubscribesWithFreshIdsAndReportsRejections) {
  Feed feed;
  auto s = start(feed);
  Collected got(s);
  ASSERT_TRUE(got.until<events::LoginSuccess>());
  ASSERT_TRUE(s->subscribe(kAaplQuote));
  ASSERT_TRUE(s->subscribe(kOptionTrades));
  ASSERT_TRUE(s->unsubscribe(kOptionTrades));
  ASSERT_TRUE(feed.wait_frames(52, 1));
  const auto quotes = feed.received(21);
  ASSERT_EQ(quotes.size(), 1u);
  EXPECT_EQ(quotes[0],
            "00000001"
            "07044141504c00");
  EXPECT_EQ(feed.received(22), std::vector<std::string>{"0000000201"});
  EXPECT_EQ(feed.received(52), std::vector<std::string>{"0000000301"});
  EXPECT_EQ(s->active_full_subscriptions().size(), 0u);

  // The server refuses the next subscribe: it leaves the list, with a warning, and the answer
  // still reaches the consumer.
  testing::LogCapture logs;
  feed.cmd({{"cmd", "auto_reply"}, {"result", 2}});
  const Subscription msft =
      Subscription::per_contract(SubscriptionKind::Trade, stock_contract("MSFT"));
  ASSERT_TRUE(s->subscribe(msft));
  const auto answer = got.until<events::ReqResponse>();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->req_id, 4);
  EXPECT_EQ(answer->result, ReqResult::MaxStreamsReached);
  const auto active = s->active_subscriptions();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0], kAaplQuote);
  const auto warned = logs.with_message(
      "stream subscription rejected and dropped; it will not be replayed on reconnect");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].fields[1].second, "MaxStreamsReached");
}

TEST(Session, RefusalsComeBeforeTheStateCheck) {
  Feed feed;
  auto s = start(feed);
  s->shutdown();
  const auto index_quote =
      s->subscribe(Subscription::per_contract(SubscriptionKind::Quote, index_contract("SPX")));
  ASSERT_FALSE(index_quote);
  EXPECT_EQ(std::get<Error::Config>(index_quote.error().variant()).message,
            "unsupported per-contract subscription");
  EXPECT_EQ(
      s->subscribe(Subscription::full(FullStreamKind::Trades, SecType::Index)).error().display(),
      "stream error (Disconnected): client is shut down");
  EXPECT_EQ(s->unsubscribe(kAaplQuote).error().display(),
            "stream error (Disconnected): client is shut down");
  EXPECT_FALSE(s->is_streaming());
}

TEST(Session, DropReconnectsAndReplaysWithNewIds) {
  Feed feed;
  auto s = start(feed);
  Collected got(s);
  ASSERT_TRUE(got.until<events::LoginSuccess>());
  ASSERT_TRUE(s->subscribe(kAaplQuote));
  ASSERT_TRUE(s->subscribe(kAaplQuote));
  ASSERT_TRUE(s->subscribe(kOptionTrades));
  ASSERT_TRUE(feed.wait_frames(22, 1));
  feed.cmd({{"cmd", "drop"}});
  const auto dropped = got.until<events::Disconnected>();
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->reason, kUnspecified);
  const auto reconnecting = got.until<events::Reconnecting>();
  ASSERT_TRUE(reconnecting);
  EXPECT_EQ(reconnecting->attempt, 1u);
  ASSERT_TRUE(got.until<events::Reconnected>());
  ASSERT_TRUE(feed.wait_logins(2));
  // One subscribe frame per held subscription, per-contract first, each with a new id.
  ASSERT_TRUE(feed.wait_frames(22, 2));
  const auto quotes = feed.received(21);
  ASSERT_EQ(quotes.size(), 3u);
  EXPECT_EQ(request_id(quotes[2]), 4u);
  EXPECT_EQ(request_id(feed.received(22)[1]), 5u);
  const auto names = got.names();
  const std::vector<std::string> tail(names.end() - 2, names.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"LoginSuccess", "Reconnected"}));
  EXPECT_TRUE(s->is_streaming());
  EXPECT_TRUE(s->is_authenticated());
  // Ticks of the new connection arrive as usual.
  feed.cmd({{"cmd", "ticks"},
            {"contracts", {{{"id", 1}, {"symbol", "AAPL"}, {"sec_type", 0}}}},
            {"rows",
             {{{"code", 22}, {"id", 1}, {"fields", {1, 2, 3, 4, 15025, 6, 8, 20240102}}},
              {{"code", 22},
               {"id", 1},
               {"fields", {2, 3, 3, 4, 15030, 6, 8, 20240102}},
               {"trim", true}}}}});
  ASSERT_TRUE(got.until<events::Trade>());
  const auto second = got.until<events::Trade>();
  ASSERT_TRUE(second);
  EXPECT_DOUBLE_EQ(second->price, 150.30);
  EXPECT_EQ(second->contract->symbol_text(), "AAPL");
}

// A reconnected session replays its subscriptions in paced bursts on a connection the server
// has already logged in: a stop at any point of that replay drops the rest of it and ends the
// server's session with STOP, as a stop after the replay does, whichever way the session stops.
TEST(Session, AStopDuringAReconnectsReplayDropsTheRestAndSaysStop) {
  constexpr int kHeld = 100;  // replayed 5 at a time with 100 ms between bursts: about 2 s
  struct Case {
    const char* name;
    int replayed_before_stop;
    std::function<void(std::shared_ptr<Session>&)> stop;
  };
  const Case cases[] = {
      {"shutdown, early in the replay", 1, [](auto& s) { s->shutdown(); }},
      {"shutdown, mid-replay", 30, [](auto& s) { s->shutdown(); }},
      {"release of the handle", 10, [](auto& s) { s.reset(); }},
      {"the exit's stop", 10, [](auto&) { EXPECT_TRUE(shutdown_all_sessions(5000ms)); }},
      {"shutdown after the replay", kHeld, [](auto& s) { s->shutdown(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Feed feed(1);
    auto s = start(feed, [](config::Config& cfg) {
      cfg.reconnect.replay_pace_ms = 100;
      cfg.reconnect.replay_burst_size = 5;
    });
    for (int i = 0; i < kHeld; ++i) {
      ASSERT_TRUE(s->subscribe(Subscription::per_contract(
          SubscriptionKind::Quote, stock_contract("S" + std::to_string(i)))));
    }
    ASSERT_TRUE(feed.wait_frames(21, kHeld));
    feed.cmd({{"cmd", "drop"}});
    ASSERT_TRUE(feed.wait_logins(2));
    // What the second connection has received, by code.
    auto on_second = [&](int code) {
      int n = 0;
      const json received = feed.cmd({{"cmd", "received"}});
      for (const auto& f : received["frames"]) {
        n += f["conn"].get<int>() > 0 && f["code"].get<int>() == code;
      }
      return n;
    };
    ASSERT_TRUE(feed.wait_frames(21, kHeld + c.replayed_before_stop));
    if (c.replayed_before_stop == kHeld) {
      // The last burst's pause is still part of the replay: the session is back once it says so.
      Collected got(s);
      ASSERT_TRUE(got.until<events::Reconnected>());
    }
    c.stop(s);
    EXPECT_TRUE(feed.wait_frames(32, 1, 5)) << "no STOP";
    EXPECT_EQ(on_second(32), 1);
    if (c.replayed_before_stop < kHeld) {
      EXPECT_LT(on_second(21), kHeld) << "the replay went on";
    }
    s.reset();
    EXPECT_TRUE(feed.cmd({{"cmd", "wait_closed"}, {"timeout", 5}})["ok"]);
  }
}

// Holds the first thread that logs `at` until a stop began (Session::shutdown logs "shutting
// down STRELQ client" once its flags are set) or `longest` has passed, so that a stop made
// meanwhile lands right after that event. Every event goes on to `next`, when given.
class HoldAt final : public obs::Sink {
 public:
  HoldAt(std::string at, std::chrono::milliseconds longest, std::shared_ptr<obs::Sink> next = {})
      : at_(std::move(at)), longest_(longest), next_(std::move(next)) {}
  bool enabled(obs::Level, std::string_view) const override { return true; }
  void write(const obs::Event& e) override {
    if (next_) next_->write(e);
    std::unique_lock lock(mutex_);
    if (e.message == "shutting down STRELQ client") {
      stopped_ = true;
      cv_.notify_all();
    } else if (e.message == at_ && !reached_) {
      reached_ = true;
      cv_.notify_all();
      cv_.wait_for(lock, longest_, [&] { return stopped_; });
    }
  }
  bool wait_reached(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return reached_; });
  }

 private:
  const std::string at_;
  const std::chrono::milliseconds longest_;
  const std::shared_ptr<obs::Sink> next_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool reached_ = false;
  bool stopped_ = false;
};

// While the sink is installed, events go to it instead of the one before.
class Installed {
 public:
  explicit Installed(std::shared_ptr<obs::Sink> sink) : previous_(obs::set_sink(std::move(sink))) {}
  ~Installed() { obs::set_sink(previous_); }

 private:
  std::shared_ptr<obs::Sink> previous_;
};

// The reconnect's stopper cuts only its TCP and TLS connect: a stop that lands after the
// connect has returned and before the credentials are written (held there by a log sink that
// waits in the "reconnected" event) ends the attempt with nothing written, whichever way the
// session stops; the server sees a connection that never logs in.
TEST(Session, AStopBeforeTheReconnectsCredentialsSendsNone) {
  struct Case {
    const char* name;
    std::function<void(std::shared_ptr<Session>&)> stop;
  };
  const Case cases[] = {
      {"shutdown", [](auto& s) { s->shutdown(); }},
      {"release of the handle", [](auto& s) { s.reset(); }},
      {"the exit's stop", [](auto&) { EXPECT_TRUE(shutdown_all_sessions(5000ms)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Feed feed(1);
    auto s = start(feed);
    ASSERT_TRUE(feed.wait_logins(1));
    // The release case has no event that says its stop began: the hold then ends after 300 ms.
    auto hold = std::make_shared<HoldAt>("reconnected to STRELQ server", 300ms);
    const Installed installed(hold);
    feed.cmd({{"cmd", "drop"}});
    ASSERT_TRUE(hold->wait_reached(10000ms));
    c.stop(s);
    s.reset();  // joins the I/O thread: whatever it wrote has been written
    EXPECT_EQ(feed.cmd({{"cmd", "stats"}})["accepted"], 2) << "the reconnect did not connect";
    EXPECT_FALSE(feed.wait_frames(0, 2, 1)) << "the credentials left after the stop";
    EXPECT_FALSE(feed.wait_logins(2, 0));
  }
}

// Every event but the one line per subscription that subscribing and a replay log (the replay's
// are counted), so that a test may hold a hundred thousand subscriptions and still look.
class FewLines final : public obs::Sink {
 public:
  bool enabled(obs::Level, std::string_view) const override { return true; }
  void write(const obs::Event& e) override {
    if (e.message == "re-subscribed on auto-reconnect") {
      replayed_.fetch_add(1);
      return;
    }
    if (e.message == "sent subscription") return;
    std::lock_guard lock(mutex_);
    events_.push_back(e);
  }
  std::vector<obs::Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::string text() const {
    std::string out;
    for (const obs::Event& e : events()) {
      out += e.message;
      for (const auto& [k, v] : e.fields) out += " " + k + "=" + v;
      out += "\n";
    }
    return out;
  }
  int replayed() const { return replayed_.load(); }

 private:
  mutable std::mutex mutex_;
  std::vector<obs::Event> events_;
  std::atomic<int> replayed_{0};
};

// This process's one socket to `port` (a session's connection to the fake), or -1.
int socket_to(std::uint16_t port) {
  int found = -1;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
        peer.sin_family != AF_INET || ntohs(peer.sin_port) != port) {
      continue;
    }
    if (found >= 0) return -1;
    found = fd;
  }
  return found;
}

// Pins a socket's send buffer at its least: the kernel never grows it again.
bool pin_send_buffer(int fd) {
  const int least = 4096;
  return fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &least, sizeof least) == 0;
}

// Whether the session's socket to `port` has no room for more bytes. Once it has none, its send
// buffer is pinned, so that the kernel never grows it again (as it may while the peer reads
// nothing): its writer then waits for good.
bool backed_up_for_good(std::uint16_t port) {
  const int fd = socket_to(port);
  pollfd p{fd, POLLOUT, 0};
  if (fd < 0 || ::poll(&p, 1, 0) != 0) return false;
  return pin_send_buffer(fd);
}

Subscription option_quote(int i) {
  return Subscription::per_contract(
      SubscriptionKind::Quote, option_contract(fmt::format("S{:015}", i), 20250117, true, 450000));
}

// Subscriptions until the command queue stays full (the I/O thread waits in a write), within
// 20 s; whether it did.
bool fill_command_queue(Session& s) {
  int full = 0;
  const auto until = std::chrono::steady_clock::now() + 20s;
  for (int i = 0; full < 3 && std::chrono::steady_clock::now() < until; ++i) {
    if (s.subscribe(option_quote(i))) {
      full = 0;
    } else {
      ++full;
      std::this_thread::sleep_for(100ms);
    }
  }
  return full == 3;
}

// The last write before a stop waits for room the peer never gives, the writes of a live session
// or those of a reconnect's replay: once the stop's grace has run out, or the peer reset the
// connection within it, the STOP is not written, and the one line that says so names that cause,
// never what the TLS library says of a write that skips the rest of a record it began.
TEST(Session, TheStopAfterACutWriteNamesTheCause) {
  struct Case {
    const char* name;
    bool replay;  // the writes that back up: the live session's queued frames, or a replay
    bool reset;   // the peer resets the connection right after the stop
    std::vector<std::string> causes;
  };
  const std::vector<std::string> given_up = {
      "IO error: write given up: the session is stopping and the peer takes nothing"};
  const std::vector<std::string> reset = {"IO error: Connection reset by peer (os error 104)",
                                          "IO error: Broken pipe (os error 32)"};
  const Case cases[] = {
      {"queued frames, the peer takes nothing", false, false, given_up},
      {"queued frames, the peer resets within the grace", false, true, reset},
      {"a replay, the peer takes nothing", true, false, given_up},
      {"a replay, the peer resets within the grace", true, true, reset},
  };
  // More than the sockets of a connection take when the peer reads nothing (some 3 MB, 87,000
  // of these frames, here).
  constexpr int kHeld = 120'000;
  // A reset that the fake made later than this after the stop (a busy machine holds it up), or
  // that found the connection gone, may have come after the grace ran out: the give-up is then as
  // real a cause as the reset.
  constexpr auto kSurelyInTheGrace = detail::kStopWriteGrace - 50ms;
  int late_resets = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Feed feed(1, "server", "server", {"--rcvbuf", "4096"});
    auto s = start(feed, [](config::Config& cfg) { cfg.streaming.timeout_ms = 10000; });
    ASSERT_TRUE(feed.wait_logins(1));
    auto lines = std::make_shared<FewLines>();
    const Installed installed(lines);
    if (c.replay) {
      for (int i = 0; i < kHeld;) {
        if (s->subscribe(option_quote(i))) {
          ++i;
        } else {
          std::this_thread::sleep_for(2ms);  // the command queue is full
        }
      }
      ASSERT_TRUE(feed.wait_frames(21, kHeld, 60));
      // The server logs the session in again and reads nothing more: the replay backs up.
      feed.cmd({{"cmd", "login"}, {"modes", {{{"mode", "ok"}, {"reading", false}}}}});
      feed.cmd({{"cmd", "drop"}});
      ASSERT_TRUE(feed.wait_logins(2));
      ASSERT_TRUE(testing::eventually([&] { return backed_up_for_good(feed.ports()[0]); }))
          << "the replay never backed up";
      // Then until the replay counts no further: it waits in a flush that cannot end (a stop
      // while it still adds frames would find a few bytes to write, which a full socket may
      // still take in).
      int seen = -1;
      const auto until = std::chrono::steady_clock::now() + 30s;
      while (lines->replayed() != seen && std::chrono::steady_clock::now() < until) {
        seen = lines->replayed();
        std::this_thread::sleep_for(500ms);
      }
      ASSERT_LT(seen, kHeld) << "the replay never backed up";
    } else {
      ASSERT_TRUE(feed.cmd({{"cmd", "stop_reading"}})["ok"]);
      ASSERT_TRUE(fill_command_queue(*s)) << "the writes never backed up";
      ASSERT_TRUE(testing::eventually([&] { return backed_up_for_good(feed.ports()[0]); }))
          << "the writes never backed up";
    }
    const auto stopped_at = std::chrono::steady_clock::now();
    s->shutdown();
    std::vector<std::string> causes = c.causes;
    if (c.reset) {
      const json done = feed.cmd({{"cmd", "reset"}});
      if (!done.contains("ok") ||
          std::chrono::steady_clock::now() - stopped_at >= kSurelyInTheGrace) {
        ++late_resets;
        causes.insert(causes.end(), given_up.begin(), given_up.end());
      }
    }
    s.reset();
    const std::string text = lines->text();
    EXPECT_FALSE(feed.wait_frames(32, 1, 0)) << "a STOP got through";
    EXPECT_EQ(text.find("bad length"), std::string::npos) << text;
    std::vector<obs::Event> failed;
    for (const obs::Event& e : lines->events()) {
      if (e.message.starts_with("failed to send STOP frame")) failed.push_back(e);
    }
    EXPECT_EQ(failed.size(), 1u) << text;
    if (failed.size() != 1 || failed[0].fields.size() != 1) continue;
    const std::string& cause = failed[0].fields[0].second;
    EXPECT_NE(std::find(causes.begin(), causes.end(), cause), causes.end()) << text;
    // A peer that stopped reading is no news; a reset is.
    EXPECT_EQ(failed[0].level, cause == given_up[0] ? obs::Level::Debug : obs::Level::Warn);
  }
  RecordProperty("late_resets", late_resets);
}

// The fake as the stop's tests start it: a small window, so that what the server has not read
// soon waits in the client's socket (where a reset drops it), and no heartbeat of its own; its
// logins send a PING every 20 ms instead.
const std::vector<std::string> kSmallWindow = {"--rcvbuf", "4096", "--heartbeat-ms", "0"};
const json kPinging = {{"mode", "ok"}, {"ping_ms", 20}};
// Subscriptions whose frames are more than that window takes, and fewer than the client's socket
// holds beside it.
constexpr int kPastTheWindow = 240;

// The frames a connection of the fake received after its credentials (connections count from
// 0), by code, the PINGs left out (the client's first comes 2 s after the start, on a busy
// machine within a case).
std::vector<int> codes_received(Feed& feed, int conn) {
  std::vector<int> codes;
  const json received = feed.cmd({{"cmd", "received"}});
  for (const auto& f : received["frames"]) {
    const int code = f["code"].get<int>();
    if (f["conn"].get<int>() == conn && code != 0 && code != 10) codes.push_back(code);
  }
  return codes;
}

// The frames queued before a stop, then STOP.
std::vector<int> queued_then_stop(int queued) {
  std::vector<int> codes(static_cast<std::size_t>(queued), 21);
  codes.push_back(32);
  return codes;
}

// A STOP the socket took is not yet read: a close with bytes of the server's unread resets the
// connection, which drops what still waits in the client's socket. The server here reads nothing
// from the moment the last frames are queued (in a reconnect's replay, from the re-login on), so
// that they wait past its window; its PINGs lie unread while the I/O thread, once it sees the
// stop, is held up before its last writes as on a busy machine. The server reads again as soon as
// the client's socket has left ESTABLISHED: it gets every frame and then the STOP, whichever way
// the session stops, and finds that socket half-closed, not gone. A server that reads throughout
// ends the connection itself, long before the grace.
TEST(Session, TheStopReachesAServerThatReadsAgainWithinTheGrace) {
  constexpr int kHeld = 1000;  // replayed 50 at a time with 100 ms between bursts
  struct Case {
    const char* name;
    bool replay;      // the stop comes in a reconnect's replay, not a live session
    bool throughout;  // the server reads throughout
    std::function<void(std::shared_ptr<Session>&)> stop;
  };
  auto shutdown = [](auto& s) { s->shutdown(); };
  const Case cases[] = {
      {"shutdown", false, false, shutdown},
      {"release of the handle", false, false, [](auto& s) { s.reset(); }},
      {"the exit's stop", false, false, [](auto&) { EXPECT_TRUE(shutdown_all_sessions(5000ms)); }},
      {"shutdown in a reconnect's replay", true, false, shutdown},
      {"shutdown, the server reads throughout", false, true, shutdown},
  };
  // The replay's server reads nothing after the re-login's credentials.
  json deaf = kPinging;
  deaf["reading"] = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Feed feed(1, "server", "server", kSmallWindow);
    feed.cmd({{"cmd", "login"}, {"modes", c.replay ? json{kPinging, deaf} : json{kPinging}}});
    auto s = start(feed, [](config::Config& cfg) {
      cfg.reconnect.replay_pace_ms = 100;
      cfg.reconnect.replay_burst_size = 50;
    });
    ASSERT_TRUE(feed.wait_logins(1));
    auto lines = std::make_shared<FewLines>();
    const Installed installed(lines);
    int queued = 0;
    if (c.replay) {
      for (int i = 0; i < kHeld; ++i) ASSERT_TRUE(s->subscribe(option_quote(i)));
      ASSERT_TRUE(feed.wait_frames(21, kHeld));
      feed.cmd({{"cmd", "drop"}});
      ASSERT_TRUE(feed.wait_logins(2));
      ASSERT_TRUE(testing::eventually([&] { return lines->replayed() >= kPastTheWindow; }))
          << "the replay never got past the server's window";
    } else {
      if (!c.throughout) {
        ASSERT_TRUE(feed.cmd({{"cmd", "stop_reading"}})["ok"]);
      }
      for (; queued < kPastTheWindow; ++queued) ASSERT_TRUE(s->subscribe(option_quote(queued)));
    }
    json ended;
    std::thread reader;
    if (!c.throughout) {
      fault_points::arm(fault_points::Point::StopWriteDelay);
      reader = std::thread([&] {
        ended = feed.cmd({{"cmd", "read_when_ended"}, {"timeout", 10}});
      });
    }
    c.stop(s);
    s.reset();  // joins the I/O thread: the connection has closed
    if (reader.joinable()) reader.join();
    const std::string text = lines->text();
    // Every frame written before the stop, then STOP: those queued, or those the replay wrote.
    const int before = c.replay ? lines->replayed() : queued;
    EXPECT_EQ(codes_received(feed, c.replay ? 1 : 0), queued_then_stop(before)) << text;
    EXPECT_EQ(text.find("closing STRELQ connection before the server ended it"), std::string::npos)
        << text;
    if (!c.throughout) {
      EXPECT_TRUE(ended["state"] == "FIN_WAIT1" || ended["state"] == "FIN_WAIT2")
          << "the client's socket when the server read again: " << ended.dump();
    }
  }
}

// Whatever the server does, the connection ends within the stop's grace and one read slice of
// the stop, the grace counted from the first write wait that saw the stop: the server never reads
// again, or floods without pause while it reads nothing (every read of the end brings bytes), or
// opens its window only a while after the stop and then takes the rest but never ends the
// connection (the end then gets what is left of the grace, not a grace of its own).
//
// A busy machine holds up every wake of the I/O thread and of the test's, so the time the stop
// took can say only that it waited no second grace (under a sanitizer, only that it did not wait
// on the server). That its waits kept to one deadline, the grace counted from its first wait, is
// read from the deadline the library computed and the waits themselves: no wait after it asks
// for longer than is left of that deadline at a time the library's clock had already reached,
// which no machine's speed moves.
TEST(Session, TheStopEndsWithinTheGraceWhateverTheServerDoes) {
  constexpr auto kSlice = 25ms;  // the default read slice
  // A sanitizer's build runs its threads again much later once a wait ends: four copies of every
  // session test side by side on two busy cores ended up to 529 ms after the stop.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr auto kEndsWithin = detail::kStopWriteGrace + kSlice + 400ms;
#else
  constexpr auto kEndsWithin = 2 * detail::kStopWriteGrace;
#endif
  constexpr auto kWindowOpens = 100ms;
  enum class Server : std::uint8_t { NeverReads, Floods, OpensItsWindowLate };
  struct Case {
    const char* name;
    Server server;
  };
  const Case cases[] = {
      {"the server never reads again", Server::NeverReads},
      {"the server floods without pause", Server::Floods},
      {"the server's window opens 100 ms after the stop", Server::OpensItsWindowLate},
  };
  // Each case gives its own verdict: one that fails leaves the others to run.
  auto run = [&](const Case& c) {
    Feed feed(1, "server", "server", kSmallWindow);
    feed.cmd({{"cmd", "login"}, {"modes", {kPinging}}});
    auto s = start(feed);
    ASSERT_TRUE(feed.wait_logins(1));
    auto lines = std::make_shared<FewLines>();
    const Installed installed(lines);
    ASSERT_TRUE(feed.cmd({{"cmd", c.server == Server::Floods ? "flood" : "stop_reading"}})["ok"]);
    const int fd = socket_to(feed.ports()[0]);
    ASSERT_GE(fd, 0);
    int queued = kPastTheWindow;
    if (c.server == Server::OpensItsWindowLate) {
      // More than both sockets take once the client's is pinned small: the writes wait.
      queued = 4 * kPastTheWindow;
      ASSERT_TRUE(pin_send_buffer(fd));
    }
    for (int i = 0; i < queued; ++i) ASSERT_TRUE(s->subscribe(option_quote(i)));
    if (c.server == Server::OpensItsWindowLate) {
      ASSERT_TRUE(testing::eventually([&] { return backed_up_for_good(feed.ports()[0]); }))
          << "the writes never backed up";
    }
    std::optional<FloodedSocket> flooded;
    if (c.server == Server::Floods) flooded.emplace(fd);
    std::optional<StopWaits> watched(std::in_place, fd);
    const auto stopped_at = std::chrono::steady_clock::now();
    std::thread reader;
    if (c.server == Server::OpensItsWindowLate) {
      reader = std::thread([&] {
        std::this_thread::sleep_until(stopped_at + kWindowOpens);
        feed.cmd({{"cmd", "read_again"}, {"until", 32}});
      });
    }
    s->shutdown();
    s.reset();  // joins the I/O thread: the connection has closed
    const auto took = std::chrono::steady_clock::now() - stopped_at;
    const std::vector<SocketWait> waits = watched->waits();
    const auto grace_deadline = watched->deadline();
    watched.reset();
    if (reader.joinable()) reader.join();
    const std::string text = lines->text();
    if (flooded) {
      // The flood this case is about reached the end's reads through the seam above; without it
      // the reader finds the socket empty now and then and waits, as for a silent server.
      EXPECT_GT(flooded->reads(), 0) << "the end's reads never met the flood through the seam";
    }
    const std::vector<int> codes = codes_received(feed, 0);
    if (c.server == Server::OpensItsWindowLate) {
      EXPECT_EQ(codes, queued_then_stop(queued)) << text;
    } else {
      EXPECT_EQ(std::count(codes.begin(), codes.end(), 32), 0) << "the server read the STOP";
    }
    std::vector<obs::Event> cut;
    for (const obs::Event& e : lines->events()) {
      if (e.message == "closing STRELQ connection before the server ended it") cut.push_back(e);
    }
    EXPECT_EQ(cut.size(), 1u) << text;
    if (cut.size() == 1) {
      EXPECT_EQ(cut[0].level, obs::Level::Debug);
      EXPECT_EQ(cut[0].fields,
                (obs::Fields{{"error",
                              "IO error: the stop's grace ended before the server closed the "
                              "connection"}}));
    }
    // The stop's deadline came through the seam: the grace, counted once, from the first time
    // the stop's writes or its end asked for it.
    ASSERT_TRUE(grace_deadline) << "no deadline of the stop's grace came through the seam";
    // A flood keeps the end reading (no wait at all, mostly); the others' ends wait for the
    // server's close until the deadline, which the seam must have seen.
    if (c.server != Server::Floods) {
      ASSERT_FALSE(waits.empty()) << "no wait of the stop came through the seam";
    }
    for (const SocketWait& w : waits) {
      EXPECT_LE(w.longest, std::chrono::ceil<std::chrono::milliseconds>(*grace_deadline - w.known))
          << "a wait of the stop ran past the deadline of its grace";
    }
    EXPECT_GE(took, detail::kStopWriteGrace);
    EXPECT_LT(took, kEndsWithin);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(c);
  }
}

// A streaming timeout shorter than the stop's grace bounds the writes of a live session, not
// those of a stopping one: the last writes, which the peer no longer takes, wait the whole grace,
// and their failure is the give-up at debug level, not a flush's own time running out.
TEST(Session, AStopsWritesWaitTheGraceUnderAShortStreamingTimeout) {
  for (const int timeout_ms : {100, 150}) {
    SCOPED_TRACE(timeout_ms);
    Feed feed(1, "server", "server", {"--rcvbuf", "4096", "--heartbeat-ms", "0"});
    // A PING every 20 ms keeps the short read deadline met while the test holds the writer.
    feed.cmd({{"cmd", "login"}, {"modes", {kPinging}}});
    auto s = start(feed, [&](config::Config& cfg) { cfg.streaming.timeout_ms = timeout_ms; });
    ASSERT_TRUE(feed.wait_logins(1));
    ASSERT_TRUE(pin_send_buffer(socket_to(feed.ports()[0])));
    auto lines = std::make_shared<FewLines>();
    // The I/O thread waits in the event of a frame of no known code until the stop begins, so
    // that the queue fills with more than the sockets take and it writes them only once stopped:
    // fewer than its write buffer holds, so that no flush of its own comes before the one after
    // the queue.
    auto hold = std::make_shared<HoldAt>("skipping unknown STRELQ message code", 10000ms, lines);
    {
      const Installed installed(hold);
      ASSERT_TRUE(feed.cmd({{"cmd", "stop_reading"}})["ok"]);
      feed.send({0, 200});
      ASSERT_TRUE(hold->wait_reached(10000ms));
      for (int i = 0; i < 1500; ++i) ASSERT_TRUE(s->subscribe(option_quote(i)));
      s->shutdown();
      s.reset();
    }
    const std::string text = lines->text();
    std::vector<obs::Event> failed;
    for (const obs::Event& e : lines->events()) {
      if (e.message.starts_with("failed to send STOP frame")) failed.push_back(e);
    }
    ASSERT_EQ(failed.size(), 1u) << text;
    EXPECT_EQ(failed[0].level, obs::Level::Debug) << text;
    EXPECT_EQ(failed[0].fields,
              (obs::Fields{{"error",
                            "IO error: write given up: the session is stopping and the "
                            "peer takes nothing"}}))
        << text;
  }
}

// Whether this process's thread of that name waits in a poll: for the feed's I/O thread with
// nothing to write, its read of the socket, which a command queued meanwhile does not end.
bool waits_in_poll(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (read_text(task.path() / "comm") != name + "\n") continue;
    std::istringstream call(read_text(task.path() / "syscall"));
    long number = -1;
    if (!(call >> number)) return false;  // "running"
#ifdef SYS_poll
    if (number == SYS_poll) return true;
#endif
    return number == SYS_ppoll;
  }
  return false;
}

// The lines at warning level or above.
std::string warnings_in(const FewLines& lines) {
  std::string out;
  for (const obs::Event& e : lines.events()) {
    if (e.level >= obs::Level::Warn) out += e.message + "\n";
  }
  return out;
}

// A stop that comes while the I/O thread is held past the read deadline (a busy machine, a slow
// log sink) ends the session as every stop does: the server gets the frames queued before it,
// then STOP, and nothing says the connection went quiet. The thread waits in the debug line of a
// frame of no known code while the server sends a PING every 20 ms; shutdown() ends the hold
// once the deadline has passed, a release says nothing when its stop begins and is held longer.
TEST(Session, AStopWinsOverTheReadDeadlineItCameBefore) {
  constexpr int kQueued = 20;
  struct Case {
    const char* name;
    int timeout_ms;
    bool release;  // the handle's release, not shutdown()
  };
  const Case cases[] = {
      {"shutdown, 100 ms timeout", 100, false},
      {"shutdown, 150 ms timeout", 150, false},
      {"release, 100 ms timeout", 100, true},
      {"release, 150 ms timeout", 150, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Feed feed(1, "server", "server", {"--heartbeat-ms", "0"});
    feed.cmd({{"cmd", "login"}, {"modes", {kPinging}}});
    const auto timeout = std::chrono::milliseconds(c.timeout_ms);
    auto s = start(feed, [&](config::Config& cfg) { cfg.streaming.timeout_ms = c.timeout_ms; });
    ASSERT_TRUE(feed.wait_logins(1));
    auto lines = std::make_shared<FewLines>();
    auto hold = std::make_shared<HoldAt>("skipping unknown STRELQ message code",
                                         c.release ? 1000ms : 10000ms, lines);
    {
      const Installed installed(hold);
      feed.send({0, 200});
      ASSERT_TRUE(hold->wait_reached(10000ms));
      const auto held_from = std::chrono::steady_clock::now();
      for (int i = 0; i < kQueued; ++i) ASSERT_TRUE(s->subscribe(option_quote(i)));
      if (!c.release) {
        std::this_thread::sleep_until(held_from + timeout + 50ms);
        s->shutdown();
      }
      s.reset();
    }
    EXPECT_TRUE(feed.cmd({{"cmd", "wait_closed"}, {"timeout", 5}})["ok"]);
    EXPECT_EQ(codes_received(feed, 0), queued_then_stop(kQueued)) << lines->text();
    EXPECT_EQ(warnings_in(*lines), "") << lines->text();
  }
}

// A backlog in the command queue does not hold the STOP back: the I/O thread, held in the event
// of a frame of no known code, finds ten thousand subscriptions queued at the stop, some 340 KB,
// more than the fake reads within the stop's grace on a busy machine. The first of them go, in
// the order queued and no more than kStopBacklog of them, then STOP; the rest are dropped, and
// the server reads only whole frames.
TEST(Session, AStopGoesAheadOfABacklogInTheQueue) {
  constexpr int kQueued = 10'000;
  Feed feed(1, "server", "server", {"--heartbeat-ms", "0"});
  auto s = start(feed);
  ASSERT_TRUE(feed.wait_logins(1));
  auto lines = std::make_shared<FewLines>();
  auto hold = std::make_shared<HoldAt>("skipping unknown STRELQ message code", 10000ms, lines);
  {
    const Installed installed(hold);
    feed.send({0, 200});
    ASSERT_TRUE(hold->wait_reached(10000ms));
    for (int i = 0; i < kQueued; ++i) ASSERT_TRUE(s->subscribe(option_quote(i)));
    s->shutdown();
    s.reset();
  }
  ASSERT_TRUE(feed.wait_frames(32, 1, 5)) << "the STOP never came; " << lines->text();
  const json received = feed.cmd({{"cmd", "received"}});
  std::vector<int> codes;
  std::vector<std::uint32_t> ids;
  std::size_t bytes = 0;
  for (const auto& f : received["frames"]) {
    const int code = f["code"].get<int>();
    if (f["conn"].get<int>() != 0 || code == 0) continue;
    codes.push_back(code);
    if (code != 21) continue;
    const std::string hex = f["hex"].get<std::string>();
    ids.push_back(request_id(hex));
    bytes += 2 + hex.size() / 2;
  }
  ASSERT_FALSE(ids.empty()) << "none of the frames queued before the stop went";
  EXPECT_EQ(codes, queued_then_stop(static_cast<int>(ids.size())));
  EXPECT_LE(bytes, detail::kStopBacklog) << ids.size() << " frames went ahead of the STOP";
  for (std::size_t i = 1; i < ids.size(); ++i) {
    ASSERT_EQ(ids[i], ids[0] + i) << "not the first frames queued, in order";
  }
}

// A server that reads nothing more: the backlog waits with the I/O thread (kHeldBack) and in the
// command queue, which fills, and the session's socket holds no more unsent bytes than
// kUnsentLimit and the one segment the kernel fills past it (64 KiB at most over loopback). Left
// alone, the kernel grows the socket's buffer to megabytes, every byte of them ahead of a later
// STOP.
TEST(Session, ABacklogWaitsInTheQueueNotInTheSocket) {
  constexpr std::size_t kSegment = 64 * 1024;
  Feed feed(1, "server", "server", kSmallWindow);
  auto s = start(feed, [](config::Config& cfg) { cfg.streaming.timeout_ms = 10000; });
  ASSERT_TRUE(feed.wait_logins(1));
  ASSERT_TRUE(feed.cmd({{"cmd", "stop_reading"}})["ok"]);
  ASSERT_TRUE(fill_command_queue(*s)) << "the writes never backed up";
  const int fd = socket_to(feed.ports()[0]);
  ASSERT_GE(fd, 0);
  int unsent = -1;
  ASSERT_EQ(::ioctl(fd, SIOCOUTQNSD, &unsent), 0);
  EXPECT_LE(static_cast<std::size_t>(unsent), detail::kUnsentLimit + kSegment);
}

// The server ends the connection right at the stop, before the I/O thread has taken it: the
// thread waits in a read slice, which a stop does not cut short, and the server's end comes
// first. That end is the stop's end, whatever its form: nothing warns, no Disconnected follows
// the stop, and a server that still reads gets the frames queued before the stop, then STOP.
// A FIN with no close_notify before it cuts the TLS session, so nothing can follow: the STOP's
// failure is no news either. The slice begins as the thread passes the debug line of a frame of
// no known code, and the frames are queued once it waits in it. A server's end later than the
// slice (a busy machine holds the test up) may find the stop taken already, which a client that
// knows nothing of an end at the stop passes too: such a try proves nothing, and the case is
// tried again, until its end came within the slice.
TEST(Session, TheServersEndAtTheStopIsTheStopsEnd) {
  constexpr int kQueued = 20;
  constexpr int kSliceMs = 500;
  constexpr int kTries = 5;
  enum class End { CloseNotify, FinAlone, Disconnected };
  struct Case {
    const char* name;
    End end;
    bool release;  // the handle's release, not shutdown()
  };
  const Case cases[] = {
      {"close_notify and FIN, shutdown", End::CloseNotify, false},
      {"close_notify and FIN, release", End::CloseNotify, true},
      {"FIN alone, shutdown", End::FinAlone, false},
      {"FIN alone, release", End::FinAlone, true},
      {"DISCONNECTED, shutdown", End::Disconnected, false},
      {"DISCONNECTED, release", End::Disconnected, true},
  };
  // One try of a case; `late` when its end came too late to tell, and nothing is checked then.
  auto attempt = [&](const Case& c, bool& late) {
    late = false;  // a try that fails before its end is a verdict too
    Feed feed(1, "server", "server", {"--heartbeat-ms", "0"});
    auto s = start(feed, [&](config::Config& cfg) {
      cfg.streaming.timeout_ms = 10000;
      cfg.streaming.io_read_slice_ms = kSliceMs;
    });
    // Only a stop with no other handle is a release.
    std::optional<Collected> got;
    if (!c.release) got.emplace(s);
    ASSERT_TRUE(feed.wait_logins(1));
    auto lines = std::make_shared<FewLines>();
    auto slice_begins =
        std::make_shared<HoldAt>("skipping unknown STRELQ message code", 0ms, lines);
    const Installed installed(slice_begins);
    const auto sent_at = std::chrono::steady_clock::now();
    feed.send({0, 200});
    ASSERT_TRUE(slice_begins->wait_reached(10000ms));
    ASSERT_TRUE(testing::eventually([] { return waits_in_poll("strelq-io"); }));
    for (int i = 0; i < kQueued; ++i) ASSERT_TRUE(s->subscribe(option_quote(i)));
    std::jthread releasing;
    if (c.release) {
      releasing = std::jthread([&] { s.reset(); });
    } else {
      s->shutdown();
    }
    // The ping thread ends as soon as the stop's flags are set.
    ASSERT_TRUE(testing::eventually(
        [&] { return lines->text().find("strelq-ping thread exiting") != std::string::npos; }));
    switch (c.end) {
      case End::CloseNotify:
      case End::FinAlone:
        EXPECT_EQ(feed.cmd({{"cmd", "end"}, {"close_notify", c.end == End::CloseNotify}}),
                  json({{"ok", true}}));
        break;
      case End::Disconnected:
        feed.send(frame(12, test::bytes({0x00, 0x0F})));  // ServerRestarting: not for good
        break;
    }
    late = std::chrono::steady_clock::now() - sent_at >= std::chrono::milliseconds(kSliceMs);
    if (late) return;
    if (got) {
      EXPECT_FALSE(got->until<events::Disconnected>(5s)) << lines->text();
      EXPECT_TRUE(got->ended());
      got.reset();
    }
    if (releasing.joinable()) releasing.join();
    s.reset();
    // The server has read all there was once it has closed.
    EXPECT_TRUE(feed.cmd({{"cmd", "wait_closed"}, {"timeout", 5}})["ok"]);
    EXPECT_EQ(warnings_in(*lines), "") << lines->text();
    if (c.end == End::FinAlone) {
      EXPECT_EQ(codes_received(feed, 0), std::vector<int>{}) << lines->text();
      std::vector<obs::Level> failed;
      for (const obs::Event& e : lines->events()) {
        if (e.message.starts_with("failed to send STOP frame")) failed.push_back(e.level);
      }
      EXPECT_EQ(failed, std::vector<obs::Level>{obs::Level::Debug}) << lines->text();
    } else {
      EXPECT_EQ(codes_received(feed, 0), queued_then_stop(kQueued)) << lines->text();
    }
  };
  int late_ends = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool late = true;
    for (int i = 0; i < kTries && late; ++i) {
      attempt(c, late);
      late_ends += late;
    }
    EXPECT_FALSE(late) << "in " << kTries << " tries the server's end never came within the slice";
  }
  RecordProperty("late_ends", late_ends);
}

TEST(Session, SilenceFloodsAndStallsEndTheConnection) {
  struct Case {
    const char* name;
    std::function<void(Feed&, const testing::LogCapture&)> act;
    DisconnectReason reason;
    const char* log;
  } cases[] = {
      {"silence", [](Feed&, const testing::LogCapture&) {}, kTimedOut,
       "STRELQ read timed out (no frames inside the read deadline)"},
      // Frames far closer together than a read slice, so that no slice comes back empty even
      // on a busy machine: what ends the connection is the flood, not a quiet slice. The flood
      // stops once it has ended the first connection, so that the next one never sees one too
      // (on a busy machine the sleeps stretch and the flood would outlast a second deadline).
      {"unknown frames only",
       [](Feed& f, const testing::LogCapture& logs) {
         constexpr const char* kFlooded =
             "STRELQ delivering only unknown frames past the read deadline; reconnecting";
         for (int i = 0; i < 200 && logs.with_message(kFlooded).empty(); ++i) {
           f.send(frame(99, test::bytes({1})));
           std::this_thread::sleep_for(20ms);
         }
       },
       kTimedOut, "STRELQ delivering only unknown frames past the read deadline; reconnecting"},
      {"stall inside a frame",
       [](Feed& f, const testing::LogCapture&) { f.send(test::bytes({0x05, 0x15, 0x01})); },
       kUnspecified, "STRELQ read error"},
  };
  for (const auto& c : cases) {
    Feed feed(1);
    testing::LogCapture logs;
    auto s = start(feed, [](config::Config& cfg) {
      cfg.streaming.timeout_ms = 400;
      cfg.streaming.io_read_slice_ms = 200;
    });
    Collected got(s);
    ASSERT_TRUE(got.until<events::LoginSuccess>()) << c.name;
    c.act(feed, logs);
    const auto d = got.until<events::Disconnected>(5s);
    ASSERT_TRUE(d) << c.name;
    EXPECT_EQ(d->reason, c.reason) << c.name;
    EXPECT_EQ(logs.with_message(c.log).size(), 1u) << c.name;
    EXPECT_TRUE(got.until<events::Reconnected>()) << c.name;
  }
}

// A DISCONNECTED of a passing reason ends only the connection of a session that nobody stops:
// the consumer is told, with that reason, the session logs in again and replays what it holds,
// and the connection the server ended gets no STOP, since the session goes on. Its own stop later
// says STOP on the connection it has then.
TEST(Session, APassingDisconnectedWithNoStopReconnectsAndSaysNoStop) {
  struct Case {
    const char* name;
    DisconnectReason reason;
  };
  const Case cases[] = {
      {"ServerRestarting", kServerRestarting},
      {"TooManyRequests", kTooManyRequests},
      {"TimedOut", kTimedOut},
  };
  auto run = [](const Case& c) {
    Feed feed(1);
    auto s = start(feed);
    Collected got(s);
    ASSERT_TRUE(got.until<events::LoginSuccess>());
    ASSERT_TRUE(s->subscribe(kAaplQuote));
    ASSERT_TRUE(feed.wait_frames(21, 1));
    feed.send(frame(12, test::bytes({(c.reason >> 8) & 0xFF, c.reason & 0xFF})));
    const auto dropped = got.until<events::Disconnected>(5s);
    std::string seen;
    for (const std::string& name : got.names()) seen += name + " ";
    ASSERT_TRUE(dropped) << "no Disconnected; the events: " << seen;
    EXPECT_EQ(dropped->reason, c.reason);
    EXPECT_TRUE(got.until<events::Reconnected>());
    EXPECT_TRUE(feed.wait_logins(2)) << "no second login";
    EXPECT_TRUE(feed.wait_frames(21, 2)) << "the subscription was not replayed";
    EXPECT_TRUE(s->is_streaming());
    s->shutdown();
    s.reset();  // joins the I/O thread: whatever it wrote has been written
    EXPECT_TRUE(feed.cmd({{"cmd", "wait_closed"}, {"timeout", 5}})["ok"]);
    // The first connection got the subscription and nothing after it, the second its replay and
    // the stop's STOP.
    EXPECT_EQ(codes_received(feed, 0), std::vector<int>{21});
    EXPECT_EQ(codes_received(feed, 1), (std::vector<int>{21, 32}));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(c);
  }
}

TEST(Session, PermanentRefusalOnReloginEndsTheSession) {
  Feed feed;
  auto s = start(feed);
  Collected got(s);
  ASSERT_TRUE(got.until<events::LoginSuccess>());
  feed.cmd({{"cmd", "login"}, {"default", {{"mode", "disconnect"}, {"reason", 6}}}});
  feed.cmd({{"cmd", "drop"}});
  const auto exhausted = got.until<events::ReconnectsExhausted>();
  ASSERT_TRUE(exhausted);
  EXPECT_EQ(exhausted->reason, 6);
  EXPECT_EQ(exhausted->attempts, 1u);
  const auto names = got.names();
  EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
            (std::vector<std::string>{"Reconnecting", "Disconnected", "ReconnectsExhausted"}));
  EXPECT_TRUE(got.until<events::Quote>(2s) == std::nullopt && got.ended());
  EXPECT_FALSE(s->is_streaming());
  EXPECT_TRUE(s->reconnects_exhausted());

  // A server DISCONNECTED with a permanent reason mid-session: no reconnect is tried.
  Feed other;
  auto t = start(other);
  Collected more(t);
  ASSERT_TRUE(more.until<events::LoginSuccess>());
  other.send(frame(12, test::bytes({0x00, 0x06})));
  const auto gave_up = more.until<events::ReconnectsExhausted>();
  ASSERT_TRUE(gave_up);
  EXPECT_EQ(gave_up->attempts, 0u);
  EXPECT_FALSE(more.until<events::Reconnecting>(500ms));
  EXPECT_FALSE(t->is_streaming());
}

TEST(Session, ControlFramesBeyondTheRingDropUnderOneWarning) {
  // 200 Pings before METADATA into a ring of 64, at the start and on a re-login.
  const json flood = {{"mode", "ok"},
                      {"permissions", "p"},
                      {"flood", {{"frame", {{"code", 10}, {"hex", "00"}}}, {"count", 200}}}};
  struct Case {
    const char* name;
    json modes;
    bool relogin;
    const char* text;
  } cases[] = {
      {"login", {flood}, false, "ring full while publishing pre-login control frame; dropped"},
      {"re-login",
       {{{"mode", "ok"}, {"permissions", "p"}}, flood},
       true,
       "ring full while publishing post-reconnect control frame; dropped"},
  };
  for (const auto& c : cases) {
    Feed feed(1);
    feed.cmd({{"cmd", "login"}, {"modes", c.modes}});
    testing::LogCapture logs;
    auto s = start(feed, [](config::Config& cfg) { cfg.streaming.ring_size = 64; });
    if (c.relogin) {
      feed.cmd({{"cmd", "drop"}});
      ASSERT_TRUE(feed.wait_logins(2)) << c.name;
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (logs.with_message(c.text).empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    std::size_t warned = 0;
    for (const auto& e : logs.events()) {
      if (e.level == obs::Level::Warn && e.message.starts_with("ring full")) ++warned;
    }
    EXPECT_EQ(warned, 1u) << c.name << "\n" << logs.all_text();
    const auto dropped = logs.with_message(c.text);
    ASSERT_EQ(dropped.size(), 1u) << c.name << "\n" << logs.all_text();
    EXPECT_EQ(dropped[0].fields.at(0).first, "dropped") << c.name;
  }
}

// A burst's data events are shown to the consumer in runs; the last run goes out as soon as the
// stream holds no further frame whole, not with a later frame, also where the burst ends in a
// frame that brings no event. Nothing else may carry a run held back: the fake sends no pings,
// the read deadline is far off, and the client's next ping, whose write would show the run, is
// minutes away once its first has gone.
TEST(Session, EveryEventOfABurstArrivesWithNoFrameAfterIt) {
  Feed feed(1, "server", "server", {"--heartbeat-ms", "0"});
  auto s = start(feed, [](config::Config& cfg) {
    cfg.streaming.timeout_ms = 60'000;
    cfg.streaming.ping_interval_ms = 300'000;
  });
  Collected got(s);
  ASSERT_TRUE(got.until<events::LoginSuccess>());
  ASSERT_TRUE(feed.wait_frames(10, 1));
  feed.cmd({{"cmd", "ticks"}, {"contracts", {{{"id", 1}, {"symbol", "AAPL"}, {"sec_type", 0}}}}});
  struct Case {
    const char* name;
    int trades;
    json unassigned_rows;  // rows of a contract never assigned: the decoder drops them
    json then;             // frames after the rows in the same write
  } cases[] = {
      {"one", 1, json::array(), json::array()},
      {"a run less one", 31, json::array(), json::array()},
      {"a run", 32, json::array(), json::array()},
      {"a run and one", 33, json::array(), json::array()},
      {"runs and a part", 100, json::array(), json::array()},
      {"then an unknown frame", 40, json::array(), {{{"code", 200}, {"hex", "00"}}}},
      {"then a dropped row", 40,
       {{{"code", 22}, {"id", 7}, {"fields", {1, 2, 3, 4, 15025, 6, 8, 20240102}}}},
       json::array()},
  };
  int ms = 0;
  for (const auto& c : cases) {
    json rows = json::array();
    for (int i = 0; i < c.trades; ++i) {
      rows.push_back(
          {{"code", 22}, {"id", 1}, {"fields", {ms + i, 2, 3, 4, 15025, 6, 8, 20240102}}});
    }
    for (const auto& r : c.unassigned_rows) rows.push_back(r);
    feed.cmd({{"cmd", "ticks"}, {"rows", rows}, {"then", c.then}});
    for (int i = 0; i < c.trades; ++i) {
      const auto trade = got.until<events::Trade>();
      ASSERT_TRUE(trade) << c.name << ": " << i << " of " << c.trades << " trades arrived";
      EXPECT_EQ(trade->ms_of_day, ms + i) << c.name;
    }
    ms += c.trades;
  }
  for (const auto& name : got.names()) {
    EXPECT_TRUE(name == "LoginSuccess" || name == "ContractAssigned" || name == "Trade") << name;
  }
}

TEST(Session, PingsAndStop) {
  Feed feed;
  auto s = start(feed);
  // The first ping comes after the 2 s start-up delay.
  ASSERT_TRUE(feed.wait_frames(10, 2, 5));
  EXPECT_EQ(feed.received(10)[0], "00");
  const auto logged_in_at = s->stats().last_event_unix_ns;
  EXPECT_GT(logged_in_at, 0);
  s->shutdown();
  s->shutdown();
  ASSERT_TRUE(feed.wait_frames(32, 1));
  EXPECT_EQ(feed.received(32), std::vector<std::string>{"00"});
  s.reset();  // joins the threads
  EXPECT_TRUE(feed.cmd({{"cmd", "wait_closed"}, {"timeout", 5}})["ok"]);
}

TEST(Session, ManualPolicyGivesUpAtTheFirstDrop) {
  Feed feed;
  auto s = start(
      feed, [](config::Config& c) { c.reconnect.policy.v = config::ReconnectPolicy::Manual{}; });
  Collected got(s);
  ASSERT_TRUE(got.until<events::LoginSuccess>());
  feed.cmd({{"cmd", "drop"}});
  const auto exhausted = got.until<events::ReconnectsExhausted>();
  ASSERT_TRUE(exhausted);
  EXPECT_EQ(exhausted->attempts, 0u);
  EXPECT_FALSE(s->is_streaming());
  EXPECT_EQ(s->subscribe(kAaplQuote).error().display(),
            "stream error (Disconnected): not authenticated");
}

TEST(Session, CustomPolicyDecidesOnItsOwnThread) {
  Feed feed;
  std::atomic<int> asked{0};
  auto decide = std::make_shared<const config::ReconnectDecision>(
      [&](std::int16_t reason, std::uint32_t attempt) -> std::optional<std::chrono::nanoseconds> {
        ++asked;
        EXPECT_EQ(reason, -1);
        if (attempt == 1) return 0ns;
        return std::nullopt;
      });
  auto s = start(feed, [&](config::Config& c) {
    c.reconnect.policy.v = config::ReconnectPolicy::Custom{decide};
  });
  Collected got(s);
  ASSERT_TRUE(got.until<events::LoginSuccess>());
  feed.cmd({{"cmd", "drop"}});
  const auto r = got.until<events::Reconnecting>();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->delay_ms, 0u);
  ASSERT_TRUE(got.until<events::Reconnected>());
  EXPECT_EQ(asked.load(), 1);
}

TEST(Session, ShutdownCutsAHangingReconnectShort) {
  Feed feed;
  auto s = start(feed, [](config::Config& c) { c.streaming.timeout_ms = 10000; });
  Collected got(s);
  ASSERT_TRUE(got.until<events::LoginSuccess>());
  feed.cmd({{"cmd", "login"}, {"default", {{"mode", "silence"}}}});
  feed.cmd({{"cmd", "drop"}});
  ASSERT_TRUE(feed.wait_logins(1));
  ASSERT_TRUE(got.until<events::Reconnecting>());
  std::this_thread::sleep_for(300ms);  // the re-login now waits on a silent server
  const auto before = std::chrono::steady_clock::now();
  s.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

// The exit's stop returns once every thread of the stopped sessions has ended, the ping threads
// too: one still ending afterwards would run on beside the process's exit handlers.
TEST(Session, ShutdownOfAllSessionsAtExit) {
  Feed feed;
  auto first = start(feed);
  auto second = start(feed);
  testing::LogCapture logs;
  EXPECT_TRUE(shutdown_all_sessions(5000ms));
  EXPECT_EQ(logs.with_message("strelq-io thread exiting").size(), 2u);
  EXPECT_EQ(logs.with_message("strelq-ping thread exiting").size(), 2u);
  EXPECT_TRUE(feed.wait_frames(32, 2));
  EXPECT_FALSE(first->is_streaming());
  EXPECT_FALSE(second->stats().io_running);
}

// The lists the exit's stop reads, of the sessions and of the threads handed to the process's
// joiner, are made with their fork handlers before any use: made by their first user, a fork at
// that moment from another thread would leave the child the making in progress for good, and the
// child's first session, or its exit, waiting for it.
TEST(Session, TheFirstLookAtTheSessionsOrTheAdoptedThreadsRegistersNoForkHandler) {
  const testing::FirstUse uses[] = {
      {"the first count of the adopted threads", [] { (void)ProcessJoiner::adopted_count(); }},
      {"the first stop of every session", [] { (void)shutdown_all_sessions(0ms); }},
  };
  testing::expect_no_late_fork_handlers(uses, [] {
    return ProcessJoiner::adopted_count() == 0 && shutdown_all_sessions(0ms) ? 0 : 1;
  });
}

TEST(Session, ForkedChildLeavesTheSessionAlone) {
  Feed feed;
  auto s = start(feed);
  Collected got(s);
  ASSERT_TRUE(got.until<events::LoginSuccess>());
  const pid_t child = fork();
  if (child == 0) {
    // The child inherited the session but none of its threads: releasing it must neither send
    // STOP nor wait.
    s.reset();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(feed.received(32).empty());
  ASSERT_TRUE(s->subscribe(kAaplQuote));
  EXPECT_TRUE(feed.wait_frames(21, 1));
}

}  // namespace
}  // namespace velqor::strelq
