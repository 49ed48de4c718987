// What a session's threads share with its handle: flags, counters, the current server, the
// subscription registry and the event ring. Internal to the feed.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/strelq/event_ring.hpp"
#include "core/strelq/registry.hpp"
#include "core/strelq/subscription.hpp"
#include "core/strelq/tls_stream.hpp"
#include "core/util/exit_edge.hpp"

namespace velqor::strelq {
class Session;
}

namespace velqor::strelq::detail {

// Once the session stops, how long the I/O thread's last writes (queued frames, then STOP) may
// wait for room in the socket; with the read slice in which it sees the stop, this bounds how
// long a stopped I/O thread takes to end whatever the peer does.
inline constexpr auto kStopWriteGrace = std::chrono::milliseconds(250);

// Nanoseconds since the UNIX epoch; 0 before it, saturated at the largest signed value.
std::int64_t unix_time_ns();

// Sleeps until `deadline` in slices of at most 100 ms; false as soon as `stop` is set.
bool sleep_until(std::chrono::steady_clock::time_point deadline, const std::atomic<bool>& stop);
// A deadline `d` from now that saturates instead of overflowing.
std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds d);

// Set when a session's handle is gone and its I/O and ping threads have settled (ended, or
// parked for good at the exit's edge): the consumer of a stopped session then fires no more
// callbacks.
class DrainMarker {
 public:
  bool is_set() const {
    return released_.load(std::memory_order_acquire) &&
           std::ranges::all_of(threads_, [](const auto& end) { return end->settled(); });
  }

 private:
  friend class ::velqor::strelq::Session;
  std::vector<std::shared_ptr<const ThreadEnd>> threads_;  // written before the session is shared
  std::atomic<bool> released_{false};
};

struct SessionShared {
  explicit SessionShared(std::size_t ring_slots)
      : ring(std::make_shared<EventRing>(ring_slots)),
        abnormal_end(std::make_shared<std::atomic<bool>>(false)),
        marker(std::make_shared<DrainMarker>()) {}

  std::atomic<bool> shutdown{false};
  // The client asked for the end (set before `shutdown`): the I/O thread then says STOP to the
  // server even when it sees the flag before the Stop command arrives.
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> authenticated{true};
  std::atomic<bool> reconnects_exhausted{false};  // the session will not reconnect
  std::atomic<bool> io_ended{false};
  std::atomic<std::uint64_t> request_counter{1};
  std::atomic<std::int64_t> last_event_ns{0};
  std::atomic<std::thread::id> io_thread{};

  mutable std::mutex server_mutex;  // taken alone
  std::string server;

  SubscriptionRegistry registry;
  std::shared_ptr<EventRing> ring;
  std::shared_ptr<std::atomic<bool>> abnormal_end;  // the I/O thread ended by a fault
  std::shared_ptr<DrainMarker> marker;
  // The socket of a reconnect in progress, so that a shutdown cuts its connect or login short.
  SocketSlot connecting;

  // Wakes the ping thread from its wait once the session ends (shutdown or I/O thread gone), so
  // that a stop or the exit does not wait out the rest of its sleep.
  std::mutex ping_mutex;  // taken alone
  std::condition_variable ping_wake;
  void wake_ping() {
    { std::lock_guard lock(ping_mutex); }  // a waiter between its check and its wait sees it
    ping_wake.notify_all();
  }

  std::string current_server() const {
    std::lock_guard lock(server_mutex);
    return server;
  }
  void set_server(std::string s) {
    std::lock_guard lock(server_mutex);
    server = std::move(s);
  }
  std::uint32_t next_request_id() { return request_id_from_counter(request_counter.fetch_add(1)); }
};

}  // namespace velqor::strelq::detail
