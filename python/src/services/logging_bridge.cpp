// Events come from hot paths on many threads. An event below every velqor logger's level never
// reaches the bridge: min_level() is the floor of those levels, read from Python at most every
// 250 ms (when the library starts work, or writes an event, and otherwise by a library thread of
// the bridge, never by an I/O worker) and handed to the core's lock-free check. An event that
// Python would discard is dropped in enabled() from a per-target cache of the lowest level the
// logger takes (as Logger.isEnabledFor judges it), refreshed at most 250 ms ago, without the
// interpreter lock and without formatting anything. Everything else is write(): take the lock,
// re-read the level (which refreshes the cache), format and log; from the interpreter's exit hook
// on (or the exit's close, where it comes first), write it to stderr instead, judged by the
// reading the exit hook took (write_during_exit; DESIGN.md, "Log records during the exit"). An
// I/O worker of the runtime never waits for the lock: its records go to the bridge's forwarder
// thread, which delivers them as any other thread would (forward_later).
#include "services/logging_bridge.hpp"

#include <Python.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "binding/fault.hpp"
#include "binding/gil.hpp"
#include "binding/ref.hpp"
#include "core/async/runtime.hpp"
#include "core/observability/log.hpp"
#include "core/observability/log_targets.hpp"
#include "core/util/exit_edge.hpp"
#include "core/util/fault_points.hpp"
#include "core/util/library_thread.hpp"

namespace velqor::py {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kLevelTtl = std::chrono::milliseconds(250);

struct CachedLevel {
  std::int64_t level;
  Clock::time_point read_at;
};

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The per-target levels and their lock, held only for one look-up or one update, never while
// Python code runs. Never destroyed: enabled() reads them on any thread that logs, until the
// process is gone.
struct LevelCache {
  std::mutex mutex;
  std::unordered_map<std::string, CachedLevel, TextHash, std::equal_to<>> levels;
  // Set by the exit hook's reading: the levels it read are the last (from the hook on a record
  // is judged by them alone), and no other reading, nor one begun before it, updates them.
  bool read_for_the_exit = false;  // guarded by mutex
};
LevelCache& g_cache = *new LevelCache;

// The level of a logger that takes none: disabled, or with every level at or below the one
// logging.disable() set.
constexpr std::int64_t kTakesNone = std::numeric_limits<std::int64_t>::max();

// The most verbose level any velqor logger takes, and when it was read (steady-clock ticks).
std::atomic<std::uint8_t> g_floor{static_cast<std::uint8_t>(obs::Level::Trace)};
std::atomic<Clock::rep> g_floor_read_at{0};
bool g_floor_read = false;  // touched with the interpreter lock held

void lock_forwarding_for_fork();
void unlock_forwarding_after_fork();
// The forwarder's queue first, then the cache: neither holder takes the other lock.
void lock_cache_for_fork() {
  lock_forwarding_for_fork();
  g_cache.mutex.lock();
}
void unlock_cache_after_fork() {
  g_cache.mutex.unlock();
  unlock_forwarding_after_fork();
}
// The child has none of its parent's threads: its first reading starts a refresher of its own.
void restart_in_child();

std::int64_t python_level(obs::Level level) {
  switch (level) {
    case obs::Level::Trace:
      return 5;
    case obs::Level::Debug:
      return 10;
    case obs::Level::Info:
      return 20;
    case obs::Level::Warn:
      return 30;
    case obs::Level::Error:
      return 40;
  }
  return 40;
}

std::string logger_name(std::string_view target) {
  std::string out;
  out.reserve(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target[i] == ':' && i + 1 < target.size() && target[i + 1] == ':') {
      out += '.';
      ++i;
    } else {
      out += target[i];
    }
  }
  return out;
}

std::string message_of(const obs::Event& e) {
  std::string out = e.message;
  for (const auto& [name, value] : e.fields) {
    out += ' ';
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

// Events on their way to Python logging, from before the lock is asked for until it has been
// given back: raised before the close is looked at, so that the closer either sees the event or
// the event sees the close. Python code gives the lock up now and then, so an event may wait for
// it again halfway through.
std::atomic<int> g_in_flight{0};

bool events_in_flight() noexcept { return g_in_flight.load(std::memory_order_seq_cst) > 0; }

// The most the closer gives its lock up for the events in flight when the close began. Each gets
// it within the interpreter's switch interval; a logging handler slower than this is waited for
// no longer, but for its thread to give the lock back.
constexpr auto kLetThroughAtClose = std::chrono::milliseconds(500);

// At the close's start, before the feed sessions are stopped. An event in flight then waits for
// the lock, and holds up its thread, a session's I/O thread maybe, and so that session's STOP, as
// long as the closer holds it: a host's exiting thread holds it from the end of its script on and
// gives it up nowhere before the interpreter's end. Those events are let through; the ones after
// them do not wait (write_during_exit). The lock stays given up for the rest of the close and is
// taken back at its end, so that the STOP never waits for a thread that took the lock meanwhile
// and keeps it.
void let_events_in_flight_through() {
  if (events_in_flight()) gil::hand_lock_over_while(&events_in_flight, kLetThroughAtClose);
}

void take_the_lock_back() { gil::take_handed_over_lock_back(); }

// Registered at load; the edge runs it before the feed's own action, whose stop waits for
// threads these events hold up.
[[maybe_unused]] const bool g_let_through_at_load =
    (velqor::detail::at_exit_edge(velqor::detail::EdgeAction::LetLogRecordsThrough,
                                  &let_events_in_flight_through),
     velqor::detail::at_exit_edge(velqor::detail::EdgeAction::TakeTheLockBack,
                                  &take_the_lock_back),
     true);

// The name Python logging gives the level `python` (one of python_level's).
std::string_view level_name(std::int64_t python) {
  switch (python) {
    case 10:
      return "DEBUG";
    case 20:
      return "INFO";
    case 30:
      return "WARNING";
    case 40:
      return "ERROR";
  }
  return "Level 5";
}

// The lowest level the root logger takes as last read (Python's default, WARNING, before any
// reading): the level of a logger none of whose names has an entry in the cache.
std::atomic<std::int64_t> g_root_level{30};

// The level last read for the logger of `target`, or for its nearest parent that has an entry
// (the one whose level it inherits, unless it has one of its own), else the root's.
std::int64_t last_known_level(std::string_view target) {
  std::lock_guard lock(g_cache.mutex);
  for (;;) {
    if (auto it = g_cache.levels.find(target); it != g_cache.levels.end()) {
      return it->second.level;
    }
    const auto sep = target.rfind("::");
    if (sep == std::string_view::npos) return g_root_level.load(std::memory_order_relaxed);
    target = target.substr(0, sep);
  }
}

// An event made once the exit is under way: from the interpreter's exit hook on, or from the
// close's start where the close comes first. The exiting thread may hold the interpreter's lock
// all along (a host whose teardown comes after the TLS library's clean-up), and from the exit
// hook on only it takes the lock, so the event does not wait for it (DESIGN.md, "Log records
// during the exit"), nor for a stderr that nobody reads: when its logger takes its level by the
// last reading (from the exit hook on, the hook's own), it is written to stderr as logging's
// basic configuration writes a record ("LEVEL:logger:message"), if stderr takes it at once, and
// is dropped otherwise.
void write_during_exit(const obs::Event& event, const std::string& name, std::int64_t wanted) {
  if (wanted < last_known_level(event.target)) return;
  std::string line(level_name(wanted));
  line += ':';
  line += name;
  line += ':';
  line += message_of(event);
  line += '\n';
  std::string_view left = line;
  while (!left.empty()) {
    pollfd out{STDERR_FILENO, POLLOUT, 0};
    if (::poll(&out, 1, 0) != 1 || (out.revents & POLLOUT) == 0) return;
    const ssize_t n = ::write(STDERR_FILENO, left.data(), left.size());
    if (n <= 0) return;
    left.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The lowest level of library event that the Python logging level `python` lets through.
obs::Level floor_for(std::int64_t python) {
  for (obs::Level l : {obs::Level::Trace, obs::Level::Debug, obs::Level::Info, obs::Level::Warn}) {
    if (python_level(l) >= python) return l;
  }
  return obs::Level::Error;
}

// The lowest level `logger` takes, as Logger.isEnabledFor judges it: none where the logger is
// disabled, none at or below the level logging.disable() set, else its effective level. `own`:
// the logger is the target's own, not a parent standing in for one not made yet (which would
// inherit the parent's level, not its disabled flag). Nothing when it cannot be read (an
// exception set).
std::optional<std::int64_t> lowest_level_taken(PyObject* logger, bool own) {
  if (own) {
    Ref disabled = Ref::steal(PyObject_GetAttrString(logger, "disabled"));
    const int is = disabled ? PyObject_IsTrue(disabled.get()) : -1;
    if (is < 0) return std::nullopt;
    if (is == 1) return kTakesNone;
  }
  Ref manager = Ref::steal(PyObject_GetAttrString(logger, "manager"));
  Ref off = manager ? Ref::steal(PyObject_GetAttrString(manager.get(), "disable")) : Ref();
  Ref level = off ? Ref::steal(PyObject_CallMethod(logger, "getEffectiveLevel", nullptr)) : Ref();
  if (!level) return std::nullopt;
  const long long off_up_to = PyLong_AsLongLong(off.get());
  if (off_up_to == -1 && PyErr_Occurred()) return std::nullopt;
  const long long effective = PyLong_AsLongLong(level.get());
  if (effective == -1 && PyErr_Occurred()) return std::nullopt;
  if (off_up_to >= kTakesNone - 1) return kTakesNone;
  return std::max<std::int64_t>({effective, off_up_to + 1, 0});
}

// One reading of the levels: the lowest each target's logger takes, the root's, and the lowest of
// all the targets'.
struct Reading {
  std::int64_t root = 0;
  std::array<std::int64_t, std::size(obs::kLogTargets)> targets{};
  std::int64_t lowest = kTakesNone;
};

// For each of the library's targets, the lowest level its logger takes or, while it does not
// exist, its nearest existing parent (the root at last), the one a logger made for the target
// would inherit from until then. Only these names are looked up, however many loggers the
// program has. Nothing when the levels cannot be read (an exception set).
std::optional<Reading> read_levels() {
  Ref logging = Ref::steal(PyImport_ImportModule("logging"));
  Ref root = logging ? Ref::steal(PyObject_GetAttrString(logging.get(), "root")) : Ref();
  Ref logger_class = logging ? Ref::steal(PyObject_GetAttrString(logging.get(), "Logger")) : Ref();
  Ref manager =
      logger_class ? Ref::steal(PyObject_GetAttrString(logger_class.get(), "manager")) : Ref();
  Ref loggers = manager ? Ref::steal(PyObject_GetAttrString(manager.get(), "loggerDict")) : Ref();
  if (!root || !loggers || !PyDict_Check(loggers.get())) return std::nullopt;
  // The logger of `name` or of its nearest existing parent, and whether it is the name's own;
  // placeholders of names nobody asked for yet are skipped.
  auto nearest = [&](std::string_view name) -> std::pair<Ref, bool> {
    for (bool own = true;; own = false) {
      Ref key = to_str(name);
      if (!key) return {};
      Ref found = Ref::borrow(PyDict_GetItemWithError(loggers.get(), key.get()));
      if (!found && PyErr_Occurred()) return {};
      if (found && PyObject_IsInstance(found.get(), logger_class.get()) == 1) {
        return {std::move(found), own};
      }
      if (PyErr_Occurred()) return {};
      const auto dot = name.rfind('.');
      if (dot == std::string_view::npos) return {root.clone(), false};
      name = name.substr(0, dot);
    }
  };
  Reading reading;
  const auto root_level = lowest_level_taken(root.get(), false);
  if (!root_level) return std::nullopt;
  reading.root = *root_level;
  for (std::size_t i = 0; i < std::size(obs::kLogTargets); ++i) {
    auto [logger, own] = nearest(logger_name(obs::kLogTargets[i]));
    if (!logger) return std::nullopt;
    const auto level = lowest_level_taken(logger.get(), own);
    if (!level) return std::nullopt;
    reading.targets[i] = *level;
    reading.lowest = std::min(reading.lowest, *level);
  }
  return reading;
}

// Keeps the level read for one target; nothing once the exit hook has read the levels.
void remember(std::string_view target, std::int64_t level) {
  std::lock_guard lock(g_cache.mutex);
  if (g_cache.read_for_the_exit) return;
  g_cache.levels.insert_or_assign(std::string(target), CachedLevel{level, Clock::now()});
}

// Makes a reading the one the records are judged by: every target gets its entry (what a record
// during the exit is judged by), the root its level, and the floor follows the lowest. Nothing
// once the exit hook has read the levels: a reading begun before, which gave the lock up on its
// way, comes too late.
void take(const Reading& reading) {
  {
    std::lock_guard lock(g_cache.mutex);
    if (g_cache.read_for_the_exit) return;
    g_root_level.store(reading.root, std::memory_order_relaxed);
  }
  for (std::size_t i = 0; i < std::size(obs::kLogTargets); ++i) {
    remember(obs::kLogTargets[i], reading.targets[i]);
  }
  const obs::Level floor = floor_for(reading.lowest);
  if (g_floor.exchange(static_cast<std::uint8_t>(floor)) != static_cast<std::uint8_t>(floor)) {
    obs::refresh_level();
  }
}

bool levels_read_for_the_exit() {
  std::lock_guard lock(g_cache.mutex);
  return g_cache.read_for_the_exit;
}

// Reads the levels and takes the reading, with an exception the caller had pending kept as it
// was; raised only with an interrupt that the logging code raised. Unreadable levels let every
// event through to enabled(), which asks per logger.
PyStatus read_and_take() {
  Ref pending = take_exception();
  const std::optional<Reading> reading = read_levels();
  // An interrupt raised by the logging code wins over what the caller had pending.
  if (!clear_unless_interrupt()) return raised();
  restore_exception(std::move(pending));
  if (reading) {
    take(*reading);
  } else if (!levels_read_for_the_exit() &&
             g_floor.exchange(static_cast<std::uint8_t>(obs::Level::Trace)) !=
                 static_cast<std::uint8_t>(obs::Level::Trace)) {
    obs::refresh_level();
  }
  return {};
}

void start_refresher();

PyStatus refresh_floor(bool force) {
  // The exit hook's reading was the last.
  if (levels_read_for_the_exit()) return {};
  const Clock::rep now = Clock::now().time_since_epoch().count();
  const auto ttl = std::chrono::duration_cast<Clock::duration>(kLevelTtl).count();
  if (!force && g_floor_read && now - g_floor_read_at.load(std::memory_order_relaxed) < ttl) {
    return {};
  }
  g_floor_read = true;
  g_floor_read_at.store(now, std::memory_order_relaxed);
  start_refresher();
  return read_and_take();
}

// The exit hook's reading, with the lock held, before the exit is under way: from here on the
// records are judged by it alone (write_during_exit), so that a level or a logging.disable() the
// program's own atexit handlers set just before counts, however recently the levels were read.
void read_levels_for_the_exit() {
  const PyStatus read = read_and_take();
  {
    std::lock_guard lock(g_cache.mutex);
    g_cache.read_for_the_exit = true;
  }
  if (!read) hand_on_interrupt();
}

// The bridge's own thread: re-reads the levels once the last reading is 250 ms old, so that a
// level lowered while nothing calls the library reaches the events below the old floor. It holds
// the lock only for the reading; it ends as the interpreter's exit begins (or the exit's edge
// comes), at once, and the process joiner owns it. A reading that ends its thread (the program's
// logging code, in a pthread_exit of its own) leaves it to the next reading to start another.
std::atomic<bool> g_refresher_started{false};

void refresh_while_idle() {
  struct Ended {
    bool returned = false;
    ~Ended() {
      if (!returned) g_refresher_started.store(false);
    }
  } ended;
  for (;;) {
    const Clock::time_point read_at{
        Clock::duration(g_floor_read_at.load(std::memory_order_relaxed))};
    if (!idle_until(std::max(read_at + kLevelTtl, Clock::now() + kLevelTtl / 10))) break;
    const bool read = gil::locked([] {
      // No call to raise an interrupt from on this thread: it goes to the main thread.
      if (!refresh_floor(false)) hand_on_interrupt();
    });
    if (!read) break;
  }
  ended.returned = true;
}

void start_refresher() {
  if (g_refresher_started.exchange(true)) return;
  auto refresher = LibraryThread::start("velqor-levels", &refresh_while_idle);
  // No thread to be had (nor memory for one): the levels are still read whenever Python calls
  // the library, and the next reading tries again.
  if (!refresher) {
    g_refresher_started.store(false);
    return;
  }
  refresher->release_to_joiner();
}

void deliver(const obs::Event& event);

// The records of the runtime's I/O workers on their way to the forwarder, a library thread that
// delivers them (deliver) and may wait for the interpreter's lock meanwhile, so that a worker's
// connections (their pings, their window updates) never wait on Python. One queue, so a worker's
// records keep their order. The forwarder ends after a second without records, and as the exit
// begins; the next record starts a new one. Never destroyed: any thread may log until the end.
struct Forwarding {
  std::mutex mutex;  // held for a push or a take, never across a wait for anything else
  std::condition_variable more;
  std::vector<obs::Event> queue;  // guarded by mutex
  bool running = false;           // guarded by mutex: a forwarder runs, or is being started
};
Forwarding& g_forwarding = *new Forwarding;
// Records beyond this wait for no forwarder: they are written as during the exit (stderr).
constexpr std::size_t kForwardBound = 4096;
constexpr auto kForwarderIdleEnd = std::chrono::seconds(1);
// The slice in which an idle forwarder looks for the exit.
constexpr auto kForwarderSlice = std::chrono::milliseconds(100);

void lock_forwarding_for_fork() { g_forwarding.mutex.lock(); }
void unlock_forwarding_after_fork() { g_forwarding.mutex.unlock(); }

void forward_later(const obs::Event& event);

// Where a logging handler ends the forwarder's thread (pthread_exit, or a cancellation, in the
// Python code it ran), the thread is gone but the bridge would still count it as running, and
// the records queued after it would wait for it for good: the unwind marks it gone, and hands the
// records it had not delivered yet, and those queued meanwhile, to a new forwarder, as the next
// record would have started one. The record in delivery is lost with the thread.
struct ForwarderEnd {
  const std::vector<obs::Event>& taken;
  const std::size_t& delivered;  // of `taken`, the one in delivery among them
  bool returned = false;
  ~ForwarderEnd() {
    if (returned) return;
    std::vector<obs::Event> left(taken.begin() + static_cast<std::ptrdiff_t>(delivered),
                                 taken.end());
    {
      std::lock_guard lock(g_forwarding.mutex);
      g_forwarding.running = false;
      for (obs::Event& e : g_forwarding.queue) left.push_back(std::move(e));
      g_forwarding.queue.clear();
    }
    for (const obs::Event& e : left) forward_later(e);
  }
};

void forward_queued() {
  std::vector<obs::Event> taken;
  std::size_t delivered = 0;
  ForwarderEnd end{taken, delivered};
  std::unique_lock lock(g_forwarding.mutex);
  auto idle_since = Clock::now();
  for (;;) {
    if (g_forwarding.queue.empty()) {
      if (exit_phase().exit_under_way() || Clock::now() - idle_since >= kForwarderIdleEnd) {
        g_forwarding.running = false;
        end.returned = true;
        return;
      }
      g_forwarding.more.wait_for(lock, kForwarderSlice);
      continue;
    }
    taken = std::exchange(g_forwarding.queue, {});
    delivered = 0;
    lock.unlock();
    while (delivered < taken.size()) deliver(taken[delivered++]);
    lock.lock();
    idle_since = Clock::now();
  }
}

// A record written as during the exit, which waits for nothing.
void write_at_once(const obs::Event& event) {
  write_during_exit(event, logger_name(event.target), python_level(event.level));
}

// An I/O worker's record: queued for the forwarder, started when none runs. Where none can start,
// or too many wait, it is written at once. Its logger's name is the forwarder's to make.
void forward_later(const obs::Event& event) {
  bool start = false;
  {
    std::lock_guard lock(g_forwarding.mutex);
    if (g_forwarding.queue.size() < kForwardBound) {
      g_forwarding.queue.push_back(event);
      start = !std::exchange(g_forwarding.running, true);
      if (!start) {
        g_forwarding.more.notify_one();
        return;
      }
    }
  }
  if (!start) return write_at_once(event);
  auto forwarder = LibraryThread::start("velqor-log", &forward_queued);
  if (forwarder) {
    forwarder->release_to_joiner();
    return;
  }
  std::vector<obs::Event> left;
  {
    std::lock_guard lock(g_forwarding.mutex);
    g_forwarding.running = false;
    left.swap(g_forwarding.queue);
  }
  for (const obs::Event& e : left) write_at_once(e);
}

class PyLoggingSink final : public obs::Sink {
 public:
  obs::Level min_level() const override {
    return static_cast<obs::Level>(g_floor.load(std::memory_order_relaxed));
  }

  bool enabled(obs::Level level, std::string_view target) const override {
    const std::int64_t wanted = python_level(level);
    std::lock_guard lock(g_cache.mutex);
    auto it = g_cache.levels.find(target);
    if (it == g_cache.levels.end()) return true;
    if (Clock::now() - it->second.read_at >= kLevelTtl) return true;
    return wanted >= it->second.level;
  }

  void write(const obs::Event& event) override {
    // A thread that the program's own unwind takes to its end without the lock (gil.hpp) may
    // not take it for the record either: the forwarder delivers it.
    if ((runtime::on_io_worker() || gil::detail::unwound_without_lock()) &&
        !exit_phase().exit_under_way()) {
      return forward_later(event);
    }
    deliver(event);
  }

  static void deliver(const obs::Event& event) {
    const std::int64_t wanted = python_level(event.level);
    const std::string name = logger_name(event.target);
    // Counted off however the delivery leaves, a logging handler that ends its thread included:
    // the close would otherwise wait its bound for an event that is gone.
    struct InFlight {
      InFlight() { g_in_flight.fetch_add(1, std::memory_order_seq_cst); }
      ~InFlight() { g_in_flight.fetch_sub(1, std::memory_order_seq_cst); }
      InFlight(const InFlight&) = delete;
      InFlight& operator=(const InFlight&) = delete;
    };
    std::optional<InFlight> in_flight(std::in_place);
    if (exit_phase().exit_under_way()) {
      in_flight.reset();
      return write_during_exit(event, name, wanted);
    }
    fault_points::hold(fault_points::Point::RecordLooked);
    // Refused once the interpreter's exit hook has begun (after the look above): the event goes
    // the way of the ones made from then on. A thread the interpreter ends in there parks,
    // counted for good: that comes only once it exits, when nothing is let through.
    const bool delivered = gil::locked([&] {
      // An exception pending on this thread belongs to the caller; keep it untouched.
      Ref pending = take_exception();
      write_locked(event.target, name, wanted, event);
      // The event may be lost, never an interrupt: no call raises it here, the main thread does.
      if (!clear_unless_interrupt()) hand_on_interrupt();
      restore_exception(std::move(pending));
    });
    in_flight.reset();
    if (!delivered) write_during_exit(event, name, wanted);
  }

 private:
  static void write_locked(const std::string& target, const std::string& name, std::int64_t wanted,
                           const obs::Event& event) {
    const std::int64_t lowest = lowest_level_of(name);
    if (lowest < 0) return;
    remember(target, lowest);
    if (!refresh_floor(false)) return;
    if (wanted < lowest) return;
    forward(name, wanted, message_of(event));
  }

  static Ref logger(const std::string& name) {
    Ref logging = Ref::steal(PyImport_ImportModule("logging"));
    if (!logging) return {};
    return Ref::steal(PyObject_CallMethod(logging.get(), "getLogger", "s", name.c_str()));
  }

  // The lowest level the logger takes, or -1 when it cannot be read (an Exception discarded, an
  // interrupt left set).
  static std::int64_t lowest_level_of(const std::string& name) {
    Ref log = logger(name);
    const auto lowest = log ? lowest_level_taken(log.get(), true) : std::nullopt;
    if (!lowest) {
      (void)clear_unless_interrupt();
      return -1;
    }
    return *lowest;
  }

  static void forward(const std::string& name, std::int64_t level, const std::string& message) {
    Ref log = logger(name);
    Ref number = Ref::steal(PyLong_FromLongLong(level));
    Ref text = to_str(message);
    if (log && number && text) {
      Ref r = Ref::steal(PyObject_CallMethod(log.get(), "log", "OO", number.get(), text.get()));
    }
    // A logger that raises loses this one event; the library call goes on (an interrupt is
    // left set for write()).
    (void)clear_unless_interrupt();
  }
};

void deliver(const obs::Event& event) { PyLoggingSink::deliver(event); }

void restart_in_child() {
  // The parent's forwarder does not exist here, nor do the workers whose records it holds.
  g_forwarding.queue.clear();
  g_forwarding.running = false;
  unlock_cache_after_fork();
  g_refresher_started.store(false);
}

}  // namespace

PyStatus refresh_log_levels_if_stale() { return refresh_floor(false); }
PyStatus refresh_log_levels() { return refresh_floor(true); }

PyStatus install_py_logging_bridge() {
  if (!Ref::steal(PyImport_ImportModule("logging"))) return raised();
  // At import, before the sink that takes the cache's lock is installed: after every fork handler
  // the library registered at load, and just before the GIL code's queue lock. Prepare handlers
  // run in the reverse order, so a fork takes these locks (the forwarder's queue's and the
  // cache's) second, after that queue's and before
  // every load-time handler's; nothing waits holding it (the core's lock holders never log).
  static std::once_flag fork_handlers;
  std::call_once(fork_handlers, [] {
    pthread_atfork(lock_cache_for_fork, unlock_cache_after_fork, restart_in_child);
  });
  obs::install_sink_if_none(std::make_shared<PyLoggingSink>());
  gil::set_exit_reading(&read_levels_for_the_exit);
  return {};
}

}  // namespace velqor::py
