#include "core/strelq/session.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/async/runtime.hpp"
#include "core/observability/log.hpp"
#include "core/strelq/connection.hpp"
#include "core/strelq/io_loop.hpp"
#include "core/strelq/login.hpp"
#include "core/strelq/replay_pacer.hpp"
#include "core/strelq/strelq_error.hpp"
#include "core/util/fault_points.hpp"
#include "core/util/overloaded.hpp"
#include "core/util/process.hpp"

namespace velqor::strelq {
namespace {

constexpr std::string_view kTarget = "velqor::strelq";
using Clock = std::chrono::steady_clock;

// Failures of a start pass through the start's own error and back, as every caller reports them.
Error start_error(const Error& e) { return into_core_error(from_core_error(e)); }

// Tells the core it is in a spin-wait (frees the pipeline for a sibling hyper-thread, saves
// power); where the architecture has no such hint the loop simply spins.
void spin_hint() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  asm volatile("yield" ::: "memory");
#endif
}

void idle_step() {
  for (int i = 0; i < 100; ++i) spin_hint();
  for (int i = 0; i < 10; ++i) std::this_thread::yield();
}

// A start from its first step to its end, known to the exit's stop of the sessions: the exit
// gives it up as the program's stop does (through its stopper) and waits for its end, so a login
// the server answers as the exit comes ends with STOP too, while the TLS library still serves it.
struct StartUnderWay {
  SocketSlot* abort;
  std::atomic<bool> given_up_by_exit{false};
};

// Every session started in this process, and every start under way, for the shutdown at exit.
// Never destroyed; a forked child starts with an empty list (the parent's mutex may have been
// held at the fork).
struct LiveSessions {
  std::mutex mutex;
  std::condition_variable start_ended;
  std::vector<std::weak_ptr<Session>> sessions;
  std::vector<StartUnderWay*> starts;
};
std::atomic<LiveSessions*> g_live{nullptr};

void stop_at_exit_edge();

// Made, with its fork handler, at load: made by its first user, a fork while that one was at it
// would leave the child the making (a function-local static's guard) in progress for good, and
// the child's first session, or its exit, waiting for it. After the process's handler, as every
// child handler of the library; it takes no lock, so its place among the others is free.
[[maybe_unused]] const int g_live_at_load = [] {
  velqor::detail::register_process_fork_handler();
  g_live.store(new LiveSessions);
  velqor::detail::at_exit_edge(velqor::detail::EdgeAction::StopFeedSessions, &stop_at_exit_edge);
  return pthread_atfork(nullptr, nullptr, [] { g_live.store(new LiveSessions); });
}();

LiveSessions& live_sessions() { return *g_live.load(); }

// A start's place in the list of starts under way, for its whole life; none once the exit stops
// the sessions (the start is refused then, as remember() refuses its session).
class KnownStart {
 public:
  explicit KnownStart(SocketSlot& abort) : list_(live_sessions()), start_{&abort} {
    std::lock_guard lock(list_.mutex);
    if (exit_phase().exit_under_way()) return;
    list_.starts.push_back(&start_);
    known_ = true;
  }
  ~KnownStart() {
    // A child forked meanwhile (from a log handler of this start, say) has a list of its own, and
    // the parent's lock may have been held at the fork.
    if (!known_ || forked_since(owner_)) return;
    {
      std::lock_guard lock(list_.mutex);
      std::erase(list_.starts, &start_);
    }
    list_.start_ended.notify_all();
  }
  KnownStart(const KnownStart&) = delete;
  KnownStart& operator=(const KnownStart&) = delete;
  bool known() const { return known_; }
  const std::atomic<bool>& given_up_by_exit() const { return start_.given_up_by_exit; }

 private:
  LiveSessions& list_;
  StartUnderWay start_;
  bool known_ = false;
  pid_t owner_ = this_process();
};

// False, with the session not kept, once the exit stops the sessions. Read under the list's lock,
// which the exit's stop takes after it has marked the phase: a session is either in the list the
// stop reads, or refused here.
bool remember(const std::shared_ptr<Session>& s) {
  LiveSessions& l = live_sessions();
  std::lock_guard lock(l.mutex);
  if (exit_phase().exit_under_way()) return false;
  std::erase_if(l.sessions, [](const auto& w) { return w.expired(); });
  l.sessions.push_back(s);
  return true;
}

// The refusal of a start once the exit stops the sessions: the edge's own once the closer has
// begun, which names what brought it.
Error stopped_by_the_exit() {
  if (exit_edge_closing()) return runtime::past_exit_edge();
  return Error::Transport{
      TransportErrorKind::ConnectionClosed,
      "no new feed session can start: the process is exiting and its exit has stopped the feed "
      "(nobody would stop a new session); start streaming before the exit begins, not from an "
      "atexit callback registered before `import velqor` or a finalizer"};
}

// What the stop of every session waits for besides their I/O and ping threads.
enum class AlsoWaitFor : bool { Nothing, ProcessJoiner };

// Signals every live session (each sends STOP) and gives up every start under way (each still in
// its login ends with STOP, as a stop's does), then waits until `deadline` for the sessions' I/O
// and ping threads and for the starts' ends, and for the process joiner's threads too when asked.
bool shutdown_sessions(Clock::time_point deadline, AlsoWaitFor also) {
  std::vector<std::shared_ptr<Session>> alive;
  LiveSessions& l = live_sessions();
  {
    std::lock_guard lock(l.mutex);
    for (const auto& w : l.sessions) {
      if (auto s = w.lock()) alive.push_back(std::move(s));
    }
    // Under the list's lock, which a start leaves it under: its stopper outlives its place here.
    for (StartUnderWay* start : l.starts) {
      start->given_up_by_exit.store(true);
      start->abort->interrupt();
    }
  }
  for (const auto& s : alive) s->shutdown();
  // Both threads of each session: a thread still ending (the ping thread logs its end) once this
  // returns would run on beside the process's exit handlers.
  bool ended = true;
  for (const auto& s : alive) ended = s->wait_threads_settled(deadline) && ended;
  {
    // A start ends within a read slice and the stop's grace; past the edge one that parked never
    // does, and is waited for no longer than the edge's deadline.
    std::unique_lock lock(l.mutex);
    ended = l.start_ended.wait_until(lock, std::min(deadline, past_edge_deadline()),
                                     [&] { return l.starts.empty(); }) &&
            ended;
  }
  if (also == AlsoWaitFor::Nothing) return ended;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::max(deadline - Clock::now(), Clock::duration::zero()));
  return ProcessJoiner::join_finished(left) && ended;
}

// At the exit's edge, before the fence closes, also when the TLS library's clean-up brings it
// while the interpreter still runs: every live session's STOP goes out while its I/O thread can
// still write, and its close is awaited within the stop's bound. Not the dispatchers, nor the
// joiner's threads: they may need the interpreter's lock, which the exiting thread may hold
// (DESIGN.md, "The exit's edge and its phase").
void stop_at_exit_edge() {
  (void)shutdown_sessions(Clock::now() + kStopAtExitEdge, AlsoWaitFor::Nothing);
}

}  // namespace

bool shutdown_all_sessions(std::chrono::milliseconds timeout) {
  return shutdown_sessions(Clock::now() + timeout, AlsoWaitFor::ProcessJoiner);
}

void pin_consumer(std::optional<std::size_t> core) {
  if (!core) return;
  constexpr std::string_view kAffinity = "velqor::strelq::affinity";
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const bool known = sched_getaffinity(0, sizeof allowed, &allowed) == 0;
  if (!known || *core >= CPU_SETSIZE || !CPU_ISSET(*core, &allowed)) {
    VELQOR_LOG(obs::Level::Warn, kAffinity,
               "requested consumer core is not available; continuing unpinned", {"core", *core});
    return;
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(*core, &one);
  if (pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0) {
    VELQOR_LOG(obs::Level::Debug, kAffinity, "pinned streaming consumer thread to core",
               {"core", *core});
  } else {
    VELQOR_LOG(obs::Level::Warn, kAffinity,
               "failed to pin streaming consumer thread; continuing unpinned", {"core", *core});
  }
}

Result<std::shared_ptr<Session>> Session::start(
    std::shared_ptr<const auth::Credentials> credentials, const config::Config& config,
    SessionOptions options) {
  return start(StreamingSettings::from_config(std::move(credentials), config), options);
}

Result<std::shared_ptr<Session>> Session::start(const StreamingSettings& s,
                                                SessionOptions options) {
  // A start that brings no stopper of its own gets one, which the exit's stop of the sessions
  // interrupts as a stop does.
  SocketSlot own_abort;
  SocketSlot& abort = options.abort ? *options.abort : own_abort;
  // Once the exit stops the sessions, nobody would stop this one.
  const KnownStart known(abort);
  if (!known.known()) return std::unexpected(stopped_by_the_exit());
  // A start the exit gave up fails as a start the exit refused.
  auto fail = [&known](const Error& e) -> Result<std::shared_ptr<Session>> {
    if (known.given_up_by_exit().load()) return std::unexpected(stopped_by_the_exit());
    return std::unexpected(start_error(e));
  };
  auto durations = check_settings(s);
  if (!durations) return fail(durations.error());
  if (!s.credentials) {
    return fail(Error::invalid_value("auth.credentials", "no credentials given"));
  }
  const SocketOptions socket{durations->connect_timeout,
                             durations->read_timeout,
                             durations->read_timeout,
                             std::chrono::seconds(s.keepalive_idle_secs),
                             std::chrono::seconds(s.keepalive_interval_secs),
                             s.keepalive_retries};
  auto connector = std::make_shared<const TlsConnector>(feed_verifier(s.hosts, s.spki_pins));
  const std::atomic<bool>* given_up = abort.interrupted_flag();
  auto connected = connect_servers(ordered_servers(s.hosts, std::nullopt), socket, *given_up,
                                   *connector, &abort);
  // Giving the start up cuts its TCP and TLS connect. Declared after the socket, the guard clears
  // the slot before a failed connect closes it: an interrupt never reaches a descriptor number
  // another socket has taken since.
  struct SlotClear {
    SocketSlot& slot;
    ~SlotClear() { slot.clear(); }
  } clear_slot{abort};
  if (!connected) return fail(connected.error());
  // From here nobody cuts this socket: a server that answers the credentials holds a logged-in
  // session, which a start given up must still end with STOP. So the start looks at the give-up
  // itself, last thing before the credentials (given up there, nothing is written and the server
  // logs nobody in), and the login looks at it every read slice.
  abort.clear();
  TlsStream& stream = *connected->stream;
  // Once given up, the writes still to come (the STOP) wait for room the stop's grace at most.
  stream.bound_writes_after(given_up, detail::kStopWriteGrace);
  fault_points::hold(fault_points::Point::Connected, known.given_up_by_exit());
  if (given_up->load()) return fail(login_aborted());
  if (Status sent = send_credentials(stream, *s.credentials); !sent) return fail(sent.error());
  VELQOR_LOG(obs::Level::Debug, kTarget, fmt::format("sent CREDENTIALS to {}", connected->server));
  fault_points::hold(fault_points::Point::LoginSent, known.given_up_by_exit());
  // The login already reads in slices: its deadline then bounds the reads inside a frame too.
  stream.set_read_timeout(durations->read_slice);
  // Room in the ring for the kept events and LoginSuccess.
  KeptEvents kept(static_cast<std::size_t>(s.ring_size) - 1);
  auto login = await_metadata(stream, kept, durations->read_timeout, given_up);
  if (!login) {
    // Given up once the credentials had left: the server may have logged this connection in (its
    // answer on the way), so it ends as a stopped session's does, with STOP and then its end
    // within the grace. A server that had not answered yet reads the STOP behind the credentials.
    if (given_up->load() && send_stop(stream)) (void)stream.end_after_last_write();
    return fail(login.error());
  }
  if (const auto* refused = std::get_if<Rejected>(&*login)) {
    return fail(login_rejection_error(refused->reason));
  }
  std::string permissions = std::move(std::get<LoggedIn>(*login).permissions);
  VELQOR_LOG(obs::Level::Info, kTarget, "STRELQ login successful", {"server", connected->server},
             {"permissions", permissions});

  auto shared = std::make_shared<detail::SessionShared>(s.ring_size);
  shared->server = connected->server;
  shared->last_event_ns.store(detail::unix_time_ns());
  auto [channel, sender] = CommandChannel::create();

  std::shared_ptr<Session> session(new Session());
  session->shared_ = shared;
  session->poller_.emplace(shared->ring, shared->abnormal_end);
  session->consumer_cpu_ = s.consumer_cpu;
  session->wait_mode_ = s.wait_mode;
  session->park_interval_ = s.park_interval;
  session->replay_pace_ms_ = s.replay_pace_ms;
  session->replay_burst_size_ = s.replay_burst_size;
  session->random_ = options.random;
  session->owner_pid_ = this_process();

  detail::IoContext ctx{std::move(connected->stream),
                        std::move(permissions),
                        std::move(kept),
                        s.credentials,
                        s.hosts,
                        socket,
                        durations->read_timeout,
                        durations->read_slice,
                        s.reconnect_policy,
                        s.waits,
                        s.replay_pace_ms,
                        s.replay_burst_size,
                        shared,
                        channel,
                        connector,
                        options.random};
  auto io = OwnedThread::spawn("strelq-io", [ctx = std::move(ctx)]() mutable {
    detail::run_io_loop(std::move(ctx));
  });
  if (!io) {
    return fail(Error::Stream{
        StreamErrorKind::ConnectionRefused,
        fmt::format("failed to spawn strelq-io thread: {}", io.error().get<Error::Io>()->text)});
  }
  auto ping = OwnedThread::spawn(
      "strelq-ping", [sender = sender, shared, interval = durations->ping_interval]() mutable {
        detail::run_ping_loop(std::move(sender), shared, interval);
      });
  if (!ping) {
    // The I/O thread ends once every sender is gone; the process joiner takes it.
    io->release_to_joiner();
    return fail(Error::Stream{StreamErrorKind::ConnectionRefused,
                              fmt::format("failed to spawn strelq-ping thread: {}",
                                          ping.error().get<Error::Io>()->text)});
  }
  shared->marker->threads_ = {io->end(), ping->end()};
  session->sender_ = std::move(sender);
  session->io_thread_ = std::move(*io);
  session->ping_thread_ = std::move(*ping);
  // Refused once the exit stops the sessions: released here, it stops at once.
  if (!remember(session)) return std::unexpected(stopped_by_the_exit());
  return session;
}

Session::~Session() {
  if (forked_since(owner_pid_)) {
    // A child of fork() owns none of these threads and must not touch locks they may have held:
    // nothing is sent, joined or freed.
    new std::shared_ptr<detail::SessionShared>(std::move(shared_));
    new CommandChannel::Sender(std::move(sender_));
    return;
  }
  if (!shared_) return;
  shared_->stop_requested.store(true);
  shared_->shutdown.store(true);
  shared_->wake_ping();
  shared_->connecting.interrupt();
  (void)send(IoCommand::stop());
  poller_->release();
  {
    std::lock_guard lock(sender_mutex_);
    sender_ = {};
  }
  if (on_io_thread() || on_consumer_thread()) {
    // A thread cannot wait for itself; the process joiner takes both.
    ping_thread_.release_to_joiner();
    io_thread_.release_to_joiner();
  } else {
    (void)ping_thread_.join();
    (void)io_thread_.join();
  }
  shared_->marker->released_.store(true, std::memory_order_release);
}

bool Session::wait_threads_settled(Clock::time_point deadline) const {
  for (const OwnedThread* t : {&io_thread_, &ping_thread_}) {
    const auto end = t->end();
    if (end && !end->wait_settled(deadline)) return false;
  }
  return true;
}

bool Session::on_io_thread() const {
  return shared_ && shared_->io_thread.load() == std::this_thread::get_id();
}

bool Session::on_consumer_thread() const {
  return consumer_thread_.load() == std::this_thread::get_id();
}

void Session::note_consumer_thread() {
  const auto me = std::this_thread::get_id();
  if (consumer_thread_.load(std::memory_order_relaxed) != me) consumer_thread_.store(me);
  if (!consumer_cpu_) return;
  std::lock_guard lock(pinned_mutex_);
  if (pinned_thread_ == me) return;
  pin_consumer(consumer_cpu_);
  pinned_thread_ = me;
}

Status Session::send(IoCommand&& command) {
  // A forked child has no I/O thread (and its parent's locks may be held for good).
  if (forked_since(owner_pid_)) {
    return std::unexpected(Error::Stream{StreamErrorKind::Disconnected, "I/O thread has exited"});
  }
  std::lock_guard lock(sender_mutex_);
  return command_status(sender_.try_send(std::move(command)));
}

Status Session::check_ready() const {
  if (shared_->shutdown.load()) {
    return std::unexpected(Error::Stream{StreamErrorKind::Disconnected, std::string(kShutDown)});
  }
  if (!shared_->authenticated.load()) {
    return std::unexpected(Error::Stream{StreamErrorKind::Disconnected, "not authenticated"});
  }
  return {};
}

Status Session::subscribe(const Subscription& sub) { return request(sub, Request::Subscribe); }
Status Session::unsubscribe(const Subscription& sub) { return request(sub, Request::Unsubscribe); }

// Checks, in order: per contract the published-streams table (subscribe only), the symbol, then
// the session's state; full stream the state, then the table. Then one request id, one frame.
Status Session::request(const Subscription& sub, Request what) {
  const bool unsubscribe = what == Request::Unsubscribe;
  std::uint8_t code;
  std::vector<std::uint8_t> payload;
  std::uint32_t req_id;
  if (const auto* p = std::get_if<Subscription::PerContract>(&sub.scope)) {
    if (!unsubscribe) {
      if (Status s = check_published(p->kind, p->contract->sec_type); !s) return s;
    }
    if (Status s = check_symbol(*p->contract); !s) return s;
    if (Status s = check_ready(); !s) return s;
    fault_points::hold(fault_points::Point::RequestChecked);
    req_id = shared_->next_request_id();
    auto built = subscription_payload(req_id, *p->contract);
    if (!built) return std::unexpected(std::move(built.error()));
    payload = std::move(*built);
    code = unsubscribe ? unsubscribe_code(p->kind) : subscribe_code(p->kind);
  } else {
    const auto& f = std::get<Subscription::FullStream>(sub.scope);
    if (Status s = check_ready(); !s) return s;
    if (Status s = check_full_stream(f.kind, f.sec_type, unsubscribe); !s) return s;
    fault_points::hold(fault_points::Point::RequestChecked);
    req_id = shared_->next_request_id();
    const auto built = full_stream_payload(req_id, f.sec_type);
    payload.assign(built.begin(), built.end());
    code = unsubscribe ? unsubscribe_code(list_kind(f.kind)) : subscribe_code(list_kind(f.kind));
  }
  auto send_frame = [&] { return send(IoCommand::frame(code, std::move(payload))); };
  SubscriptionRegistry& registry = shared_->registry;
  Result<bool> sent = true;
  if (what == Request::Restore) {
    sent = registry.restore(sub, req_id, send_frame);
  } else if (Status s = unsubscribe ? registry.unsubscribe(sub, send_frame)
                                    : registry.subscribe(sub, req_id, send_frame);
             !s) {
    sent = std::unexpected(std::move(s.error()));
  }
  if (!sent) return std::unexpected(std::move(sent.error()));
  if (!*sent) return {};  // withdrawn by an unsubscribe since the reconnect began
  if (const auto* p = std::get_if<Subscription::PerContract>(&sub.scope)) {
    VELQOR_LOG(obs::Level::Debug, kTarget, unsubscribe ? "sent unsubscribe" : "sent subscription",
               {"req_id", req_id}, {"kind", kind_name(p->kind)},
               {"contract", contract_debug(*p->contract)});
  } else {
    VELQOR_LOG(
        obs::Level::Debug, kTarget,
        unsubscribe ? "sent full-stream unsubscribe frame" : "sent full-stream subscription frame",
        {"req_id", req_id},
        {"sec_type", sec_type_display(std::get<Subscription::FullStream>(sub.scope).sec_type)},
        {"unsubscribe", unsubscribe});
  }
  return {};
}

void Session::expect_restore(const SubscriptionLists& lists) {
  shared_->registry.expect_restore(lists);
}

Status Session::restore_subscriptions() {
  fault_points::hold(fault_points::Point::ReconnectRestore);
  const SubscriptionLists planned = shared_->registry.expected_restore();
  RandomSource& random = random_ ? *random_ : thread_random();
  ReplayPacer pacer(replay_pace_ms_, replay_burst_size_);
  auto pace = [&] {
    if (pacer.step()) {
      detail::sleep_until(detail::deadline_after(pacer.pause(random)), shared_->shutdown);
    }
  };
  std::vector<std::string> failed;
  for (const Subscription& sub : planned.per_contract) {
    if (Status s = request(sub, Request::Restore); !s) {
      const auto& p = std::get<Subscription::PerContract>(sub.scope);
      VELQOR_LOG(obs::Level::Warn, "velqor::client", "failed to re-subscribe after reconnect",
                 {"kind", kind_name(p.kind)}, {"contract", contract_debug(*p.contract)},
                 {"error", s.error().display()});
      failed.push_back(sub.debug());
    }
    pace();
  }
  for (const Subscription& sub : planned.full) {
    if (Status s = request(sub, Request::Restore); !s) {
      const auto& f = std::get<Subscription::FullStream>(sub.scope);
      VELQOR_LOG(obs::Level::Warn, "velqor::client",
                 "failed to re-subscribe full-type after reconnect",
                 {"kind", full_kind_name(f.kind)}, {"sec_type", sec_type_display(f.sec_type)},
                 {"error", s.error().display()});
      failed.push_back(sub.debug());
    }
    pace();
  }
  shared_->registry.end_restore();
  if (failed.empty()) return {};
  return std::unexpected(Error::PartialReconnect{std::move(failed)});
}

SubscriptionLists Session::shutdown() {
  if (forked_since(owner_pid_)) return {};  // nothing of the parent's session runs here
  shared_->stop_requested.store(true);
  const bool first = !shared_->shutdown.exchange(true);
  if (first) {
    shared_->wake_ping();
    shared_->connecting.interrupt();
    VELQOR_LOG(obs::Level::Info, kTarget, "shutting down STRELQ client",
               {"server", shared_->current_server()});
    (void)send(IoCommand::stop());
  }
  // Also after the I/O thread ended the session itself (a final refusal): a request that passed
  // the state check before the flag is either in what the close takes or refused by it.
  SubscriptionLists kept = shared_->registry.close();
  if (first) {
    shared_->authenticated.store(false);
    VELQOR_LOG(obs::Level::Debug, kTarget, "STRELQ shutdown signal sent");
  }
  return kept;
}

bool Session::is_streaming() const {
  // The give-up flag is set before ReconnectsExhausted is published, so a consumer that sees
  // that event already sees the session as ended.
  return !shared_->io_ended.load() && !shared_->shutdown.load() &&
         !shared_->reconnects_exhausted.load();
}

SessionStats Session::stats() const {
  SessionStats st;
  const EventRing& ring = *shared_->ring;
  st.dropped_events = ring.dropped();
  st.handler_faults = poller_->fault_count();
  st.ring_capacity = ring.capacity();
  st.ring_occupancy = ring.occupancy();
  st.last_event_unix_ns = shared_->last_event_ns.load(std::memory_order_relaxed);
  if (st.last_event_unix_ns > 0) {
    const std::int64_t now = detail::unix_time_ns();
    st.millis_since_last_event = static_cast<std::uint64_t>(
        std::max<std::int64_t>(now - st.last_event_unix_ns, 0) / 1'000'000);
  }
  st.authenticated = shared_->authenticated.load();
  st.io_running = !shared_->io_ended.load();
  st.reconnects_exhausted = shared_->reconnects_exhausted.load();
  st.ended_abnormally = shared_->abnormal_end->load();
  return st;
}

std::vector<Subscription> Session::active_subscriptions() const {
  return shared_->registry.active_contracts();
}

std::vector<Subscription> Session::active_full_subscriptions() const {
  return shared_->registry.active_full();
}

void Session::idle_wait(std::optional<Clock::time_point>& empty_since,
                        std::chrono::nanoseconds max_sleep) const {
  const auto sleep = std::max(std::chrono::nanoseconds(0),
                              std::min({park_interval_, max_sleep,
                                        std::chrono::nanoseconds(std::chrono::milliseconds(100))}));
  switch (wait_mode_) {
    case config::WaitMode::Spin:
      idle_step();
      spin_hint();
      break;
    case config::WaitMode::BusySpin:
      spin_hint();
      break;
    case config::WaitMode::Park:
      idle_step();
      std::this_thread::sleep_for(sleep);
      break;
    case config::WaitMode::Backoff: {
      const auto now = Clock::now();
      if (!empty_since) empty_since = now;
      if (now - *empty_since < std::chrono::milliseconds(2)) {
        idle_step();
        spin_hint();
      } else {
        std::this_thread::sleep_for(sleep);
      }
      break;
    }
  }
}

}  // namespace velqor::strelq
