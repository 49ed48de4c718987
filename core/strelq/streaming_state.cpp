#include "core/strelq/streaming_state.hpp"

#include <cerrno>
#include <functional>
#include <stdexcept>
#include <system_error>

#include "core/async/foreign_caller.hpp"
#include "core/async/runtime.hpp"
#include "core/observability/log.hpp"
#include "core/observability/metrics.hpp"
#include "core/strelq/recorder_tap.hpp"
#include "core/util/fault_points.hpp"
#include "core/util/forced_unwind.hpp"
#include "core/util/tls_threads.hpp"

namespace velqor::strelq {
namespace {

constexpr std::string_view kClientTarget = "velqor::client";
constexpr std::string_view kNotStarted = "streaming not started -- call start_streaming() first";
constexpr std::string_view kStoppedDuringReconnect =
    "reconnect superseded by a stop made while it ran: the feed stays stopped";
constexpr auto kHaltAfter = std::chrono::milliseconds(250);

// A fault of a dispatcher's own machinery that the tests provoke (fault_points.hpp).
void injected_fault(fault_points::Point point) {
  if (fault_points::fires(point)) throw std::runtime_error(std::string(fault_points::kInjected));
}

Result<OwnedThread> spawn_dispatcher(std::string_view name, std::move_only_function<void()> body) {
  if (fault_points::fires(fault_points::Point::DispatcherSpawn)) {
    return std::unexpected(Error::Io{EAGAIN, std::generic_category().message(EAGAIN)});
  }
  return OwnedThread::spawn(name, std::move(body));
}

}  // namespace

Error not_started_error() {
  return Error::Stream{StreamErrorKind::Disconnected, std::string(kNotStarted)};
}

bool is_not_started(const Error& e) {
  const auto* stream = e.get<Error::Stream>();
  return stream && stream->kind == StreamErrorKind::Disconnected && stream->message == kNotStarted;
}

Error stopped_during_reconnect_error() {
  return Error::Stream{StreamErrorKind::Disconnected, std::string(kStoppedDuringReconnect)};
}

bool is_stopped_during_reconnect(const Error& e) {
  const auto* stream = e.get<Error::Stream>();
  return stream && stream->kind == StreamErrorKind::Disconnected &&
         stream->message == kStoppedDuringReconnect;
}

StreamingState::~StreamingState() {
  // In a forked child no dispatcher of this state runs (nor may its lock be taken).
  if (inherited()) return;
  {
    std::lock_guard lock(link_->mutex);
    link_->state = nullptr;
  }
  stop();
}

VELQOR_CATCHES_FORCED_UNWIND void StreamingState::run_dispatcher(
    std::shared_ptr<Link> link, std::shared_ptr<Session> session, Sink sink,
    std::shared_ptr<RecorderSlot> recording, std::shared_ptr<std::atomic<bool>> halt,
    std::shared_ptr<std::atomic<bool>> gate, DispatcherTexts texts) {
  auto record = [&](std::string text) {
    std::lock_guard lock(link->mutex);
    if (link->state) link->state->record_failure(std::this_thread::get_id(), std::move(text));
  };
  // The starter publishes the session and the Running state before it opens the gate.
  while (!gate->load(std::memory_order_acquire))
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  DrainStatus end = DrainStatus::Drained;
  try {
    injected_fault(fault_points::Point::DispatcherLoop);
    sink->on_start(*session);
    std::optional<std::chrono::steady_clock::time_point> empty_since;
    // This dispatcher's end of the recording, while there is one.
    std::optional<Recorder::Tap> tap;
    auto one_event = [&](const StreamEvent& e) {
      if (halt->load(std::memory_order_relaxed)) return;  // halted: the rest of the pass is dropped
      // Recorded as it is delivered, so a recording holds what the sink was handed.
      if (tap) (*tap)(e);
      sink->deliver(e);
    };
    while (true) {
      if (std::shared_ptr<Recorder> recorder = recording->current();
          recorder != (tap ? tap->recorder() : nullptr)) {
        tap.reset();
        if (recorder) tap.emplace(std::move(recorder));
      }
      std::optional<StreamEvent> report = tap ? tap->take_report() : std::nullopt;
      const DrainResult r = sink->run_pass([&] {
        if (report) {
          try {
            sink->deliver(*report);
          } catch (const abi::__forced_unwind&) {
            throw;
          } catch (...) {
            session->add_handler_fault();
          }
        }
        return session->drain(one_event);
      });
      if (tap) tap->wait_for_room(*halt);
      if (r.status == DrainStatus::Ended || r.status == DrainStatus::EndedAbnormally) {
        end = r.status;
        break;
      }
      if (halt->load()) break;
      if (r.status == DrainStatus::Drained && r.delivered > 0) {
        empty_since.reset();
        continue;
      }
      // A recording's oldest unwritten event passing its flush is looked at when it does.
      if (tap) {
        session->idle_wait(empty_since, std::min<std::chrono::nanoseconds>(
                                            tap->due_in(), std::chrono::milliseconds(100)));
      } else {
        session->idle_wait(empty_since);
      }
    }
    if (end == DrainStatus::EndedAbnormally) record(std::string(kIoThreadFailed));
    sink->on_end(end, *session);
  } catch (const abi::__forced_unwind&) {
    // A thread ended inside what it ran unwinds to its end; the session fails as on a fault of
    // the loop, so that its owner learns that nothing more is delivered.
    record(std::string(kDispatcherThreadEnded));
    VELQOR_LOG(obs::Level::Error, texts.log_target, texts.loop_fault,
               {"reason", kDispatcherThreadEnded});
    throw;
  } catch (...) {
    std::string text = fault_text(std::current_exception());
    record(text);
    if (texts.loop_fault_reason) {
      VELQOR_LOG(obs::Level::Error, texts.log_target, texts.loop_fault, {"reason", text});
    } else {
      VELQOR_LOG(obs::Level::Error, texts.log_target, texts.loop_fault);
    }
  }
}

Result<Started> StreamingState::start(std::shared_ptr<const auth::Credentials> credentials,
                                      const config::Config& config, Sink sink, bool drain_tracked,
                                      SessionOptions options, StartHooks hooks) {
  auto session = start_session(std::move(credentials), config, std::move(sink), drain_tracked,
                               options, std::move(hooks), std::nullopt);
  if (!session) return std::unexpected(std::move(session.error()));
  return *session ? Started::Live : Started::Superseded;
}

bool StreamingState::stopped_since(std::uint64_t done) const {
  std::lock_guard lock(mutex_);
  return stops_begun_ > done;
}

Result<std::shared_ptr<Session>> StreamingState::start_session(
    std::shared_ptr<const auth::Credentials> credentials, const config::Config& config, Sink sink,
    bool drain_tracked, SessionOptions options, StartHooks hooks,
    std::optional<std::uint64_t> gives_way_after) {
  if (inherited()) return std::unexpected(runtime::stale_client());
  const EdgeLockGuard serial(start_lock_);
  if (!serial.held()) return std::unexpected(runtime::past_exit_edge());
  auto superseded = [&] { return gives_way_after && stopped_since(*gives_way_after); };
  // A reconnect's stop came in between its two steps: nothing to connect for.
  if (superseded()) return std::unexpected(stopped_during_reconnect_error());
  if (live_session()) {
    return std::unexpected(
        Error::Stream{StreamErrorKind::ConnectionRefused, "streaming already started"});
  }
  if (hooks.abort) options.abort = hooks.abort;
  auto session = Session::start(std::move(credentials), config, options);
  if (!session) return std::unexpected(std::move(session.error()));
  // A stop made during the login (it waits for this lock), or a start given up by its starter:
  // released here, before any event of it was delivered, the new session is stopped (its STOP
  // sent) and its threads joined, all before the lock goes to the stop.
  if (superseded()) return std::unexpected(stopped_during_reconnect_error());
  if (hooks.settle && !hooks.settle()) return nullptr;
  // Before the session is live: an unsubscribe it takes from then on withdraws what it names.
  if (hooks.restore) (*session)->expect_restore(*hooks.restore);
  auto halt = std::make_shared<std::atomic<bool>>(false);
  auto gate = std::make_shared<std::atomic<bool>>(false);
  auto thread = spawn_dispatcher(
      texts_.thread_name, [link = link_, s = *session, sink, recording = recording_, halt, gate,
                           texts = texts_]() mutable {
        run_dispatcher(std::move(link), std::move(s), std::move(sink), std::move(recording),
                       std::move(halt), std::move(gate), texts);
        injected_fault(fault_points::Point::DispatcherEnd);
      });
  if (!thread) {
    const auto* io = thread.error().get<Error::Io>();
    return std::unexpected(Error::Stream{
        StreamErrorKind::ConnectionRefused,
        std::string(kDispatcherSpawnFailed) + (io ? io->text : thread.error().display())});
  }
  std::shared_ptr<Session> live = *session;
  {
    // The session is new: its counters, which its I/O thread may already be raising, are all
    // this session's own.
    std::lock_guard lock(mutex_);
    live_ = std::move(*session);
    dispatcher_ = Running{std::move(*thread), halt, drain_tracked, std::move(sink)};
    if (hooks.generation) *hooks.generation = generation_;
  }
  gate->store(true, std::memory_order_release);
  return live;
}

// Counts its stop as done as the last copy of its turn goes. Through the link: a turn may outlive
// its state (a stop given up by Ctrl-C runs on to its end).
struct StreamingState::StopTurn::Count {
  std::shared_ptr<Link> link;
  ~Count() {
    std::lock_guard link_lock(link->mutex);
    if (link->state == nullptr) return;
    std::lock_guard lock(link->state->mutex_);
    ++link->state->stops_done_;
  }
};

StreamingState::StopTurn StreamingState::begin_stop() {
  StopTurn turn;
  if (inherited()) return turn;
  {
    std::lock_guard lock(mutex_);
    ++stops_begun_;
    saved_.reset();
  }
  turn.count_ = std::make_shared<StopTurn::Count>(link_);
  return turn;
}

std::uint64_t StreamingState::stops_done() const {
  if (inherited()) return 0;
  std::lock_guard lock(mutex_);
  return stops_done_;
}

void StreamingState::stop(std::optional<std::uint64_t> generation, StopJoin join) {
  if (generation) {
    stop_and_join(generation, join, nullptr);
    return;
  }
  const StopTurn turn = begin_stop();
  stop(turn, join);
}

void StreamingState::stop(const StopTurn&, StopJoin join) {
  stop_and_join(std::nullopt, join, nullptr);
}

void StreamingState::stop_while(const StopTurn&, const std::function<bool()>& keep_waiting) {
  stop_and_join(std::nullopt, StopJoin::Wait, &keep_waiting);
}

std::optional<SubscriptionLists> StreamingState::stop_keeping(std::uint64_t gives_way_after) {
  fault_points::hold(fault_points::Point::ReconnectStop);
  SubscriptionLists kept;
  if (!stop_and_join(std::nullopt, StopJoin::Wait, nullptr, &kept, gives_way_after)) {
    return std::nullopt;
  }
  return kept;
}

bool StreamingState::stop_and_join(std::optional<std::uint64_t> generation, StopJoin join,
                                   const std::function<bool()>* keep_waiting,
                                   SubscriptionLists* kept, std::uint64_t gives_way_after) {
  // The child owns none of the parent's threads: the session and the dispatcher are left as they
  // are, unsignalled and unjoined.
  if (inherited()) return true;
  // Every stop but a reconnect's own ends the recording, once the dispatcher is done with it.
  struct EndsRecording {
    StreamingState* state;
    ~EndsRecording() {
      if (state) state->end_recording();
    }
  } ends_recording{kept ? nullptr : this};
  // A stop of the program's (not a reconnect's own, nor one of a session that may be gone) was
  // counted as its turn began, before it waits here: a reconnect logging in under the start lock
  // then gives way to it.
  if (!generation && !kept) fault_points::hold(fault_points::Point::StopCounted);
  std::shared_ptr<Session> session;
  std::optional<Running> running;
  {
    // Past the exit's edge taken without it: a start whose login parked holds it for good, and
    // can no longer make a live session either.
    const EdgeLockGuard serial(start_lock_);
    std::lock_guard lock(mutex_);
    if (generation && *generation != generation_) {
      ends_recording.state = nullptr;
      return true;
    }
    // Decided with the lock a start takes: a session live now that a stop begun since the
    // reconnect began has let a later start make is not the reconnect's to stop.
    if (kept && stops_begun_ > gives_way_after) return false;
    if (!generation) {
      if (kept && !live_ && saved_) *kept = std::move(*saved_);
      saved_.reset();
    }
    if (!live_) return true;
    session = std::move(live_);
    ++generation_;
    if (auto* r = std::get_if<Running>(&dispatcher_)) running = std::move(*r);
    dispatcher_ = std::monostate{};
  }
  if (running && running->drain_tracked) {
    std::lock_guard lock(retired_mutex_);
    std::erase_if(retired_, [](const auto& m) { return m->is_set(); });
    retired_.push_back(session->drain_marker());
  }
  SubscriptionLists closed = session->shutdown();
  if (kept) *kept = std::move(closed);
  fault_points::hold(fault_points::Point::StopJoin);
  if (running) {
    if (running->thread.is_current() || session->on_io_thread()) {
      // A thread never waits for itself: this dispatcher ends by itself after its event.
      running->thread.release_to_joiner();
    } else {
      // Waits while the dispatcher runs, and `keep_waiting` (when given) lets it. Past the exit's
      // edge the session's end may never reach the dispatcher (its I/O thread parked): it is
      // halted at once, and waited for no longer than the edge's deadline.
      bool given_up = false;
      auto wait_until = [&](std::chrono::steady_clock::time_point deadline) {
        while (!running->thread.settled() && !given_up &&
               std::chrono::steady_clock::now() < std::min(deadline, past_edge_deadline())) {
          if (keep_waiting && !(*keep_waiting)()) {
            given_up = true;
          } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }
      };
      if (!exit_edge_passed()) wait_until(std::chrono::steady_clock::now() + kHaltAfter);
      if (!running->thread.settled()) {
        running->halt->store(true);
        running->sink->halt();
      }
      if (keep_waiting) wait_until(std::chrono::steady_clock::time_point::max());
      if ((join == StopJoin::Detach || keep_waiting) && !running->thread.finished()) {
        // Busy in a callback: the drain marker tells the closer when it has finished.
        running->thread.release_to_joiner();
      } else if (auto fault = running->thread.join()) {
        VELQOR_LOG(obs::Level::Error, texts_.log_target, texts_.join_fault, {"reason", *fault});
        std::lock_guard lock(mutex_);
        if (std::holds_alternative<std::monostate>(dispatcher_)) dispatcher_ = Failed{*fault};
      }
    }
  }
  const SessionStats st = session->stats();
  retired_dropped_.fetch_add(st.dropped_events);
  retired_panics_.fetch_add(st.handler_faults);
  return true;
}

Status StreamingState::reconnect(std::shared_ptr<const auth::Credentials> credentials,
                                 const config::Config& config, Sink sink, SessionOptions options,
                                 StartHooks hooks) {
  if (inherited()) return std::unexpected(runtime::stale_client());
  metrics::counter_add("velqor.strelq.reconnects");
  fault_points::hold(fault_points::Point::ReconnectBegun);
  const std::uint64_t seen = hooks.stops_done ? *hooks.stops_done : stops_done();
  // One at a time, from the stop to the end of the restore: a reconnect that stopped the session
  // of one still starting or restoring would take none of the subscriptions that one holds, and
  // one starting beside another would find the feed taken ("streaming already started") and
  // keep what it took where the next reconnect no longer looks.
  if (!reconnect_turn_.try_lock()) {
    fault_points::hold(fault_points::Point::ReconnectWaits);
    if (!reconnect_turn_.lock()) return std::unexpected(runtime::past_exit_edge());
  }
  const EdgeLockGuard turn(reconnect_turn_, std::adopt_lock);
  if (hooks.turn && !hooks.turn()) {
    return std::unexpected(stopped_since(seen) ? stopped_during_reconnect_error()
                                               : not_started_error());
  }
  std::optional<SubscriptionLists> taken = stop_keeping(seen);
  if (!taken) return std::unexpected(stopped_during_reconnect_error());
  auto kept = std::make_shared<SubscriptionLists>(std::move(*taken));
  hooks.restore = kept;
  auto started = start_session(std::move(credentials), config, std::move(sink), true, options,
                               std::move(hooks), seen);
  if (!started || !*started) {
    std::lock_guard lock(mutex_);
    // Given way to a stop, or given up by `hooks.settle` (for a stop too): the stop forgot the
    // subscriptions, and nothing is kept.
    if (stops_begun_ > seen || started.has_value()) {
      return std::unexpected(stopped_during_reconnect_error());
    }
    saved_ = std::move(*kept);
    return std::unexpected(std::move(started.error()));
  }
  Status restored = kept->empty() ? Status{} : (*started)->restore_subscriptions();
  // A stop that came once the session was live has stopped it, or is about to: what failed of
  // the restore failed for the stop.
  if (stopped_since(seen)) return std::unexpected(stopped_during_reconnect_error());
  return restored;
}

Status StreamingState::attach_recorder(std::shared_ptr<Recorder> recorder) {
  if (inherited()) return std::unexpected(runtime::stale_client());
  std::lock_guard lock(recording_->mutex);
  if (recording_->recorder && recording_->recorder->running()) {
    return std::unexpected(Error::Stream{
        StreamErrorKind::ConnectionRefused,
        "a recording of this feed is already running -- stop it before recording again"});
  }
  recording_->recorder = std::move(recorder);
  return {};
}

void StreamingState::detach_recorder(const std::shared_ptr<Recorder>& recorder) {
  if (inherited()) return;
  {
    std::lock_guard lock(recording_->mutex);
    if (recording_->recorder == recorder) recording_->recorder.reset();
  }
  // A dispatcher still in its pass may tap it once more: a stopped recorder takes nothing.
  recorder->stop();
}

void StreamingState::end_recording() {
  std::shared_ptr<Recorder> recorder;
  {
    std::lock_guard lock(recording_->mutex);
    recorder = std::move(recording_->recorder);
  }
  if (recorder) recorder->stop();
}

void StreamingState::stop_on_own_thread(std::shared_ptr<StreamingState> state,
                                        std::optional<std::uint64_t> generation) {
  if (!state || state->inherited()) return;  // nothing of it to stop in a forked child
  auto thread = OwnedThread::spawn("velqor-client-drop-detach", [state, generation]() mutable {
    state->stop(generation);
    state.reset();
  });
  if (thread) {
    thread->release_to_joiner();
    return;
  }
  // Past the exit's edge no thread starts, and nothing could be sent: the refusal is no news.
  const bool tell = !exit_edge_passed();
  // Not here while a thread of the runtime's blocking pool can take it: the release may hold a
  // lock that the threads the stop joins need (the interpreter's, for a Python object released).
  if (runtime::post_blocking([state, generation] { state->stop(generation); })) {
    if (tell) {
      VELQOR_LOG(obs::Level::Warn, kClientTarget,
                 "failed to spawn velqor-client-drop-detach; running teardown on the blocking pool",
                 {"error", thread.error().display()});
    }
    return;
  }
  if (tell) {
    VELQOR_LOG(obs::Level::Warn, kClientTarget,
               "failed to spawn velqor-client-drop-detach; running teardown inline",
               {"error", thread.error().display()});
  }
  state->stop(generation);
}

void StreamingState::release_in_background(std::shared_ptr<StreamingState> state) {
  stop_on_own_thread(std::move(state), std::nullopt);
}

void StreamingState::stop_in_background(std::shared_ptr<StreamingState> state,
                                        std::uint64_t generation) {
  stop_on_own_thread(std::move(state), generation);
}

void StreamingState::record_failure(std::thread::id thread, std::string text) {
  std::lock_guard lock(mutex_);
  auto* r = std::get_if<Running>(&dispatcher_);
  if (!r || r->thread.id() != thread) return;
  // The thread is ours: it ends by itself, the process joiner takes its handle.
  r->thread.release_to_joiner();
  dispatcher_ = Failed{std::move(text)};
}

Status StreamingState::subscribe(const Subscription& sub) { return through_live(sub, false); }
Status StreamingState::unsubscribe(const Subscription& sub) { return through_live(sub, true); }

Status StreamingState::through_live(const Subscription& sub, bool unsubscribe) {
  if (inherited()) return std::unexpected(runtime::stale_client());
  auto session = live_session();
  if (!session) return std::unexpected(not_started_error());
  Status done = unsubscribe ? session->unsubscribe(sub) : session->subscribe(sub);
  // Stopped during the call: the state has no session of it any more, and says so.
  if (!done && done.error().get<Error::Stream>() && live_session() != session) {
    return std::unexpected(not_started_error());
  }
  return done;
}

std::shared_ptr<Session> StreamingState::live_session() const {
  if (inherited()) return nullptr;
  std::lock_guard lock(mutex_);
  return live_;
}

std::uint64_t StreamingState::generation() const {
  if (inherited()) return generation_;  // nothing changes it here
  std::lock_guard lock(mutex_);
  return generation_;
}

DispatcherStatus StreamingState::status() const {
  if (inherited()) return DispatcherStatus::Idle;
  std::lock_guard lock(mutex_);
  return static_cast<DispatcherStatus>(dispatcher_.index());
}

std::optional<std::string> StreamingState::failure() const {
  if (inherited()) return std::nullopt;
  std::lock_guard lock(mutex_);
  if (const auto* f = std::get_if<Failed>(&dispatcher_)) return f->text;
  return std::nullopt;
}

bool StreamingState::is_streaming() const {
  if (inherited()) return false;
  std::lock_guard lock(mutex_);
  return live_ && !std::holds_alternative<Failed>(dispatcher_) && live_->is_streaming();
}

std::uint64_t StreamingState::dropped_event_count() const {
  std::uint64_t live = 0;
  if (!inherited()) {
    std::lock_guard lock(mutex_);
    if (live_) live = live_->stats().dropped_events;
  }
  return retired_dropped_.load() + live;
}

std::uint64_t StreamingState::panic_count() const {
  std::uint64_t live = 0;
  if (!inherited()) {
    std::lock_guard lock(mutex_);
    if (live_) live = live_->stats().handler_faults;
  }
  return retired_panics_.load() + live;
}

bool StreamingState::await_drain(std::chrono::milliseconds timeout) {
  if (inherited()) return true;  // the parent's consumers run in the parent alone
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    std::size_t left;
    {
      std::lock_guard lock(retired_mutex_);
      std::erase_if(retired_, [](const auto& m) { return m->is_set(); });
      left = retired_.size();
    }
    if (left == 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool StreamingState::on_dispatcher_thread() const {
  if (inherited()) return false;
  std::lock_guard lock(mutex_);
  const auto* r = std::get_if<Running>(&dispatcher_);
  return r && r->thread.is_current();
}

}  // namespace velqor::strelq
