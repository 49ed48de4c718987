// A client's streaming side: at most one live session with one dispatcher thread that drains its
// ring into a delivery sink (the Python callback, or a batch builder), the client's cumulative
// counters over every session it ran, and the stopped sessions whose consumers may still be
// firing. Starts and stops of one client are serialised by a lock that a start holds through its
// login, which logs: call start() and stop() without the interpreter lock. The readers take only
// a short-held lock of their own, under which nothing waits or logs.
//
// The control calls take effect in one order, and a stop that has returned holds. A reconnect
// is a stop and a start, each a step under that lock, then a restore, all in its turn: reconnects
// take turns, so that none stops the session of another before that one has subscribed again
// what the session before it had (a reconnect's stop takes the subscriptions of the session it
// stops, and the next one's start would find that session's place taken). A stop made while it runs
// (still under way as the reconnect began, or begun before it returns) supersedes it: the
// reconnect starts nothing more, keeps nothing, and ends with stopped_during_reconnect_error().
// A stop is under way from its StopTurn's making to its end, the caller's own part of it (a
// binding that forgets its callback once the session is stopped) included. A session the
// reconnect had logged in by then gets its STOP: from the reconnect itself, under the lock,
// before the session is live (the stop waiting for the lock sees none), or from the stop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/strelq/recorder.hpp"
#include "core/strelq/session.hpp"
#include "core/strelq/start_hooks.hpp"
#include "core/util/exit_edge.hpp"
#include "core/util/process.hpp"

namespace velqor::strelq {

// Where a dispatcher hands the events. Called on the dispatcher thread only.
class DeliverySink {
 public:
  virtual ~DeliverySink() = default;
  // Runs one drain pass by calling `pass` exactly once; a sink that needs a lock for its
  // deliveries (the interpreter's) takes it around the whole pass here.
  virtual DrainResult run_pass(const std::function<DrainResult()>& pass) { return pass(); }
  // The dispatcher is about to drain `session`, the one it was started for (which outlives every
  // call of the sink on the dispatcher).
  virtual void on_start(Session&) {}
  // One event of the pass (never Empty). A throw skips the event and counts as a handler fault.
  virtual void deliver(const StreamEvent& event) = 0;
  // The ring ended (Ended or EndedAbnormally), or the dispatcher was halted (Drained).
  virtual void on_end(DrainStatus, const Session&) {}
  // A stop gave up waiting for the dispatcher: a sink blocked in a wait of its own lets go.
  // Any thread.
  virtual void halt() {}
};

enum class DispatcherStatus : std::uint8_t { Idle = 0, Running = 1, Failed = 2 };

// What a stop does with a dispatcher that is still busy once it has been halted: wait for it
// (a plain stop), or hand it to the process joiner and return (a close, whose wait for the
// callback in flight is the bounded drain wait on the stopped session's marker).
enum class StopJoin : std::uint8_t { Wait, Detach };

// How a state names its dispatcher threads and logs their faults: a Client's by default; a
// StreamingClient, whose controls the same state serves, has texts of its own.
struct DispatcherTexts {
  std::string_view thread_name = "velqor-strelq-dispatcher";
  std::string_view log_target = "velqor::client";
  // Logged at ERROR by a dispatcher whose own loop failed, once it has recorded the failure;
  // with the fault's text as `reason` when `loop_fault_reason`.
  std::string_view loop_fault =
      "velqor-strelq-dispatcher panicked in event iteration machinery; failed state recorded by "
      "the dispatcher body";
  bool loop_fault_reason = false;
  // Logged at ERROR, with the fault's text as `reason`, by a stop whose join found that the
  // dispatcher thread ended by a fault.
  std::string_view join_fault = "velqor-strelq-dispatcher panicked; session marked as failed";
};

class StreamingState {
 public:
  using Sink = std::shared_ptr<DeliverySink>;

  explicit StreamingState(DispatcherTexts texts = {}) : texts_(texts) {}
  ~StreamingState();  // stops a live session
  StreamingState(const StreamingState&) = delete;
  StreamingState& operator=(const StreamingState&) = delete;

  // A stop of the program's as the order of the control calls counts it: under way from the
  // turn's making (begin_stop) until its last copy goes. A reconnect gives way to every stop under
  // way as it began or begun before it returns. The stops below that take no turn make their own.
  class StopTurn {
   public:
    StopTurn() = default;  // counts nothing: a forked child's

   private:
    friend class StreamingState;
    struct Count;
    std::shared_ptr<Count> count_;
  };
  // Counts a stop of the program's as begun; the stop it stands for is made with stop(turn, ...),
  // or is the caller's alone (a StreamingClient's that cut the login of a start in flight and
  // returns without waiting for it). What an earlier failed reconnect kept is forgotten.
  StopTurn begin_stop();
  // The stops the turns counted as done so far: a caller that reads it as its reconnect's call
  // begins hands it on (StartHooks::stops_done), so that a stop begun before the reconnect has
  // reached this state counts as one made while it runs.
  std::uint64_t stops_done() const;

  // Starts a session and its dispatcher thread; refused while one is live ("streaming already
  // started"). `drain_tracked`: a stop of this session is waited for by await_drain (the
  // callback form; the batch form does not). Superseded: `hooks.settle` gave the start up once
  // the session had logged in, and the session was shut down before any event was delivered.
  // A dispatcher that cannot start fails the start with kDispatcherSpawnFailed and the system's
  // text; the session is shut down.
  Result<Started> start(std::shared_ptr<const auth::Credentials> credentials,
                        const config::Config& config, Sink sink, bool drain_tracked = true,
                        SessionOptions options = {}, StartHooks hooks = {});
  // Stops the live session, if any: signals it, then joins its dispatcher — after 250 ms it is
  // halted after the event in flight — unless this is the dispatcher or the I/O thread, where
  // it joins nothing. Idempotent. With `generation`, stops only if that session is still the
  // live one (a batch reader closing late must not stop a newer session). With
  // StopJoin::Detach a dispatcher still busy after the halt is not waited for.
  void stop(std::optional<std::uint64_t> generation = std::nullopt,
            StopJoin join = StopJoin::Wait);
  // The stop of the live session under a turn its caller began.
  void stop(const StopTurn& turn, StopJoin join = StopJoin::Wait);
  // The same stop for a caller that bounds its wait (the release of a client, which answers
  // Ctrl-C and keeps to the close's bound): a dispatcher still busy once halted is waited for
  // while `keep_waiting()` says so, asked every millisecond or so, and then handed to the
  // process joiner. The session's threads are joined here, unless this is one of them.
  void stop_while(const StopTurn& turn, const std::function<bool()>& keep_waiting);
  // Stops the live session and starts a new one delivering into `sink`, then subscribes again
  // what the old one had; without a live session, what an earlier failed reconnect kept. When
  // the start fails, those subscriptions are kept for the next reconnect (a stop forgets them).
  // Reconnects take turns: one begun while another runs waits for it to end, then stops the
  // session it left (with what it restored) and starts its own. A stop that began while it waited
  // ends it as soon as its turn comes, before it stops anything.
  // A failed replay is the PartialReconnect error; the new session stays up. `hooks` as for
  // start(); a start that `hooks.settle` gave up was given up for a stop (a StreamingClient's
  // took its callback): the reconnect gives way to it as to every stop made while it runs.
  // A subscribe or unsubscribe that returns normally meanwhile is in force on the new session:
  // it reached the old one before its stop (which takes the subscriptions as it closes them), or
  // the new one once it is live; between the two it is refused as without a session.
  Status reconnect(std::shared_ptr<const auth::Credentials> credentials,
                   const config::Config& config, Sink sink, SessionOptions options = {},
                   StartHooks hooks = {});
  // The release of a Client's core: the stop runs on a thread of its own
  // ("velqor-client-drop-detach", owned by the process joiner), so a client dropped on its own
  // dispatcher never joins itself and a drop returns at once. When that thread cannot start, the
  // stop runs here.
  static void release_in_background(std::shared_ptr<StreamingState> state);
  // stop(generation) on a thread of its own (owned by the process joiner), for callers that must
  // not wait: a batch reader dropped while its owner holds the interpreter lock.
  static void stop_in_background(std::shared_ptr<StreamingState> state, std::uint64_t generation);

  // The state of the parent of this forked process: its session and dispatcher are the
  // parent's, whose threads do not exist here and may have held its locks at the fork. A start, a
  // reconnect and a subscription are then refused with runtime::stale_client(), a stop returns
  // at once, the readers answer as without a session and the drain wait finds nothing to wait
  // for, all without taking a lock.
  bool inherited() const { return forked_since(owner_pid_); }

  // Through the live session; without one, or from a session stopped during the call (by a
  // stop, or a reconnect before its new session is live), the refusal not_started_error().
  Status subscribe(const Subscription& sub);
  Status unsubscribe(const Subscription& sub);

  std::shared_ptr<Session> live_session() const;
  std::uint64_t generation() const;
  DispatcherStatus status() const;
  // The failure text of a Failed dispatcher.
  std::optional<std::string> failure() const;
  // False without a live session, with a failed dispatcher, or once the I/O thread has ended.
  bool is_streaming() const;
  // Cumulative over every session, the live one included.
  std::uint64_t dropped_event_count() const;
  std::uint64_t panic_count() const;
  // Waits until every stopped session's consumer has finished (polls each millisecond, no lock
  // held while it sleeps); false on time-out. A zero time-out checks once.
  bool await_drain(std::chrono::milliseconds timeout);
  // The calling thread is the live dispatcher.
  bool on_dispatcher_thread() const;

  // The recording of this client's feed (recorder.hpp): every event its dispatchers deliver
  // from now on, across reconnects, until the recorder is stopped, or the feed is (every stop
  // but a reconnect's own ends the recording once the dispatcher is joined). Refused while
  // another recording runs.
  Status attach_recorder(std::shared_ptr<Recorder> recorder);
  // Stops `recorder` (leaving the feed as it is) once no dispatcher takes it any more.
  void detach_recorder(const std::shared_ptr<Recorder>& recorder);

 private:
  struct Running {
    OwnedThread thread;
    std::shared_ptr<std::atomic<bool>> halt;
    bool drain_tracked;
    Sink sink;
  };
  struct Failed {
    std::string text;
  };
  // start(), for a reconnect too: with `gives_way_after`, the stops_done_ that reconnect saw as it
  // began, whose stops it gives way to before it connects and once it has logged in. The live
  // session it made; null when `hooks.settle` gave the start up.
  Result<std::shared_ptr<Session>> start_session(
      std::shared_ptr<const auth::Credentials> credentials, const config::Config& config, Sink sink,
      bool drain_tracked, SessionOptions options, StartHooks hooks,
      std::optional<std::uint64_t> gives_way_after);
  // A stop has begun since the one that made stops_done_ `done` took effect, or was under way
  // then. Takes mutex_.
  bool stopped_since(std::uint64_t done) const;
  // The stop of a reconnect that saw stops_done_ at `gives_way_after` as it began: stop(),
  // returning what the stopped session had subscribed as it closed its subscriptions (every
  // request it took is in them, any later one refused); without a live session, what an earlier
  // failed reconnect kept. Nothing (and nothing stopped) when a stop has begun since: the session
  // live by then may be one started after that stop. Not a stop a reconnect gives way to.
  std::optional<SubscriptionLists> stop_keeping(std::uint64_t gives_way_after);
  // With `kept`, it receives what the stopped session had subscribed (stop_keeping), and
  // `gives_way_after` is that reconnect's: false, with nothing stopped, once a stop has begun
  // since.
  bool stop_and_join(std::optional<std::uint64_t> generation, StopJoin join,
                     const std::function<bool()>* keep_waiting, SubscriptionLists* kept = nullptr,
                     std::uint64_t gives_way_after = 0);
  // stop(generation) on a thread of the process joiner; inline when no thread can start.
  static void stop_on_own_thread(std::shared_ptr<StreamingState> state,
                                 std::optional<std::uint64_t> generation);
  // The dispatcher thread's failure record: only the thread of the current Running state may
  // mark it failed, so a superseded dispatcher never overwrites a newer one.
  void record_failure(std::thread::id thread, std::string text);
  Status through_live(const Subscription& sub, bool unsubscribe);
  // The dispatcher threads reach the state through this link, which the state's destruction
  // cuts, so a thread that outlives its state never touches it.
  struct Link {
    explicit Link(StreamingState* s) : state(s) {}
    std::mutex mutex;
    StreamingState* state;
  };
  // The recorder every dispatcher of this state reads once per pass.
  struct RecorderSlot {
    std::mutex mutex;
    std::shared_ptr<Recorder> recorder;
    std::shared_ptr<Recorder> current() {
      std::lock_guard lock(mutex);
      return recorder;
    }
  };
  void end_recording();
  static void run_dispatcher(std::shared_ptr<Link> link, std::shared_ptr<Session> session,
                             Sink sink, std::shared_ptr<RecorderSlot> recording,
                             std::shared_ptr<std::atomic<bool>> halt,
                             std::shared_ptr<std::atomic<bool>> gate, DispatcherTexts texts);

  // Serialises starts and stops; a start holds it through connect and login. Readers never take
  // it, so none of them waits on a login (which logs, and a log sink may need what they hold).
  EdgeLock start_lock_;
  // The reconnects' turn, held by one from before its stop to the end of its restore; taken
  // before start_lock_, and by nothing else (a stop or a start never waits for a reconnect).
  EdgeLock reconnect_turn_;
  mutable std::mutex mutex_;  // the fields below; held only for short reads and writes
  std::shared_ptr<Session> live_;
  std::variant<std::monostate, Running, Failed> dispatcher_;
  std::uint64_t generation_ = 0;
  std::atomic<std::uint64_t> retired_dropped_{0}, retired_panics_{0};
  std::mutex retired_mutex_;  // taken alone
  std::vector<std::shared_ptr<const detail::DrainMarker>> retired_;
  std::shared_ptr<Link> link_ = std::make_shared<Link>(this);
  std::shared_ptr<RecorderSlot> recording_ = std::make_shared<RecorderSlot>();
  DispatcherTexts texts_;
  // The subscriptions a failed reconnect kept (guarded by mutex_).
  std::optional<SubscriptionLists> saved_;
  // The order of the control calls (guarded by mutex_): every stop but a reconnect's own counts
  // in stops_begun_ as its turn begins, before it waits for the start lock, and in stops_done_ as
  // its turn ends, once all of the stop has. A reconnect that saw stops_done_ at n as it began
  // gives way once stops_begun_ passes n.
  std::uint64_t stops_begun_ = 0, stops_done_ = 0;
  pid_t owner_pid_ = this_process();
};

// The refusal of a subscription, or of a look at the subscriptions, without a live session:
// "streaming not started -- call start_streaming() first".
Error not_started_error();
bool is_not_started(const Error& e);

// The end of a reconnect that gave way to a stop made while it ran: "reconnect superseded by a
// stop made while it ran: the feed stays stopped".
Error stopped_during_reconnect_error();
bool is_stopped_during_reconnect(const Error& e);

// The text of a failed dispatcher whose I/O thread ended by a fault.
inline constexpr std::string_view kIoThreadFailed = "strelq io thread terminated abnormally";
// The text of a failed dispatcher whose thread the code it ran ended (a callback that called
// pthread_exit, or was cancelled): the session fails as on a fault of the dispatcher's own loop.
inline constexpr std::string_view kDispatcherThreadEnded =
    "the dispatcher's thread was ended inside code it ran (pthread_exit or pthread_cancel in a "
    "callback or a log handler)";
// How the text of a start whose dispatcher thread could not start begins.
inline constexpr std::string_view kDispatcherSpawnFailed =
    "failed to spawn streaming dispatcher thread: ";

}  // namespace velqor::strelq
