#include "core/strelq/io_loop.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <limits>
#include <optional>
#include <system_error>

#include "core/auth/credentials_payload.hpp"
#include "core/observability/log.hpp"
#include "core/observability/metrics.hpp"
#include "core/strelq/connection.hpp"
#include "core/strelq/decode.hpp"
#include "core/strelq/login.hpp"
#include "core/strelq/message_code.hpp"
#include "core/strelq/owned_thread.hpp"
#include "core/strelq/replay_pacer.hpp"
#include "core/strelq/settings.hpp"
#include "core/util/fault_points.hpp"
#include "core/util/forced_unwind.hpp"

namespace velqor::strelq::detail {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

std::int64_t unix_time_ns() {
  const auto ns =
      std::chrono::duration_cast<nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return ns < 0 ? 0 : ns;
}

Clock::time_point deadline_after(nanoseconds d) {
  const auto now = Clock::now();
  if (d >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + d;
}

bool sleep_until(Clock::time_point deadline, const std::atomic<bool>& stop) {
  while (true) {
    if (stop.load()) return false;
    const auto now = Clock::now();
    if (now >= deadline) return true;
    std::this_thread::sleep_for(
        std::min<nanoseconds>(deadline - now, std::chrono::milliseconds(100)));
  }
}

namespace {

constexpr std::string_view kTarget = "velqor::strelq::io_loop";

std::uint64_t saturating_ms(nanoseconds d) {
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count() / 1'000'000);
}

const metrics::Counter& reconnect_counter() {
  static const metrics::Counter reconnects("velqor.strelq.reconnects");
  return reconnects;
}

// Made at load, not by the process's first reconnect (on a feed I/O thread): a fork while a thread
// is inside a function-local static's making leaves the child that static's guard taken for good.
// The making takes the metrics registry's lock, so that lock's fork handlers are registered first.
[[maybe_unused]] const bool g_reconnects_at_load =
    (metrics::detail::register_registry_fork_handlers(), reconnect_counter(), true);

// A queued frame: a PING leaves at once, the others wait for the end of the drain.
Status write_command(TlsStream& stream, const IoCommand& cmd) {
  return cmd.code == code_byte(MessageCode::Ping)
             ? write_frame(stream, cmd.code, cmd.payload)
             : write_frame_unflushed(stream, cmd.code, cmd.payload);
}

// A queued frame's bytes on the wire.
std::size_t frame_size(const IoCommand& cmd) { return 2 + cmd.payload.size(); }

// What the replay step needs of each kind of registry entry: its frame, the log field naming it,
// and the debug text once it went.
Result<std::vector<std::uint8_t>> replay_payload(std::uint32_t id,
                                                 const ActiveContractSubscription& e) {
  return subscription_payload(id, *e.contract);
}
Result<std::vector<std::uint8_t>> replay_payload(std::uint32_t id,
                                                 const ActiveFullSubscription& e) {
  const auto frame = full_stream_payload(id, e.sec_type);
  return std::vector<std::uint8_t>(frame.begin(), frame.end());
}
obs::Field subject(const ActiveContractSubscription& e) {
  return {"contract", contract_debug(*e.contract)};
}
obs::Field subject(const ActiveFullSubscription& e) {
  return {"sec_type", sec_type_display(e.sec_type)};
}
std::string_view replayed_text(const ActiveContractSubscription&) {
  return "re-subscribed on auto-reconnect";
}
std::string_view replayed_text(const ActiveFullSubscription&) {
  return "re-subscribed full-type on auto-reconnect";
}

// The loop's verdict after one step.
enum class Next : std::uint8_t { Continue, Reconnect, End };

class IoLoop {
 public:
  explicit IoLoop(IoContext ctx)
      : ctx_(std::move(ctx)),
        shared_(*ctx_.shared),
        random_(ctx_.random ? *ctx_.random : thread_random()),
        decode_{shared_.authenticated, shared_.shutdown, contracts_, delta_, random_},
        planner_(ctx_.policy, ctx_.waits, random_) {
    payload_.reserve(kMaxPayload);
  }
  ~IoLoop() { drop_stream(); }

  void run();

 private:
  // Publication: a full ring drops the event and counts it; events this thread makes itself
  // also log the drop.
  bool publish(StreamEvent&& e) { return shared_.ring->try_publish(std::move(e)); }
  // Data events are staged and shown to the consumer a run at a time (DESIGN.md, "Delivering
  // the feed's events"): before a read that may wait, that is when the stream holds no next frame
  // whole, and once kPublishRun events wait. Every other event shows the run with it.
  void stage(StreamEvent&& e) { shared_.ring->try_stage(std::move(e)); }
  void publish_due() {
    EventRing& ring = *shared_.ring;
    const std::int64_t waiting = ring.unpublished();
    if (waiting > 0 && (waiting >= kPublishRun || !holds_whole_frame(*ctx_.stream))) {
      ring.publish_staged();
    }
  }
  static constexpr std::int64_t kPublishRun = 32;
  void publish_own(StreamEvent&& e, std::string_view dropped_text) {
    if (!publish(std::move(e))) VELQOR_LOG(obs::Level::Warn, kTarget, dropped_text);
  }
  void disconnect(DisconnectReason reason, std::string_view dropped_text) {
    publish_own(events::Disconnected{reason}, dropped_text);
    shared_.authenticated.store(false);
    pending_ = reason;
  }
  void publish_reconnects_exhausted(DisconnectReason reason, std::uint32_t attempts) {
    shared_.reconnects_exhausted.store(true);
    publish_own(events::ReconnectsExhausted{reason, attempts},
                "ring full while publishing ReconnectsExhausted; dropped");
  }

  // The live socket. Its reads end within a slice whatever the peer does; once the session
  // stops, its writes wait for room a short grace at most, so this thread ends by itself within
  // a read slice and that grace of seeing the stop, and nobody has to cut the socket under it.
  void adopt_stream(std::unique_ptr<TlsStream> stream) {
    drop_stream();
    ctx_.stream = std::move(stream);
    use_logged_in(*ctx_.stream);
    server_ended_ = false;
  }
  // A logged-in connection: its writes bounded as below; a burst of commands (the queue's wake)
  // cuts its reads short, for the drain after the read, and its writes' waits take the queue
  // in (held_), so that a burst meets a full queue only past kHeldBack.
  void use_logged_in(TlsStream& stream) {
    bound_writes(stream);
    stream.work_while_waiting(&ctx_.commands->wake(), [this] { hold_queued(); });
  }
  // A connection's writes as a stop needs them: within the grace once it comes, and never far
  // behind the kernel's sending.
  void bound_writes(TlsStream& stream) {
    stream.bound_writes_after(&shared_.shutdown, kStopWriteGrace);
    const int unsent = kUnsentLimit;
    if (::setsockopt(stream.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent,
                     sizeof unsent) != 0) {
      VELQOR_LOG(obs::Level::Debug, kTarget, "no bound on the socket's unsent bytes",
                 {"error", std::system_category().message(errno)});
    }
  }
  void drop_stream() { ctx_.stream.reset(); }
  // The events of a login: the kept control frames as far as the ring has room beside
  // LoginSuccess (and Reconnected after a re-login), which are never the events given up; the
  // rest is counted as dropped with one warning.
  void publish_login(KeptEvents& kept, std::string permissions, bool reconnected);

  Next read_loop();
  // STOP to the server, once.
  void send_stop(std::string_view failure_text);
  // Where a busy machine leaves a stopping I/O thread unscheduled: the tests hold it up here.
  static void held_up_before_last_writes() {
    if (fault_points::fires(fault_points::Point::StopWriteDelay)) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
  void write_before_stop(std::string_view failure_text = "failed to send STOP frame on shutdown");
  // Once this connection is logged in, the server holds a session: a stop of the client's then
  // ends it with STOP (once), whatever the thread was doing.
  void stop_logged_in() {
    if (shared_.stop_requested.load() && !stop_sent_) write_before_stop();
  }
  // The client asked for the end (its flag comes first), or the session ends for a reason of its
  // own: no end of the connection is news then, nor a cause to reconnect.
  bool stopping() const { return shared_.stop_requested.load() || shared_.shutdown.load(); }
  Next on_event(StreamEvent&& e);
  bool stop_sent_ = false;
  // The server ended this connection (its end of the stream, or DISCONNECTED): a STOP it no
  // longer takes is no news either.
  bool server_ended_ = false;
  Next write_queued(bool after_replay);
  // The next command: the oldest held back, else the queue's.
  CommandChannel::ReceiveOutcome take(IoCommand& cmd);
  // Takes the queue in, as far as kHeldBack goes.
  void hold_queued();
  // Commands taken from the queue while a write waits for room, in the order queued, ahead of
  // the queue's: dropped as the queue's are (past kStopBacklog at a stop, at a reconnect).
  std::deque<IoCommand> held_;
  std::size_t held_bytes_ = 0;
  enum class Attempt : std::uint8_t { Connected, Failed, End };
  Next reconnect(DisconnectReason reason);
  std::optional<nanoseconds> ask_custom(DisconnectReason reason, std::uint32_t attempt,
                                        bool& ended);
  Attempt attempt(DisconnectReason& reason, std::uint32_t n, nanoseconds delay);
  Attempt end_logged_in() {
    stop_logged_in();
    return Attempt::End;
  }
  template <class Entry>
  std::optional<Attempt> replay_one(ReplayPacer& pacer, const Entry& entry);
  bool discard_commands();

  IoContext ctx_;
  SessionShared& shared_;
  RandomSource& random_;
  ContractMap contracts_;
  DeltaState delta_;
  DecodeContext decode_;
  ReconnectPlanner planner_;
  std::vector<std::uint8_t> payload_;
  std::optional<DisconnectReason> pending_;
  Clock::time_point last_frame_{};
  std::optional<Clock::time_point> first_frame_;
  std::optional<std::size_t> current_index_;
};

void IoLoop::publish_login(KeptEvents& kept, std::string permissions, bool reconnected) {
  EventRing& ring = *shared_.ring;
  const std::size_t reserved = reconnected ? 2 : 1;
  std::uint64_t dropped = kept.surplus();
  for (StreamEvent& e : kept.events()) {
    if (ring.free_slots() > reserved && publish(std::move(e))) continue;
    ++dropped;
  }
  kept.events().clear();
  if (dropped > 0) {
    ring.count_dropped(dropped);
    VELQOR_LOG(obs::Level::Warn, kTarget,
               reconnected ? "ring full while publishing post-reconnect control frame; dropped"
                           : "ring full while publishing pre-login control frame; dropped",
               {"dropped", dropped});
  }
  publish_own(events::LoginSuccess{std::move(permissions)},
              reconnected ? "ring full while publishing post-reconnect LoginSuccess; dropped"
                          : "ring full while publishing LoginSuccess; dropped");
  if (reconnected) {
    publish_own(events::Reconnected{}, "ring full while publishing Reconnected; dropped");
  }
}

void IoLoop::run() {
  use_logged_in(*ctx_.stream);
  publish_login(ctx_.kept, std::move(ctx_.permissions), false);
  current_index_ = find_server_index(ctx_.servers, shared_.current_server());
  while (true) {
    last_frame_ = Clock::now();
    first_frame_.reset();
    Next next;
    if (pending_) {
      if (shared_.shutdown.load()) return;
      next = reconnect(*pending_);
    } else {
      next = read_loop();
      shared_.ring->publish_staged();  // nothing staged waits for a reconnect
    }
    if (next == Next::End) return;
  }
}

Next IoLoop::read_loop() {
  while (true) {
    publish_due();
    if (shared_.shutdown.load()) {
      stop_logged_in();
      return Next::End;
    }
    auto read = read_frame(
        *ctx_.stream, payload_,
        FrameBounds{.progress_timeout = ctx_.read_deadline, .shutdown = &shared_.shutdown});
    const bool frame = read && read->kind == FrameRead::Kind::Frame;
    if (read && read->kind == FrameRead::Kind::Eof) server_ended_ = true;
    // A stop already requested wins over every other end of this read: a read the stop
    // abandoned or that failed, the read deadline (a busy machine may have held this thread past
    // it), the server's own end right at the stop. None is reported: the session ends with its
    // STOP.
    if (!frame && stopping()) {
      stop_logged_in();
      return Next::End;
    }
    // A frame's time is its first byte's, which the frame read took already.
    const auto now = frame ? read->first_byte : Clock::now();
    if (frame) {
      last_frame_ = now;
      // One reading of the system clock stamps both the session's last frame and the event.
      const std::uint64_t at = received_at_ns();
      shared_.last_event_ns.store(static_cast<std::int64_t>(at), std::memory_order_relaxed);
      if (!first_frame_) first_frame_ = now;
      if (auto event = decode_frame(read->code, payload_, decode_, at)) {
        if (const Next next = on_event(std::move(*event)); next != Next::Continue) return next;
      }
    } else if (read && read->kind == FrameRead::Kind::Eof) {
      VELQOR_LOG(obs::Level::Warn, kTarget, "STRELQ connection closed by server");
      disconnect(kUnspecified, "ring full while publishing Disconnected (Unspecified); dropped");
      return Next::Reconnect;
    } else if (read || is_read_timeout(read.error())) {
      // Nothing in this slice, or only a frame of an unknown code: neither is a sign of life.
      if (now - last_frame_ >= ctx_.read_deadline) {
        const bool flood = read.has_value();
        VELQOR_LOG(
            obs::Level::Warn, kTarget,
            flood ? "STRELQ delivering only unknown frames past the read deadline; reconnecting"
                  : "STRELQ read timed out (no frames inside the read deadline)",
            {"timeout_ms", saturating_ms(ctx_.read_deadline)},
            {"quiet_ms", saturating_ms(now - last_frame_)});
        disconnect(kTimedOut,
                   flood ? "ring full while publishing Disconnected (unknown-frame flood); dropped"
                         : "ring full while publishing Disconnected (TimedOut); dropped");
        return Next::Reconnect;
      }
    } else {
      VELQOR_LOG(obs::Level::Error, kTarget, "STRELQ read error",
                 {"error", read.error().display()});
      disconnect(kUnspecified, "ring full while publishing Disconnected (read error); dropped");
      return Next::Reconnect;
    }
    // The drain of the commands after every frame mostly finds nothing to do: no command held
    // or queued, nothing to flush, no stop asked for. That is seen from flags and buffers.
    if (held_.empty() && ctx_.commands->idle() && !ctx_.stream->flush_due() &&
        !shared_.stop_requested.load()) {
      continue;
    }
    // A write may wait for room: nothing staged waits with it.
    shared_.ring->publish_staged();
    const Next next = write_queued(false);
    if (next != Next::Continue) return next;
  }
}

void IoLoop::send_stop(std::string_view failure_text) {
  if (stop_sent_ || !ctx_.stream) return;
  stop_sent_ = true;
  if (Status s = strelq::send_stop(*ctx_.stream); !s) {
    // A peer that took nothing within the stop's grace has stopped reading, and a server that
    // ended the connection has gone: no news to either.
    const auto level =
        ctx_.stream->writes_given_up() || server_ended_ ? obs::Level::Debug : obs::Level::Warn;
    VELQOR_LOG(level, kTarget, failure_text, {"error", s.error().display()});
  } else if (Status ended = ctx_.stream->end_after_last_write(); !ended) {
    // Written is not yet read: the connection stays until the server has closed it, or the
    // grace ends. A peer that reads nothing within the grace is no news either.
    VELQOR_LOG(obs::Level::Debug, kTarget, "closing STRELQ connection before the server ended it",
               {"error", ended.error().display()});
  }
  VELQOR_LOG(obs::Level::Debug, kTarget, "sent STOP, I/O thread exiting");
}

// The client stopped the session while connected: the frames it queued before the stop leave
// in order as far as kStopBacklog goes, then STOP, and the rest of the queue is dropped. What
// the stream already took goes before them all, a frame the socket took part of first: no frame
// is torn. The Stop command itself may still be on its way; the client's request is enough.
// Writes that find no room within the stop's grace fail (the peer takes nothing more), and so do
// all after them on a broken connection: the STOP's failure, logged at debug level for a peer
// that stopped reading, says which it was.
void IoLoop::write_before_stop(std::string_view failure_text) {
  held_up_before_last_writes();
  std::size_t left = kStopBacklog;
  IoCommand cmd;
  while (take(cmd) == CommandChannel::ReceiveOutcome::Command &&
         cmd.kind != IoCommand::Kind::Stop) {
    const std::size_t bytes = frame_size(cmd);
    if (bytes > left) {
      VELQOR_LOG(obs::Level::Debug, kTarget, "dropping the frames still queued at the stop");
      break;
    }
    left -= bytes;
    if (!write_command(*ctx_.stream, cmd)) break;
  }
  send_stop(failure_text);
}

Next IoLoop::on_event(StreamEvent&& e) {
  if (const auto* r = std::get_if<events::ReqResponse>(&e)) {
    if (auto rejected = shared_.registry.on_req_response(r->req_id, r->result)) {
      VELQOR_LOG(obs::Level::Warn, kTarget,
                 "stream subscription rejected and dropped; it will not be replayed on reconnect",
                 {"req_id", rejected->req_id}, {"result", req_result_name(rejected->result)});
    }
    publish(std::move(e));
    return Next::Continue;
  }
  if (const auto* d = std::get_if<events::Disconnected>(&e)) {
    const DisconnectReason reason = d->reason;
    // The server's end of a session the client is stopping is the stop's end: no Disconnected,
    // no reconnect, and the STOP goes if the server still takes it. A permanent reason still
    // says that no login will do.
    if (!is_permanent(reason) && stopping()) {
      server_ended_ = true;
      stop_logged_in();
      return Next::End;
    }
    publish(std::move(e));
    if (is_permanent(reason)) {
      // The decoder has set the shutdown flag; the next pass ends the thread.
      publish_reconnects_exhausted(reason, 0);
      return Next::Continue;
    }
    shared_.authenticated.store(false);
    pending_ = reason;
    return Next::Reconnect;
  }
  if (is_data_event(e)) {
    stage(std::move(e));
  } else {
    publish(std::move(e));
  }
  return Next::Continue;
}

CommandChannel::ReceiveOutcome IoLoop::take(IoCommand& cmd) {
  if (held_.empty()) return ctx_.commands->try_receive(cmd);
  cmd = std::move(held_.front());
  held_.pop_front();
  held_bytes_ -= frame_size(cmd);
  return CommandChannel::ReceiveOutcome::Command;
}

void IoLoop::hold_queued() {
  IoCommand cmd;
  while (held_bytes_ < kHeldBack &&
         ctx_.commands->try_receive(cmd) == CommandChannel::ReceiveOutcome::Command) {
    held_bytes_ += frame_size(cmd);
    held_.push_back(std::move(cmd));
  }
}

// Writes the queued commands: after each read while connected, and once after a reconnect's
// replay (`after_replay`), where a failure only sends the attempt back to the decision.
Next IoLoop::write_queued(bool after_replay) {
  TlsStream& stream = *ctx_.stream;
  IoCommand cmd;
  Status written;
  auto end_with_stop = [&] {
    write_before_stop(after_replay ? "failed to send STOP frame on reconnect-path shutdown"
                                   : "failed to send STOP frame on shutdown");
    shared_.shutdown.store(true);
    return Next::End;
  };
  while (written) {
    // Once the client asked for the stop, what is left of the queue goes under the stop's bound.
    if (shared_.stop_requested.load()) return end_with_stop();
    switch (take(cmd)) {
      case CommandChannel::ReceiveOutcome::Closed:
        if (!after_replay) {
          VELQOR_LOG(obs::Level::Debug, kTarget,
                     "command channel disconnected, I/O thread exiting");
        }
        shared_.shutdown.store(true);
        // The handle is gone: it asked for the stop, also when its Stop found no room.
        stop_logged_in();
        return Next::End;
      case CommandChannel::ReceiveOutcome::Empty:
        // Frames written without flush leave with this pass.
        written = stream.flush();
        if (written) return Next::Continue;
        break;
      case CommandChannel::ReceiveOutcome::Command:
        if (cmd.kind == IoCommand::Kind::Stop) return end_with_stop();
        written = write_command(stream, cmd);
        break;
    }
  }
  // A failed write or flush once the session is stopping (the peer took nothing within the
  // stop's grace): the thread ends; nothing is reconnected, so nothing is reported.
  if (shared_.shutdown.load()) {
    stop_logged_in();
    return Next::End;
  }
  // Otherwise the socket is broken.
  if (after_replay) {
    VELQOR_LOG(obs::Level::Warn, kTarget,
               "queued-frame write failed on reconnect; treating socket as broken and reconnecting",
               {"error", written.error().display()});
    return Next::Reconnect;
  }
  VELQOR_LOG(obs::Level::Warn, kTarget,
             "frame write failed; treating socket as broken and reconnecting",
             {"error", written.error().display()});
  disconnect(kUnspecified, "ring full while publishing Disconnected (write error); dropped");
  return Next::Reconnect;
}

// Commands met while there is no usable connection: frames are dropped (the registry replays
// what they subscribed); Stop or a closed channel sets the shutdown flag. True when it did.
bool IoLoop::discard_commands() {
  IoCommand cmd;
  while (true) {
    switch (take(cmd)) {
      case CommandChannel::ReceiveOutcome::Empty:
        return false;
      case CommandChannel::ReceiveOutcome::Closed:
        shared_.shutdown.store(true);
        return true;
      case CommandChannel::ReceiveOutcome::Command:
        if (cmd.kind == IoCommand::Kind::Stop) {
          shared_.shutdown.store(true);
          return true;
        }
        break;
    }
  }
}

// A Custom policy's callable runs on a thread of its own (it may block or never return); this
// thread waits for its answer in slices, watching the shutdown flag.
std::optional<nanoseconds> IoLoop::ask_custom(DisconnectReason reason, std::uint32_t attempt,
                                              bool& ended) {
  const auto* custom = std::get_if<config::ReconnectPolicy::Custom>(&planner_.policy().v);
  if (!custom || !custom->decide) return std::nullopt;
  struct Answer {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::optional<nanoseconds> delay;
  };
  auto answer = std::make_shared<Answer>();
  auto decide = custom->decide;
  auto body = [answer, decide, reason, attempt]() VELQOR_CATCHES_FORCED_UNWIND {
    std::optional<nanoseconds> delay;
    const auto give = [&] {
      std::lock_guard lock(answer->mutex);
      answer->delay = delay;
      answer->done = true;
      answer->cv.notify_all();
    };
    try {
      delay = (*decide)(reason, attempt);
    } catch (const abi::__forced_unwind&) {
      // A callable that ends its thread (pthread_exit) unwinds to its end, and counts as one
      // that failed: the loop's wait for its answer ends.
      delay.reset();
      give();
      throw;
    } catch (...) {
      delay.reset();  // a failing callable counts as no delay
    }
    give();
  };
  auto thread = OwnedThread::spawn("velqor-reconnect-decision", body);
  if (!thread) {
    body();
  } else {
    thread->release_to_joiner();  // never waited for: the process joiner owns it
  }
  std::unique_lock lock(answer->mutex);
  while (!answer->done) {
    answer->cv.wait_for(lock, std::chrono::milliseconds(100));
    if (!answer->done && shared_.shutdown.load()) {
      ended = true;
      return std::nullopt;
    }
  }
  return answer->delay;
}

Next IoLoop::reconnect(DisconnectReason reason) {
  while (true) {
    // Disconnected is published: the old socket (or the failed attempt's) closes before the
    // wait, so a server that allows one connection per account takes the re-login.
    drop_stream();
    if (shared_.shutdown.load()) return Next::End;
    ReconnectStep step = planner_.decide(reason, Clock::now(), first_frame_, current_index_);
    if (step.kind == ReconnectStep::Kind::AskCallback) {
      bool ended = false;
      const auto delay = ask_custom(reason, step.attempt, ended);
      if (ended || shared_.shutdown.load()) return Next::End;
      step = planner_.custom_answer(reason, step.attempt, delay);
    }
    if (step.kind == ReconnectStep::Kind::GiveUp) {
      publish_reconnects_exhausted(reason, step.attempt);
      return Next::End;
    }
    VELQOR_LOG(obs::Level::Info, kTarget, "auto-reconnecting STRELQ",
               {"reason", reason_name(reason)}, {"attempt", step.attempt},
               {"delay_ms", saturating_ms(step.delay)});
    reconnect_counter().add();
    publish_own(events::Reconnecting{reason, step.attempt, saturating_ms(step.delay)},
                "ring full while publishing Reconnecting; dropped");
    switch (attempt(reason, step.attempt, step.delay)) {
      case Attempt::End:
        return Next::End;
      case Attempt::Connected:
        pending_.reset();
        return Next::Continue;
      case Attempt::Failed:
        first_frame_.reset();  // the failed attempt delivered nothing
        break;
    }
  }
}

IoLoop::Attempt IoLoop::attempt(DisconnectReason& reason, std::uint32_t n, nanoseconds delay) {
  if (!sleep_until(deadline_after(delay), shared_.shutdown)) return Attempt::End;
  if (discard_commands()) return Attempt::End;

  const auto servers = ordered_servers(ctx_.servers, planner_.preferred_server());
  auto connected =
      connect_servers(servers, ctx_.socket, shared_.shutdown, *ctx_.connector, &shared_.connecting);
  // The slot let a shutdown cut the connect short; from here on nobody cuts this socket: a server
  // that answers the credentials holds a logged-in session, which a stop must end with STOP. The
  // login reads in slices and its writes wait at most the stop's grace once the session stops,
  // so a stop is still seen within a slice.
  shared_.connecting.clear();
  // A step a stop cut short ends the session there, without a word: nothing is retried and no
  // server failed.
  if (!connected) {
    if (shared_.shutdown.load()) return Attempt::End;
    VELQOR_LOG(obs::Level::Warn, kTarget, "reconnection failed, will retry",
               {"error", connected.error().display()});
    return Attempt::Failed;
  }
  VELQOR_LOG(obs::Level::Info, kTarget, "reconnected to STRELQ server",
             {"server", connected->server});

  TlsStream& fresh = *connected->stream;
  bound_writes(fresh);
  fresh.set_read_timeout(ctx_.read_slice);
  if (auto payload = auth::credentials_payload(*ctx_.credentials); !payload) {
    VELQOR_LOG(obs::Level::Error, kTarget, "credentials payload invalid; aborting reconnect",
               {"error", payload.error().display()});
    // Nothing can log in again: the session gives up rather than ending quietly.
    publish_reconnects_exhausted(reason, n);
    shared_.shutdown.store(true);
    return Attempt::End;
  } else if (shared_.shutdown.load()) {
    // No stopper cuts this socket, so the attempt looks at the stop itself, last thing before
    // the credentials: a stop seen here ends it with nothing written (the server logs nobody
    // in). A stop that comes later finds them on their way, and the login sees it within a
    // slice: the connection then ends with STOP, before METADATA too (the server's answer may be
    // on its way), as a start's does.
    return Attempt::End;
  } else if (Status s = write_frame(fresh, code_byte(MessageCode::Credentials), payload->bytes());
             !s) {
    if (shared_.shutdown.load()) return Attempt::End;
    VELQOR_LOG(obs::Level::Warn, kTarget, "failed to send credentials on reconnect",
               {"error", s.error().display()});
    return Attempt::Failed;
  }
  fault_points::hold(fault_points::Point::LoginSent, shared_.shutdown);
  KeptEvents kept(shared_.ring->capacity() - 1);
  auto login = await_metadata(fresh, kept, ctx_.read_deadline, &shared_.shutdown);
  if (!login) {
    if (shared_.shutdown.load()) {
      // The server may have logged this connection in: it ends as a stopped session's does.
      if (strelq::send_stop(fresh)) (void)fresh.end_after_last_write();
      return Attempt::End;
    }
    VELQOR_LOG(obs::Level::Warn, kTarget, "login failed on reconnect",
               {"error", login.error().display()});
    return Attempt::Failed;
  }
  if (const auto* refused = std::get_if<Rejected>(&*login)) {
    const DisconnectReason r = refused->reason;
    hint_credentials(r);
    VELQOR_LOG(obs::Level::Warn, kTarget, "server rejected login on reconnect",
               {"reason", reason_name(r)});
    if (is_permanent(r)) {
      VELQOR_LOG(obs::Level::Error, kTarget,
                 "permanent login rejection on reconnect -- exiting I/O loop",
                 {"reason", reason_name(r)});
      publish_own(events::Disconnected{r},
                  "ring full while publishing permanent-rejection Disconnected; dropped");
      publish_reconnects_exhausted(r, n);
      shared_.shutdown.store(true);
      return Attempt::End;
    }
    reason = r;
    return Attempt::Failed;
  }
  std::string permissions = std::move(std::get<LoggedIn>(*login).permissions);
  VELQOR_LOG(obs::Level::Info, kTarget, "re-authenticated on reconnect",
             {"permissions", permissions});

  shared_.set_server(connected->server);
  current_index_ = find_server_index(ctx_.servers, connected->server);
  reset_decoding(decode_);
  adopt_stream(std::move(connected->stream));

  // A stop from here on drops the rest of the replay and says STOP (stop_logged_in), the Stop
  // command that discard_commands() may have taken included.
  bool stop = false;
  const RegistrySnapshot snapshot =
      shared_.registry.snapshot_for_replay([&] { stop = discard_commands(); });
  if (stop || shared_.shutdown.load()) return end_logged_in();

  // Replay, one pacer over both lists.
  ReplayPacer pacer(ctx_.replay_pace_ms, ctx_.replay_burst_size);
  for (const ActiveContractSubscription& entry : snapshot.contracts) {
    if (auto ended = replay_one(pacer, entry)) return *ended;
  }
  for (const ActiveFullSubscription& entry : snapshot.full) {
    if (auto ended = replay_one(pacer, entry)) return *ended;
  }
  if (!snapshot.contracts.empty() || !snapshot.full.empty()) {
    if (Status s = ctx_.stream->flush(); !s) {
      if (shared_.shutdown.load()) return end_logged_in();
      VELQOR_LOG(obs::Level::Warn, kTarget,
                 "re-subscribe batch flush failed; treating socket as broken and reconnecting",
                 {"error", s.error().display()});
      return Attempt::Failed;
    }
  }
  switch (write_queued(true)) {
    case Next::End:
      return end_logged_in();
    case Next::Reconnect:
      return Attempt::Failed;
    case Next::Continue:
      break;
  }
  if (shared_.shutdown.load()) return end_logged_in();

  shared_.authenticated.store(true);
  shared_.last_event_ns.store(unix_time_ns(), std::memory_order_relaxed);
  publish_login(kept, std::move(permissions), true);
  return Attempt::Connected;
}

// One subscription of the replay: its frame under a fresh request id, recorded against its
// entry, then the pacing (a flush and a pause after each burst). Nothing while the replay goes
// on; the attempt's verdict when it ends here.
template <class Entry>
std::optional<IoLoop::Attempt> IoLoop::replay_one(ReplayPacer& pacer, const Entry& entry) {
  TlsStream& stream = *ctx_.stream;
  const std::uint32_t id = shared_.next_request_id();
  const auto frame = replay_payload(id, entry);
  if (!frame) {
    VELQOR_LOG(obs::Level::Warn, kTarget, "skipping re-subscribe; contract no longer encodes",
               {"error", frame.error().display()}, subject(entry));
    return std::nullopt;
  }
  if (Status s = write_frame_unflushed(stream, subscribe_code(entry.kind), *frame); !s) {
    if (shared_.shutdown.load()) return end_logged_in();
    VELQOR_LOG(obs::Level::Warn, kTarget,
               "re-subscribe write failed; treating socket as broken and reconnecting",
               {"error", s.error().display()}, subject(entry), {"req_id", id});
    return Attempt::Failed;
  }
  shared_.registry.record_replayed(id, entry);
  VELQOR_LOG(obs::Level::Debug, kTarget, replayed_text(entry), {"kind", kind_name(entry.kind)},
             subject(entry), {"req_id", id});
  if (pacer.step()) {
    if (Status s = stream.flush(); !s) {
      if (shared_.shutdown.load()) return end_logged_in();
      VELQOR_LOG(obs::Level::Warn, kTarget,
                 "re-subscribe burst flush failed; treating socket as broken and reconnecting",
                 {"error", s.error().display()});
      return Attempt::Failed;
    }
    sleep_until(deadline_after(pacer.pause(random_)), shared_.shutdown);
  }
  if (shared_.shutdown.load()) return end_logged_in();
  return std::nullopt;
}

}  // namespace

VELQOR_CATCHES_FORCED_UNWIND void run_io_loop(IoContext ctx) {
  SessionShared& shared = *ctx.shared;
  std::shared_ptr<SessionShared> keep = ctx.shared;
  std::shared_ptr<CommandChannel> commands = ctx.commands;
  shared.io_thread.store(std::this_thread::get_id());
  // A fault ends the thread; every status reader must then see the session as dead.
  const auto failed = [&] {
    shared.abnormal_end->store(true);
    shared.authenticated.store(false);
    shared.shutdown.store(true);
  };
  const auto ended = [&] {
    commands->close_receiver();
    shared.io_ended.store(true);
    shared.wake_ping();
    shared.ring->end_producer();
  };
  try {
    IoLoop loop(std::move(ctx));
    loop.run();
  } catch (const abi::__forced_unwind&) {
    // A thread ended inside code it ran (a log sink's pthread_exit) unwinds to its end, and the
    // session ends with it as on a fault: its dispatcher and its stop see it dead.
    failed();
    ended();
    throw;
  } catch (...) {
    failed();
  }
  ended();
  VELQOR_LOG(obs::Level::Debug, kTarget, "strelq-io thread exiting");
}

void run_ping_loop(CommandChannel::Sender sender, std::shared_ptr<SessionShared> shared,
                   nanoseconds interval) {
  // Ends on shutdown, and also once the I/O thread has gone (it then takes no more pings); either
  // wakes it at once.
  auto wait = [&](nanoseconds d) {
    const auto until = deadline_after(d);
    std::unique_lock lock(shared->ping_mutex);
    while (!shared->shutdown.load() && !shared->io_ended.load() && Clock::now() < until) {
      shared->ping_wake.wait_for(
          lock, std::min<nanoseconds>(until - Clock::now(), std::chrono::milliseconds(100)));
    }
  };
  wait(std::chrono::seconds(2));
  while (!shared->shutdown.load() && !shared->io_ended.load()) {
    if (shared->authenticated.load()) {
      const auto outcome = sender.try_send(
          IoCommand::frame(code_byte(MessageCode::Ping), std::vector<std::uint8_t>{0}));
      if (outcome == CommandChannel::SendOutcome::Closed) break;
    }
    wait(interval);
  }
  VELQOR_LOG(obs::Level::Debug, "velqor::strelq::io_loop::ping", "strelq-ping thread exiting");
}

}  // namespace velqor::strelq::detail
