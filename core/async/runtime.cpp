#include "core/async/runtime.hpp"

#include <pthread.h>

#include <asio/post.hpp>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/async/detail/thread_group.hpp"
#include "core/async/executor.hpp"
#include "core/async/foreign_caller.hpp"
#include "core/observability/log.hpp"
#include "core/observability/metrics.hpp"
#include "core/util/exit_edge.hpp"
#include "core/util/forced_unwind.hpp"

namespace velqor::runtime {
namespace {
std::atomic<void (*)()> g_blocking_thread_start{nullptr};
// Set on an I/O worker as it starts, before its first handler.
thread_local bool t_io_worker = false;
void mark_io_worker() { t_io_worker = true; }
}  // namespace

bool on_io_worker() noexcept { return t_io_worker; }

void set_blocking_thread_start(void (*start)()) noexcept {
  g_blocking_thread_start.store(start, std::memory_order_release);
}

namespace detail {

class Runtime {
 public:
  static constexpr std::size_t kConnectThreads = 4;

  Runtime(std::size_t workers, std::uint64_t generation)
      : workers_(workers),
        generation_(generation),
        io_(start_workers(workers, this)),
        blocking_("velqor-blk-", kBlockingThreads, this,
                  g_blocking_thread_start.load(std::memory_order_acquire)),
        connect_("velqor-conn-", kConnectThreads, this),
        lookups_("velqor-dns-", ThreadGroup::Growing{LookupSlot::kIdleEnd}, this),
        completion_("velqor-done", 1, this) {}

  // True for the first caller only: that one shuts the runtime down, later ones wait for it.
  bool begin_shutdown() { return !shutting_down_.exchange(true); }
  void end_shutdown() { shut_down_.count_down(); }
  void wait_shut_down() { shut_down_.wait(); }

  std::size_t workers() const { return workers_; }
  std::uint64_t generation() const { return generation_; }
  // The next worker's context in turn: one turn for calls, another for connections, so that the
  // channels of a pool made one after the other land on as many workers (while there are as
  // many), whatever calls run meanwhile.
  asio::io_context& next_for_call() { return next(next_call_); }
  asio::io_context& next_for_connection() { return next(next_connection_); }
  bool runs(const asio::io_context& ctx) const {
    for (const auto& worker : io_) {
      if (&worker->context() == &ctx) return true;
    }
    return false;
  }
  void stop_and_join_io() {
    for (auto& worker : io_) worker->stop_and_join();
  }
  ThreadGroup& blocking() { return blocking_; }
  ThreadGroup& connect() { return connect_; }
  ThreadGroup& lookups() { return lookups_; }
  ThreadGroup& completion() { return completion_; }

  // A thread for one more lookup job, or the reason there is none.
  std::expected<void, std::error_code> reserve_lookup() { return lookups_.claim(); }
  void release_lookup() { lookups_.unclaim(); }

  CallAdmission call_started(const std::shared_ptr<async::detail::CallCore>& call) {
    {
      std::lock_guard lock(calls_mu_);
      // Read under the lock that end_past_edge takes after the edge has passed: a call either
      // is ended there or is refused here.
      if (exit_edge_passed()) return CallAdmission::PastExitEdge;
      if (closed_) return CallAdmission::Closed;
      calls_.emplace(call->id(), call);
      if (!closing_) return CallAdmission::Started;
    }
    call->cancel();
    return CallAdmission::Started;
  }

  // At the exit's edge: every call in flight ends now as PastExitEdge (its thread may be parked
  // for good), so that nobody waits for it: a blocking caller returns, an awaitable is resolved.
  void end_past_edge() {
    std::vector<std::shared_ptr<async::detail::CallCore>> live;
    {
      std::lock_guard lock(calls_mu_);
      live = locked_live_calls();
    }
    for (auto& c : live) c->end_past_edge();
  }

  void call_ended(std::uint64_t id) {
    std::lock_guard lock(calls_mu_);
    calls_.erase(id);
    if (calls_.empty()) calls_cv_.notify_all();
  }

  // Cancels every registered call and waits until they have ended, at most `grace`.
  void cancel_calls(std::chrono::milliseconds grace) {
    std::vector<std::shared_ptr<async::detail::CallCore>> live;
    {
      std::lock_guard lock(calls_mu_);
      closing_ = true;
      live = locked_live_calls();
    }
    for (auto& c : live) c->cancel();
    live.clear();
    std::unique_lock lock(calls_mu_);
    calls_cv_.wait_for(lock, grace, [this] { return calls_.empty(); });
  }

  // Takes no more calls; the ones still registered (they ignored their cancellation, or came in
  // since) are completed as cancelled: their coroutines never run again.
  void close_calls() {
    std::vector<std::shared_ptr<async::detail::CallCore>> left;
    {
      std::lock_guard lock(calls_mu_);
      closed_ = true;
      left = locked_live_calls();
      calls_.clear();
    }
    if (left.empty()) return;
    VELQOR_LOG(obs::Level::Warn, "velqor::runtime",
               "calls did not unwind before the runtime shut down; reporting them as cancelled",
               {"calls", left.size()});
    for (auto& c : left) c->abandon();
  }

 private:
  std::vector<std::shared_ptr<async::detail::CallCore>> locked_live_calls() {
    std::vector<std::shared_ptr<async::detail::CallCore>> out;
    for (auto& [id, weak] : calls_) {
      if (auto c = weak.lock()) out.push_back(std::move(c));
    }
    return out;
  }

  // One group of one thread per worker, each running its own io_context (DESIGN.md, "Threads").
  // A worker that cannot start has those started before it joined (their groups' destructors).
  static std::vector<std::unique_ptr<ThreadGroup>> start_workers(std::size_t n, const void* owner) {
    std::vector<std::unique_ptr<ThreadGroup>> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(std::make_unique<ThreadGroup>(fmt::format("velqor-rt-{}", i), 1, owner,
                                                  &mark_io_worker));
    }
    return out;
  }
  asio::io_context& next(std::atomic<std::size_t>& turn) {
    return io_[turn.fetch_add(1, std::memory_order_relaxed) % io_.size()]->context();
  }

  const std::size_t workers_;
  const std::uint64_t generation_;
  std::vector<std::unique_ptr<ThreadGroup>> io_;
  std::atomic<std::size_t> next_call_{0};
  std::atomic<std::size_t> next_connection_{0};
  ThreadGroup blocking_;
  ThreadGroup connect_;
  ThreadGroup lookups_;
  ThreadGroup completion_;

  std::mutex calls_mu_;
  std::condition_variable calls_cv_;
  std::unordered_map<std::uint64_t, std::weak_ptr<async::detail::CallCore>> calls_;
  bool closing_ = false;  // guarded by calls_mu_
  bool closed_ = false;   // guarded by calls_mu_

  std::atomic<bool> shutting_down_{false};
  std::latch shut_down_{1};
};

}  // namespace detail

namespace {

using detail::Runtime;

// The current runtime. Runtimes are never destroyed: a shut-down one may still be referenced by
// the sockets and strands of clients built on it, and an inherited one by anything at all.
std::mutex g_mu;
std::atomic<Runtime*> g_runtime{nullptr};
std::uint64_t g_created = 0;  // guarded by g_mu
// A runtime is made outside g_mu, one at a time: a thread of it that cannot start has the maker
// join those already started, and a blocking thread's start hook may wait for a fork in progress
// (the interpreter's fork hook), which waits for g_mu. Other callers wait for the making.
bool g_being_made = false;  // guarded by g_mu
// Never destroyed; a forked child takes a fresh one, as the parent's may count waiters that do
// not exist there, which a notification would wait for.
std::condition_variable* g_made = new std::condition_variable;  // guarded by g_mu

// fork(): the child gets a copy of the runtime's memory but none of its threads, so it must never
// wait on it. g_mu is held across the fork so the child never inherits it locked by a thread
// that does not exist there; a making in progress is the parent's, and the child makes its own.
void before_fork() { g_mu.lock(); }
void after_fork_in_parent() { g_mu.unlock(); }
void after_fork_in_child() {
  g_runtime.store(nullptr, std::memory_order_relaxed);
  g_being_made = false;
  g_made = new std::condition_variable;
  g_mu.unlock();
}

// The calls of the runtime that runs now end at the exit's edge; an older one has none in flight
// (its shutdown abandoned them).
void end_calls_past_edge() {
  if (Runtime* rt = g_runtime.load(std::memory_order_acquire)) rt->end_past_edge();
}

}  // namespace

namespace detail {

// After the registry's, and so after the sink's and the TLS fence's: a fork takes g_mu before
// those. Its holder neither logs nor counts nor starts a thread (the runtime is made outside it),
// so a fork that took a higher layer's lock first (one that logging takes) never waits here for a
// holder that waits for that lock.
void register_fork_handlers() {
  static const int registered = [] {
    metrics::detail::register_registry_fork_handlers();
    velqor::detail::at_exit_edge(velqor::detail::EdgeAction::EndCallsInFlight, &end_calls_past_edge);
    return pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
  }();
  (void)registered;
}

}  // namespace detail

namespace {

// At load, not by the first ensure(): a fork between the lock's first taking and a registration
// made then would give the child g_mu held.
[[maybe_unused]] const bool g_registered_at_load = (detail::register_fork_handlers(), true);

// The current runtime, made when there is none. A making that fails leaves none: the next caller
// tries again (so do those that waited for it).
std::expected<Runtime*, std::error_code> get(std::optional<std::size_t> workers) {
  if (Runtime* rt = g_runtime.load(std::memory_order_acquire)) return rt;
  std::unique_lock lock(g_mu);
  while (true) {
    if (Runtime* rt = g_runtime.load(std::memory_order_relaxed)) return rt;
    if (!g_being_made) break;
    g_made->wait(lock);
  }
  g_being_made = true;
  const std::uint64_t generation = g_created + 1;
  // However the making ends (an exception other than a thread's start included), the next caller
  // may make one.
  struct Ending {
    std::unique_lock<std::mutex>& lock;
    ~Ending() {
      if (!lock.owns_lock()) lock.lock();
      g_being_made = false;
      g_made->notify_all();
    }
  } ending{lock};
  lock.unlock();
  Runtime* rt;
  try {
    rt = new Runtime(resolve_worker_count(workers), generation);
  } catch (const std::system_error& e) {
    return std::unexpected(e.code());
  }
  lock.lock();
  g_created = generation;
  g_runtime.store(rt, std::memory_order_release);
  return rt;
}

constexpr std::string_view kCreationFailed = "creating the asynchronous runtime failed";

// How long shutdown waits for lookup threads to end: an idle one ends at once, and one still in a
// lookup after this ends when the resolver lets it go.
constexpr std::chrono::milliseconds kLookupLeaveGrace{200};

Runtime& instance() {
  auto rt = get(std::nullopt);
  if (!rt) throw std::system_error(rt.error(), std::string(kCreationFailed));
  return **rt;
}

// One barrier job per thread of the group: only when every thread sits in the barrier at once
// has every job posted before it finished (a thread takes a new job only after its current one).
void drain(detail::ThreadGroup& group) {
  const auto n = static_cast<std::ptrdiff_t>(group.size());
  auto arrived = std::make_shared<std::latch>(n);
  std::latch all_out(n);
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    asio::post(group.executor(), [arrived, &all_out] {
      arrived->arrive_and_wait();
      all_out.count_down();
    });
  }
  all_out.wait();
}

}  // namespace

std::size_t resolve_worker_count(std::optional<std::size_t> workers) {
  if (workers) return *workers == 0 ? 1 : *workers;
  const unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? 1 : hw;
}

Status ensure(std::optional<std::size_t> workers) {
  if (auto rt = get(workers); !rt) {
    // Past the exit's edge no thread starts: that is the refusal, not the system's.
    if (exit_edge_passed()) return std::unexpected(past_exit_edge());
    return std::unexpected(Error::io(rt.error().value()));
  }
  return {};
}

async::AbnormalEnd creation_failed(const Error& error) {
  if (exit_edge_passed()) return {0, async::AbnormalEnd::Kind::PastExitEdge, {}};
  return {0, async::AbnormalEnd::Kind::Panicked,
          fmt::format("{}: {}", kCreationFailed, error.display())};
}

std::size_t worker_count() {
  const Runtime* rt = g_runtime.load(std::memory_order_acquire);
  return rt ? rt->workers() : 0;
}

std::uint64_t generation() {
  const Runtime* rt = g_runtime.load(std::memory_order_acquire);
  return rt ? rt->generation() : 0;
}

Error stale_client() {
  return Error::Transport{TransportErrorKind::ConnectionClosed,
                          "the client was built on a runtime that has since shut down (or in the "
                          "parent of this forked process); construct a new client"};
}

Error past_exit_edge() {
  std::string_view text;
  switch (exit_edge_cause()) {
    case ExitEdgeCause::TlsCleanupAtExit:
      text =
          "the process is exiting and the TLS library has been cleaned up, so nothing more can be "
          "sent or received; stop streaming and close clients before the exit handlers run";
      break;
    case ExitEdgeCause::TlsCleanupByProgram:
      text =
          "the program has cleaned up the TLS library (OPENSSL_cleanup), so nothing more can be "
          "sent or received in this process; stop streaming and close clients before cleaning it "
          "up";
      break;
    case ExitEdgeCause::None:
    case ExitEdgeCause::ProcessExit:
      text =
          "the process is exiting, so nothing more can be sent or received; stop streaming and "
          "close clients before the exit handlers run";
      break;
  }
  return Error::Transport{TransportErrorKind::ConnectionClosed, std::string(text)};
}

Status shutdown(std::chrono::milliseconds grace) {
  Runtime* rt = g_runtime.load(std::memory_order_acquire);
  if (!rt) return {};
  if (detail::ThreadGroup::owner_of_this_thread() == rt) {
    // It would have to join the thread it runs on.
    return std::unexpected(Error::io(EDEADLK));
  }
  if (!rt->begin_shutdown()) {
    rt->wait_shut_down();
    return {};
  }
  rt->cancel_calls(grace);
  // Closed while still current, so that the callbacks of abandoned calls reach its completion
  // thread; a call started meanwhile is refused and retried on the next runtime.
  rt->close_calls();
  {
    std::lock_guard lock(g_mu);
    g_runtime.store(nullptr, std::memory_order_release);
  }
  rt->stop_and_join_io();
  rt->blocking().stop_and_join();
  rt->connect().stop_and_join();
  // A lookup the resolver does not end holds its thread for as long: shutdown does not wait for
  // it (the thread stays the group's, which the never-freed runtime keeps).
  rt->lookups().stop_and_join_idle(kLookupLeaveGrace);
  rt->completion().finish_and_join();
  rt->end_shutdown();
  return {};
}

asio::io_context& io_context() { return instance().next_for_call(); }
asio::io_context& connection_context() { return instance().next_for_connection(); }
asio::io_context::executor_type blocking_pool() { return instance().blocking().executor(); }
asio::io_context::executor_type connect_pool() { return instance().connect().executor(); }

LookupSlot::~LookupSlot() {
  if (rt_) rt_->release_lookup();
}

asio::io_context::executor_type LookupSlot::executor() const {
  return rt_->lookups().executor();
}

std::expected<LookupSlot, std::error_code> lookup_slot() {
  auto rt = get(std::nullopt);
  if (!rt) return std::unexpected(rt.error());
  if (auto reserved = (*rt)->reserve_lookup(); !reserved) return std::unexpected(reserved.error());
  return LookupSlot(*rt);
}

void drain_blocking_pool() {
  Runtime& rt = instance();
  drain(rt.blocking());
  drain(rt.connect());
}

namespace detail {

std::expected<Runtime*, std::error_code> current_runtime() { return get(std::nullopt); }
asio::io_context& io_context(Runtime& rt) { return rt.next_for_call(); }
bool runs(Runtime& rt, const asio::io_context& ctx) { return rt.runs(ctx); }
CallAdmission call_started(Runtime& rt, const std::shared_ptr<async::detail::CallCore>& call) {
  return rt.call_started(call);
}
void call_ended(Runtime& rt, std::uint64_t call_id) { rt.call_ended(call_id); }

}  // namespace detail
}  // namespace velqor::runtime

namespace velqor::async::detail {

void CallCore::dispatch_callback(std::function<void()> callback) {
  auto run = [callback = std::move(callback)]() VELQOR_CATCHES_FORCED_UNWIND {
    try {
      callback();
    } catch (const abi::__forced_unwind&) {
      throw;  // a thread being ended unwinds to its end
    } catch (...) {
      VELQOR_LOG(obs::Level::Error, "velqor::runtime", "a completion callback threw; ignored");
    }
  };
  // The completion thread of the runtime that runs now (a new one when the call's own runtime
  // has shut down since).
  auto rt = runtime::detail::current_runtime();
  if (!rt) {
    // No thread can be started: run it here rather than never (this is not an I/O worker either,
    // or the runtime would exist).
    run();
    return;
  }
  asio::post((*rt)->completion().executor(), std::move(run));
}

}  // namespace velqor::async::detail
