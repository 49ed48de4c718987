// The feed's TLS stream against the fake feed when its writes find no room: a write that the
// write timeout cuts part-way is finished, same bytes first, by the next flush once the peer
// reads again, a write given up or broken for good is never followed by another TLS write, a
// write a stop finds under way is one record's worth at most, and a close_notify the socket
// refuses again and again still arrives whole before FIN; and the owner's wake, which ends a
// read's wait and gives a write's wait the owner's work.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <thread>

#include "core/strelq/connection.hpp"
#include "core/strelq/login.hpp"
#include "core/strelq/session_state.hpp"
#include "core/strelq/settings.hpp"
#include "core/strelq/wake_signal.hpp"
#include "tests/cpp/strelq/feed_fixture.hpp"

namespace {

// What the next sends of this thread meet, in order (a short one takes half the bytes it is
// given); the sends after them go through. A refused send comes back at once with EAGAIN while
// the socket stays writable, so each wait for room between the tries ends at once, and the
// script ends after as many tries as it has steps.
enum class Send { Refused, Short };
thread_local std::deque<Send> scripted_sends;
// While set, every send of this thread is refused as above, however many it tries.
thread_local bool refusing_sends = false;
// The bytes this thread's sends handed to the socket.
thread_local std::size_t bytes_sent = 0;

}  // namespace

// The core is linked into this binary: its socket BIO's ::send comes here first.
extern "C" ssize_t send(int fd, const void* data, size_t n, int flags) {
  using Real = ssize_t (*)(int, const void*, size_t, int);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "send"));
  if (refusing_sends) {
    errno = EAGAIN;
    return -1;
  }
  if (!scripted_sends.empty()) {
    const Send next = scripted_sends.front();
    scripted_sends.pop_front();
    if (next == Send::Refused) {
      errno = EAGAIN;
      return -1;
    }
    n = std::max<size_t>(1, n / 2);
  }
  const ssize_t sent = real(fd, data, n, flags);
  if (sent > 0) bytes_sent += static_cast<std::size_t>(sent);
  return sent;
}

namespace velqor::strelq {
namespace {

using namespace test;
using namespace std::chrono_literals;

constexpr std::uint8_t kFrameCode = 21;
constexpr std::uint8_t kStopCode = 32;

// A logged-in stream to a fake with a small receive window, whose writes wait `write_timeout`
// for room at most.
std::unique_ptr<TlsStream> logged_in(Feed& feed, std::chrono::milliseconds write_timeout) {
  const auto settings = StreamingSettings::from_config(user(), feed_config(feed.hosts()));
  const TlsConnector connector(feed_verifier(settings.hosts, settings.spki_pins));
  const SocketOptions options{1s, 100ms, write_timeout, 60s, 10s, 3};
  auto stream = connector.connect("127.0.0.1", feed.ports()[0], options);
  if (!stream) throw std::runtime_error(stream.error().display());
  if (Status s = send_credentials(**stream, *user()); !s) {
    throw std::runtime_error(s.error().display());
  }
  KeptEvents kept(16);
  auto login = await_metadata(**stream, kept, 3s, nullptr);
  if (!login || !std::holds_alternative<LoggedIn>(*login)) {
    throw std::runtime_error("the fake did not log the stream in");
  }
  return std::move(*stream);
}

// Frames of 200 bytes, left to the stream's own flushes (one per 16 KiB), until one fails
// because the peer reads nothing: how many frames were handed over, the last one included, and
// the failure.
std::pair<int, Error> fill_until_cut(TlsStream& stream) {
  const std::vector<std::uint8_t> payload(200, 0x5a);
  for (int frames = 1; frames <= 100'000; ++frames) {
    if (Status s = write_frame_unflushed(stream, kFrameCode, payload); !s) {
      return {frames, s.error()};
    }
  }
  throw std::runtime_error("the peer took 20 MB without reading");
}

TEST(TlsStream, AWriteCutShortIsFinishedFirstByTheNextFlush) {
  Feed feed(1, "server", "server", {"--rcvbuf", "4096"});
  auto stream = logged_in(feed, 300ms);
  std::atomic<bool> stop{false};
  stream->bound_writes_after(&stop, detail::kStopWriteGrace);
  ASSERT_TRUE(feed.cmd({{"cmd", "stop_reading"}})["ok"]);
  const auto [frames, cut] = fill_until_cut(*stream);
  EXPECT_EQ(cut.display(), "IO error: Resource temporarily unavailable (os error 11)");
  EXPECT_FALSE(stream->writes_given_up());
  // The session stops, and the peer reads again within the grace: the STOP follows every frame
  // of the cut write, whole.
  stop = true;
  ASSERT_TRUE(feed.cmd({{"cmd", "read_again"}})["ok"]);
  const Status sent = write_frame(*stream, kStopCode, std::vector<std::uint8_t>{0});
  ASSERT_TRUE(sent) << sent.error().display();
  ASSERT_TRUE(feed.wait_frames(kStopCode, 1, 5));
  EXPECT_EQ(feed.received(kFrameCode).size(), static_cast<std::size_t>(frames));
  const auto received = feed.cmd({{"cmd", "received"}})["frames"];
  EXPECT_EQ(received.back()["code"], kStopCode);
}

TEST(TlsStream, AWriteGivenUpEndsTheWritesForGood) {
  Feed feed(1, "server", "server", {"--rcvbuf", "4096"});
  auto stream = logged_in(feed, 10s);
  std::atomic<bool> stop{false};
  stream->bound_writes_after(&stop, detail::kStopWriteGrace);
  ASSERT_TRUE(feed.cmd({{"cmd", "stop_reading"}})["ok"]);
  stop = true;  // the session stops: a write that waits for room waits the grace at most
  const auto [frames, cut] = fill_until_cut(*stream);
  const std::string given_up =
      "IO error: write given up: the session is stopping and the peer takes nothing";
  EXPECT_EQ(cut.display(), given_up);
  EXPECT_TRUE(stream->writes_given_up());
  // The peer reads again, too late: nothing more is written, and every write says why.
  ASSERT_TRUE(feed.cmd({{"cmd", "read_again"}})["ok"]);
  const Status sent = write_frame(*stream, kStopCode, std::vector<std::uint8_t>{0});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().display(), given_up);
  EXPECT_FALSE(feed.wait_frames(kStopCode, 1, 1));
}

// A write that a stop finds under way must finish ahead of the STOP, however far the peer is
// behind: the stream flushes once its buffer holds a TLS record's worth, so that such a write is
// one record and a frame at most. Here the socket refuses every send from the first flush on,
// until that flush's write timeout cuts it with nothing sent; the stop then sends it, and the
// STOP, through the seam that counts their bytes.
TEST(TlsStream, AStopFindsOneRecordsWorthAtMostUnderWay) {
  constexpr std::size_t kRecord = 16 * 1024;  // the most plaintext one TLS record carries
  // The write under way: a record and one frame past it, each record with its framing, then
  // the STOP's.
  constexpr std::size_t kAheadAndStop = kRecord + 1024;
  Feed feed(1, "server", "server", {"--heartbeat-ms", "0"});
  auto stream = logged_in(feed, 100ms);
  std::atomic<bool> stop{false};
  stream->bound_writes_after(&stop, detail::kStopWriteGrace);
  refusing_sends = true;
  const auto [frames, cut] = fill_until_cut(*stream);
  refusing_sends = false;
  EXPECT_EQ(cut.display(), "IO error: Resource temporarily unavailable (os error 11)");
  stop = true;
  bytes_sent = 0;
  const Status sent = write_frame(*stream, kStopCode, std::vector<std::uint8_t>{0});
  const std::size_t through_the_seam = bytes_sent;
  ASSERT_TRUE(sent) << sent.error().display();
  ASSERT_TRUE(feed.wait_frames(kStopCode, 1, 5));
  EXPECT_EQ(feed.received(kFrameCode).size(), static_cast<std::size_t>(frames));
  // Every frame handed over before the cut went after the stop, through the seam.
  EXPECT_GE(through_the_seam, static_cast<std::size_t>(frames) * 200);
  EXPECT_LE(through_the_seam, kAheadAndStop)
      << "the write the stop found under way was larger than one record's worth and a frame ("
      << frames << " frames)";
}

// Whether `done` holds within `bound`, looked at every millisecond.
template <class Done>
bool within(std::chrono::milliseconds bound, Done done) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Its timeouts a minute long, so that no wait of the stream ends by itself within the test: a
// raise of the owner's wake ends a read's wait for a silent peer as its timeout would, and is
// taken (the next read waits its whole timeout); a write that waits for room gives the owner its
// work first, and again after each raise, and waits on.
TEST(TlsStream, TheOwnersWakeEndsAReadsWaitAndGivesAWritesWaitTheOwnersWork) {
  constexpr auto kLong = 60s;
  Feed feed(1, "server", "server", {"--rcvbuf", "4096", "--heartbeat-ms", "0"});
  auto stream = logged_in(feed, kLong);
  stream->set_read_timeout(kLong);
  std::atomic<bool> stop{false};
  stream->bound_writes_after(&stop, detail::kStopWriteGrace);
  const WakeSignal wake;
  ASSERT_GE(wake.fd(), 0);
  std::atomic<int> work{0};
  stream->work_while_waiting(&wake, [&] { ++work; });

  std::uint8_t byte = 0;
  std::thread raiser([&] {
    std::this_thread::sleep_for(50ms);
    wake.raise();
  });
  const auto read_from = std::chrono::steady_clock::now();
  const auto woken = stream->read({&byte, 1});
  raiser.join();
  ASSERT_FALSE(woken) << "the silent fake sent a byte";
  EXPECT_EQ(woken.error().display(), "IO error: Resource temporarily unavailable (os error 11)");
  EXPECT_LT(std::chrono::steady_clock::now() - read_from, kLong / 2);
  constexpr auto kShort = 300ms;
  stream->set_read_timeout(kShort);
  const auto again_from = std::chrono::steady_clock::now();
  EXPECT_FALSE(stream->read({&byte, 1}));
  EXPECT_GE(std::chrono::steady_clock::now() - again_from, kShort) << "the raise was not taken";
  EXPECT_EQ(work.load(), 0) << "a read ran the owner's work";
  stream->set_read_timeout(kLong);

  ASSERT_TRUE(feed.cmd({{"cmd", "stop_reading"}})["ok"]);
  std::thread writer([&] { fill_until_cut(*stream); });
  const bool waited = within(10s, [&] { return work.load() >= 1; });
  const int before = work.load();
  wake.raise();
  const bool woken_write = within(10s, [&] { return work.load() > before; });
  // The stop, seen once a raise ends the wait: the write gives up within the grace.
  stop = true;
  wake.raise();
  writer.join();
  EXPECT_TRUE(waited) << "no write waited for room with the owner's work first";
  EXPECT_TRUE(woken_write) << "the raise did not give the waiting write the owner's work";
  EXPECT_TRUE(stream->writes_given_up());
}

// A close_notify whose sends the socket refuses, or takes only part of, once or more: the peer
// reads all of it, and only then the end of the connection.
TEST(TlsStream, ACloseNotifyGoesWholeHoweverOftenItsSendsAreRefused) {
  struct Case {
    const char* name;
    std::vector<Send> sends;
  };
  const Case cases[] = {
      {"one refusal", {Send::Refused}},
      {"two refusals", {Send::Refused, Send::Refused}},
      {"five refusals", std::vector<Send>(5, Send::Refused)},
      {"a short second send", {Send::Refused, Send::Short, Send::Refused}},
  };
  Feed feed(1, "server", "server", {"--heartbeat-ms", "0"});
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto stream = logged_in(feed, 1s);
    std::atomic<bool> stop{true};
    stream->bound_writes_after(&stop, detail::kStopWriteGrace);
    const Status sent = write_frame(*stream, kStopCode, std::vector<std::uint8_t>{0});
    ASSERT_TRUE(sent) << sent.error().display();
    scripted_sends.assign(cases[i].sends.begin(), cases[i].sends.end());
    const Status ended = stream->end_after_last_write();
    const std::size_t unmet = scripted_sends.size();
    scripted_sends.clear();
    EXPECT_EQ(unmet, 0u) << "the close_notify did not meet every scripted send";
    EXPECT_TRUE(ended) << ended.error().display();
    const auto closed = feed.cmd({{"cmd", "wait_closed"}, {"timeout", 5}});
    ASSERT_TRUE(closed["ok"]);
    EXPECT_EQ(closed["endings"][i], nlohmann::json("close_notify"));
    EXPECT_EQ(feed.received(kStopCode).size(), i + 1);
  }
}

}  // namespace
}  // namespace velqor::strelq
