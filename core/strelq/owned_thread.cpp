#include "core/strelq/owned_thread.hpp"

#include <pthread.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <new>
#include <system_error>
#include <vector>

#include "core/util/fault_points.hpp"
#include "core/util/forced_unwind.hpp"
#include "core/util/tls_threads.hpp"

namespace velqor::strelq {
namespace {

struct Adopted {
  std::thread thread;
  std::shared_ptr<OwnedThread::State> state;
};

struct JoinerState {
  std::mutex mutex;
  std::vector<Adopted> threads;
};

// Never destroyed: an adopted thread may outlive static destruction. A forked child starts over
// with an empty one and leaves the parent's list (and its possibly held mutex) untouched.
std::atomic<JoinerState*> g_joiner{nullptr};

void on_fork_child() { g_joiner.store(new JoinerState, std::memory_order_release); }

// Made, with its fork handler, at load: made by its first user, a fork while that one was at it
// would leave the child the making (a function-local static's guard) in progress for good, and
// the child's first adopted thread, or its exit, waiting for it. After the process's handler, as
// every child handler of the library; it takes no lock, so its place among the others is free.
[[maybe_unused]] const int g_joiner_at_load = [] {
  velqor::detail::register_process_fork_handler();
  on_fork_child();
  return pthread_atfork(nullptr, nullptr, &on_fork_child);
}();

JoinerState& joiner() { return *g_joiner.load(std::memory_order_acquire); }

// Joins `t` only if its thread is gone, thread-local destructors included: a thread that has
// returned may still be inside them, waiting for a lock (the interpreter's) that whoever hands a
// thread to the joiner may hold, so no join here ever waits.
bool try_join(std::thread& t) {
  if (pthread_tryjoin_np(t.native_handle(), nullptr) != 0) return false;
  // Joined through its handle: the object starts over as an empty thread without running its
  // destructor, which would take it for a thread still to be joined.
  ::new (static_cast<void*>(&t)) std::thread();
  return true;
}

// Joins and drops the adopted threads that are gone (the mutex is held). The calling thread may
// be one of them, so it is never joined here.
void reap(JoinerState& j) {
  for (auto it = j.threads.begin(); it != j.threads.end();) {
    if (it->state->end.finished() &&
        it->thread.get_id() != std::this_thread::get_id() && try_join(it->thread)) {
      it = j.threads.erase(it);
    } else {
      ++it;
    }
  }
}

// Parks a thread handle for good: neither joined nor destroyed (a joinable std::thread would
// terminate the process on destruction).
void abandon(std::thread&& t) { new std::thread(std::move(t)); }

}  // namespace

std::string fault_text(std::exception_ptr fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const char* s) {
    return s;
  } catch (const std::string& s) {
    return s;
  } catch (...) {
  }
  return "dispatcher panicked with non-string payload";
}

Result<OwnedThread> OwnedThread::spawn(std::string_view name,
                                       std::move_only_function<void()> body) {
  if (fault_points::fires(fault_points::Point::ThreadSpawn)) {
    return std::unexpected(Error::Io{EAGAIN, std::generic_category().message(EAGAIN)});
  }
  OwnedThread t;
  t.pid_ = this_process();
  try {
    t.state_ = std::make_shared<State>();
    std::string short_name(name.substr(0, 15));
    const ThreadStart start;
    t.thread_ = std::thread([state = t.state_, short_name,
                             body = std::move(body)]() mutable VELQOR_CATCHES_FORCED_UNWIND {
      pthread_setname_np(pthread_self(), short_name.c_str());
      const TlsThreadLife tls(&state->end);
      try {
        body();
      } catch (const abi::__forced_unwind&) {
        throw;  // a thread being ended unwinds to its end
      } catch (...) {
        state->fault = fault_text(std::current_exception());
      }
      body = nullptr;  // what the body captured is released on its own thread
    });
  } catch (const std::system_error& e) {
    return std::unexpected(Error::Io{e.code().value(), e.code().message()});
  } catch (const std::bad_alloc&) {
    // No memory for the thread's state: as much a failed start as no thread to be had.
    return std::unexpected(Error::Io{ENOMEM, std::generic_category().message(ENOMEM)});
  }
  return t;
}

OwnedThread& OwnedThread::operator=(OwnedThread&& o) noexcept {
  if (this != &o) {
    dispose();
    thread_ = std::move(o.thread_);
    state_ = std::move(o.state_);
    pid_ = o.pid_;
  }
  return *this;
}

OwnedThread::~OwnedThread() { dispose(); }

void OwnedThread::dispose() { (void)join(); }
std::optional<std::string> OwnedThread::join() {
  if (!thread_.joinable()) return std::nullopt;
  if (forked_since(pid_)) {
    abandon(std::move(thread_));
    return std::nullopt;
  }
  if (is_current()) {
    release_to_joiner();
    return std::nullopt;
  }
  // Ended or parked, whichever comes, also when the edge passes during the wait.
  if (!join_settled(thread_, state_->end)) {
    abandon(std::move(thread_));
    return std::nullopt;
  }
  return state_->fault;
}

void OwnedThread::release_to_joiner() {
  if (!thread_.joinable()) return;
  if (forked_since(pid_)) {
    abandon(std::move(thread_));
    return;
  }
  ProcessJoiner::adopt(std::move(thread_), state_);
}

void ProcessJoiner::adopt(std::thread thread, std::shared_ptr<OwnedThread::State> state) {
  JoinerState& j = joiner();
  std::lock_guard lock(j.mutex);
  j.threads.push_back({std::move(thread), std::move(state)});
  reap(j);
}

bool ProcessJoiner::join_finished(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    JoinerState& j = joiner();
    {
      std::lock_guard lock(j.mutex);
      reap(j);
      if (std::ranges::all_of(j.threads, [](const Adopted& a) { return a.state->end.parked(); })) {
        return true;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::size_t ProcessJoiner::adopted_count() {
  JoinerState& j = joiner();
  std::lock_guard lock(j.mutex);
  return j.threads.size();
}

}  // namespace velqor::strelq
