// The core client the Python surface holds: the connected historical client and the client's
// streaming side (the feed's StreamingState: the live-session slot, the stopped sessions whose
// consumers may still be firing, the dispatcher's status and the counters over every session),
// shared by reference counting between a Python client, every view taken from it and every call
// in flight. Its teardown runs when the last owner lets go, not when the Python client is closed:
// a live session is then stopped on a thread of its own, so the drop never joins the thread it
// runs on. asio-free.
//
// Until a session is started into the slot, and after every stop, the streaming queries answer
// as without a session: no counters, nothing subscribed, and a subscribe fails with the
// Disconnected stream error "streaming not started -- call start_streaming() first".
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/auth/credentials.hpp"
#include "core/client/dravoq_calls.hpp"
#include "core/config/config.hpp"
#include "core/error/error.hpp"
#include "core/strelq/start_hooks.hpp"
#include "core/strelq/subscription.hpp"
#include "core/util/process.hpp"

namespace velqor::strelq {
class StreamingState;
class DeliverySink;
class BatchReader;
struct BatchReaderConfig;
}  // namespace velqor::strelq

namespace velqor::client {

class CoreClient {
 public:
  // Subscription tiers 0..3 of stocks, options, indices and interest rates, in that order,
  // as the login reply carried them; absent where it carried none (or no usable one).
  using Tiers = std::array<std::optional<std::uint8_t>, 4>;

  // `credentials`: the identity streaming logs in with (the historical client keeps its own
  // copy out of reach); without one, a streaming start is refused.
  explicit CoreClient(std::shared_ptr<dravoq::DravoqClient> historical,
                      std::shared_ptr<const auth::Credentials> credentials = nullptr);
  ~CoreClient();
  CoreClient(const CoreClient&) = delete;
  CoreClient& operator=(const CoreClient&) = delete;

  const ClientPtr& historical() const { return historical_; }
  const Tiers& tiers() const { return tiers_; }
  // The name of the account the login belongs to (auth::account_name), and the permits of the
  // request pool: what one client of that account may have in flight.
  const std::string& account() const;
  std::size_t request_permits() const;
  // The settings the client was made with (what a notebook's display shows of its hosts).
  const config::Config& settings() const;
  // The streaming side, for the code that starts a session into it.
  const std::shared_ptr<strelq::StreamingState>& streaming() const { return streaming_; }

  // Reads the current session identifier through the shared session, so it reflects a refresh.
  async::CallHandle<Result<std::string>> session_uuid() const;

  // --- the streaming side ---------------------------------------------------------------------
  bool is_streaming() const;
  bool is_authenticated() const;
  // Cumulative over every session the client ran.
  std::uint64_t dropped_event_count() const;
  std::uint64_t panic_count() const;
  // The live session's event ring; 0 without one.
  std::uint64_t ring_capacity() const;
  std::uint64_t ring_occupancy() const;
  // "host:port" of the current session's server.
  std::optional<std::string> last_connected_addr() const;
  std::optional<std::uint64_t> millis_since_last_event() const;
  // UNIX nanoseconds of the latest inbound frame; 0 when there is none.
  std::int64_t last_event_received_at_unix_nanos() const;
  // The full-stream subscriptions in force, in the session's order.
  Result<std::vector<strelq::Subscription>> active_full_subscriptions() const;
  // The per-contract subscriptions in force; the Disconnected stream error "streaming not
  // started -- call start_streaming() first" without a live session.
  Result<std::vector<strelq::Subscription>> active_subscriptions() const;
  // Starts a session delivering into `sink` with the client's settings and credentials. Blocks
  // through connect and login: call it without the interpreter lock. `hooks` as for
  // StreamingState::start.
  Result<strelq::Started> start_streaming(std::shared_ptr<strelq::DeliverySink> sink,
                                          bool drain_tracked = true, strelq::StartHooks hooks = {});
  // Starts a session whose events become Arrow batches for the returned reader; interrupting
  // `abort` cuts its connect or login short.
  Result<std::shared_ptr<strelq::BatchReader>> open_batch_reader(
      const strelq::BatchReaderConfig& config, strelq::SocketSlot* abort = nullptr) const;
  // Stops, starts again into `sink` and restores the subscriptions (StreamingState::reconnect).
  Status reconnect_streaming(std::shared_ptr<strelq::DeliverySink> sink,
                             strelq::StartHooks hooks = {});
  Status subscribe(const strelq::Subscription& sub);
  Status unsubscribe(const strelq::Subscription& sub);
  // Stops the live session, if any; idempotent.
  void stop_streaming();
  // Waits until no stopped session's consumer can still be running the callback, checking
  // every millisecond; false on time-out.
  bool await_drain(std::chrono::milliseconds timeout);
  // Whether the calling thread delivers this client's streaming events.
  bool is_delivery_thread() const;

 private:
  ClientPtr historical_;
  std::shared_ptr<const auth::Credentials> credentials_;
  Tiers tiers_;
  std::shared_ptr<strelq::StreamingState> streaming_;
  pid_t owner_pid_;  // the process that built it
};

}  // namespace velqor::client
