// A started feed session: logged in, with its I/O and ping threads running and its event ring
// filling. Any thread may subscribe, unsubscribe, stop or read its counters; one consumer at a
// time drains its ring. Releasing the last reference stops the session and joins its threads
// (or hands them to the process joiner when released on one of them, or on its consumer).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/auth/credentials.hpp"
#include "core/config/config.hpp"
#include "core/error/error.hpp"
#include "core/strelq/command_channel.hpp"
#include "core/strelq/event_ring.hpp"
#include "core/strelq/owned_thread.hpp"
#include "core/strelq/session_state.hpp"
#include "core/strelq/settings.hpp"
#include "core/strelq/subscription.hpp"
#include "core/util/random.hpp"

namespace velqor::strelq {

struct SessionOptions {
  // Draws the reconnect jitter, the replay pauses and the index offsets; null: each thread's own
  // generator. Must outlive the session's threads (tests).
  RandomSource* random = nullptr;
  // Interrupting it gives the start up: its TCP and TLS connect is cut at once, and its login
  // ends within a read slice, with STOP once the credentials have left (the server may have
  // logged the connection in) and the connection's end within the stop's grace. Must outlive
  // start(); the session's own socket is no longer in it once the connect has returned.
  SocketSlot* abort = nullptr;
};

struct SessionStats {
  std::uint64_t dropped_events = 0;  // the ring was full
  std::uint64_t handler_faults = 0;  // handler calls that threw, plus faults the owner added
  std::size_t ring_capacity = 0;
  std::uint64_t ring_occupancy = 0;     // published and not yet consumed
  std::int64_t last_event_unix_ns = 0;  // the last inbound frame of any kind, or the login
  std::optional<std::uint64_t> millis_since_last_event;
  bool authenticated = false;
  bool io_running = false;
  bool reconnects_exhausted = false;
  bool ended_abnormally = false;
};

class Session {
 public:
  // Checks the settings, connects, logs in and starts the threads. Errors are the core form of
  // the start's error (a Config error on the field "strelq", a Stream, Auth or Io error).
  static Result<std::shared_ptr<Session>> start(const StreamingSettings& settings,
                                                SessionOptions options = {});
  static Result<std::shared_ptr<Session>> start(
      std::shared_ptr<const auth::Credentials> credentials, const config::Config& config,
      SessionOptions options = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Per contract or full stream; refusals are Config errors, a stopped or reconnecting session
  // a Stream error ("client is shut down", "not authenticated"), a full command queue or a
  // gone I/O thread a Stream error too. The server's answer arrives later as a ReqResponse.
  Status subscribe(const Subscription& sub);
  Status unsubscribe(const Subscription& sub);
  // The subscriptions a reconnect's restore is to make again on this session; called before
  // anyone else can reach it, so that an unsubscribe from then on withdraws the one it names.
  void expect_restore(const SubscriptionLists& lists);
  // Subscribes those again, in bursts with random pauses, but for the ones withdrawn meanwhile;
  // the ones that fail are listed by a PartialReconnect error.
  Status restore_subscriptions();

  // Signals the end (STOP goes to the server) and returns at once; idempotent. The I/O thread
  // then ends by itself within a read slice and a short grace of seeing it (kStopWriteGrace),
  // whatever the peer does. The subscriptions are closed with it: the first call returns them,
  // every request the session took before included, and any later request is refused.
  SubscriptionLists shutdown();

  // False once the I/O thread has ended (gave up, refused for good, fault) or after shutdown.
  bool is_streaming() const;
  // Waits until the I/O and the ping thread have both settled (returned from their bodies, or
  // parked for good at the exit's edge), or `deadline` (or past the edge, its deadline for such
  // waits) has come; true once they have.
  bool wait_threads_settled(std::chrono::steady_clock::time_point deadline) const;
  bool is_authenticated() const { return shared_->authenticated.load(); }
  // The session will not reconnect (it gave up or was refused for good).
  bool reconnects_exhausted() const { return shared_->reconnects_exhausted.load(); }
  bool ended_abnormally() const { return shared_->abnormal_end->load(); }
  SessionStats stats() const;
  std::string last_connected_addr() const { return shared_->current_server(); }
  std::vector<Subscription> active_subscriptions() const;
  std::vector<Subscription> active_full_subscriptions() const;
  std::size_t ring_capacity() const { return shared_->ring->capacity(); }

  // Consumer side. Hands every ready event to `handler(const StreamEvent&)`; Busy when another
  // thread is draining. A handler that throws skips its event and is counted.
  template <class Handler>
  DrainResult drain(Handler&& handler) {
    note_consumer_thread();
    return poller_->drain(std::forward<Handler>(handler));
  }
  // The same, waiting up to `timeout` (in the session's wait mode) for something to deliver or
  // for the end; stops early when `halt` is set.
  template <class Handler>
  DrainResult drain_for(Handler&& handler, std::chrono::nanoseconds timeout,
                        const std::atomic<bool>* halt = nullptr);
  // Counts a fault of the owner's own delivery (a raising Python callback).
  void add_handler_fault() { poller_->add_fault(); }

  bool on_io_thread() const;
  bool on_consumer_thread() const;
  config::WaitMode wait_mode() const { return wait_mode_; }
  std::chrono::nanoseconds park_interval() const { return park_interval_; }
  // Set once the session is released and its threads have ended: its consumer is done.
  std::shared_ptr<const detail::DrainMarker> drain_marker() const { return shared_->marker; }

  // One wait between empty polls, as the wait mode says (a sleep lasts at most `max_sleep` and
  // never more than 100 ms); `empty_since` tracks the backoff's spinning stretch.
  void idle_wait(std::optional<std::chrono::steady_clock::time_point>& empty_since,
                 std::chrono::nanoseconds max_sleep = std::chrono::milliseconds(100)) const;

 private:
  Session() = default;
  Status send(IoCommand&& command);
  enum class Request : std::uint8_t { Subscribe, Unsubscribe, Restore };
  Status request(const Subscription& sub, Request what);
  Status check_ready() const;
  void note_consumer_thread();

  std::shared_ptr<detail::SessionShared> shared_;
  std::mutex sender_mutex_;
  CommandChannel::Sender sender_;
  std::optional<Poller> poller_;
  OwnedThread io_thread_;
  OwnedThread ping_thread_;
  std::optional<std::size_t> consumer_cpu_;
  config::WaitMode wait_mode_ = config::WaitMode::Spin;
  std::chrono::nanoseconds park_interval_{std::chrono::microseconds(1000)};
  std::uint64_t replay_pace_ms_ = 5;
  std::uint32_t replay_burst_size_ = 50;
  RandomSource* random_ = nullptr;
  std::atomic<std::thread::id> consumer_thread_{};
  std::mutex pinned_mutex_;
  std::thread::id pinned_thread_{};
  pid_t owner_pid_ = 0;
};

template <class Handler>
DrainResult Session::drain_for(Handler&& handler, std::chrono::nanoseconds timeout,
                               const std::atomic<bool>* halt) {
  const auto deadline = detail::deadline_after(timeout);
  std::optional<std::chrono::steady_clock::time_point> empty_since;
  while (true) {
    DrainResult r = drain(handler);
    if (r.status == DrainStatus::Ended || r.status == DrainStatus::EndedAbnormally) return r;
    if (r.status == DrainStatus::Drained && r.delivered > 0) return r;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || (halt && halt->load())) return r;
    if (r.status == DrainStatus::Drained && r.delivered > 0) empty_since.reset();
    idle_wait(empty_since, deadline - now);
  }
}

// Pins the calling thread to `core` when the process may use it; logs and goes on otherwise.
void pin_consumer(std::optional<std::size_t> core);

// Signals every session of this process still alive (each sends STOP) and waits up to `timeout`
// for their I/O and ping threads and the process joiner's threads to end. True when everything
// ended in time. A forked child sees none of its parent's sessions. The interpreter's exit hook
// runs it; once that hook has begun (ExitPhase::exit_under_way, core/util/exit_edge.hpp) every
// start of a session is refused, with a Transport error (ConnectionClosed): nobody would stop
// it. The exit's edge stops the sessions the same way (their I/O and ping threads only) as the
// closer begins, waiting at most kStopAtExitEdge, and refuses later starts likewise.
bool shutdown_all_sessions(std::chrono::milliseconds timeout);
inline constexpr std::chrono::milliseconds kStopAtExitEdge{2000};

}  // namespace velqor::strelq
