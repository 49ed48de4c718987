#include "core/util/library_thread.hpp"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <new>
#include <utility>

#include "core/util/fault_points.hpp"
#include "core/util/process.hpp"
#include "core/util/process_joiner.hpp"
#include "core/util/thread_blocks.hpp"
#include "core/util/tls_threads.hpp"

namespace velqor {
namespace {

using Clock = std::chrono::steady_clock;

// The name a thread gives itself: the platform keeps 15 characters.
struct ThreadName {
  std::array<char, 16> text{};
  explicit ThreadName(std::string_view name) {
    std::copy_n(name.begin(), std::min(name.size(), text.size() - 1), text.begin());
  }
};

// Joins `thread` if it has ended, else after a slice of 1 ms on the monotonic clock (which a step
// of the real-time clock leaves alone); 0 when joined. Only the C library's end of the thread is
// left when it is called, so the slice is seldom waited. A try and a sleep rather than a join
// with a deadline: pthread_clockjoin_np came with glibc 2.31, newer than the oldest the portable
// wheel runs on, and pthread_timedjoin_np's deadline is on the real-time clock.
int join_within_slice(pthread_t thread) {
  if (::pthread_tryjoin_np(thread, nullptr) == 0) return 0;
  constexpr timespec kSlice{0, 1'000'000};
  ::clock_nanosleep(CLOCK_MONOTONIC, 0, &kSlice, nullptr);
  return ::pthread_tryjoin_np(thread, nullptr);
}

// What a new thread tells its starter about its start, shared by the two: the starter waits for
// it, and the thread may still be telling it when the starter has gone on.
struct StartWord {
  enum : int { kStarting, kStarted, kNoMemory };
  std::atomic<int> state{kStarting};
  void tell(int outcome) noexcept {
    state.store(outcome, std::memory_order_release);
    state.notify_one();
  }
  int wait() noexcept {
    int outcome = kStarting;
    while ((outcome = state.load(std::memory_order_acquire)) == kStarting) state.wait(kStarting);
    return outcome;
  }
};

// Joined through its handle (or a forked child's copy, which is never joined): the object starts
// over as an empty thread without running its destructor, which would take it for a thread still
// to be joined.
void forget_handle(std::thread& thread) { ::new (static_cast<void*>(&thread)) std::thread(); }

}  // namespace

std::expected<LibraryThread, std::system_error> LibraryThread::start(
    std::string_view name, std::move_only_function<void()> body) noexcept {
  LibraryThread t;
  t.pid_ = this_process();
  std::shared_ptr<StartWord> word;
  try {
    t.end_ = std::make_shared<ThreadEnd>();
    word = std::make_shared<StartWord>();
    const ThreadStart start;
    t.thread_ = std::thread([end = t.end_, word, own = ThreadName(name), &body]() mutable {
      // No cancellation is ever acted on here: a library thread ends only as its owner decides
      // (or as code it runs ends it by pthread_exit), never at a wait of its own that a cancel of
      // the program's, or of code the thread ran, would unwind.
      (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
      // Its thread-local blocks before anything else of the library runs here: no memory for
      // them is a failed start, and the thread ends at once, having run nothing of the library.
      if (fault_points::fires(fault_points::Point::ThreadBlocks) || !take_thread_blocks()) {
        word->tell(StartWord::kNoMemory);
        return;
      }
      // Taken before the word: the starter's `body` is gone once it has it.
      std::move_only_function<void()> own_body = std::move(body);
      word->tell(StartWord::kStarted);
      pthread_setname_np(pthread_self(), own.text.data());
      // Its own hold on `end`: the handle's may be gone long before the thread's last step.
      const TlsThreadLife life(std::move(end));
      own_body();
      // What the body captured is released on its own thread, inside its life.
      own_body = nullptr;
    });
  } catch (const std::system_error& e) {
    return std::unexpected(e);
  } catch (const std::bad_alloc&) {
    // No memory for the thread's state: as much a failed start as no thread to be had.
    return std::unexpected(std::system_error(ENOMEM, std::generic_category()));
  }
  // Waited for outside the fork fence. The word comes before the thread names itself, where a
  // test's shim may hold it.
  if (word->wait() == StartWord::kNoMemory) {
    t.thread_.join();
    t.end_.reset();
    return std::unexpected(std::system_error(ENOMEM, std::generic_category()));
  }
  return t;
}

LibraryThread& LibraryThread::operator=(LibraryThread&& other) noexcept {
  if (this != &other) {
    (void)join();
    thread_ = std::move(other.thread_);
    end_ = std::move(other.end_);
    pid_ = other.pid_;
  }
  return *this;
}

bool LibraryThread::join() noexcept {
  if (!thread_.joinable()) return false;
  if (forked_since(pid_)) {
    abandon();
    return false;
  }
  if (is_current()) {
    release_to_joiner();
    return false;
  }
  // Ended or parked, whichever comes, also when the edge passes during the wait.
  bool joined = false;
  if (end_->wait_exited_or_parked() && !end_->parked()) {
    // Exited: only the C library's end of the thread is left, which parks nowhere.
    for (;;) {
      if (join_within_slice(thread_.native_handle()) == 0) {
        forget_handle(thread_);
        joined = true;
        break;
      }
      // A thread that kept its end for good (core/util/exit_edge.hpp) may still park here.
      if (end_->parked() || Clock::now() >= past_edge_deadline()) break;
    }
  }
  if (!joined) thread_.detach();
  end_.reset();
  return joined;
}

void LibraryThread::release_to_joiner() noexcept {
  if (!thread_.joinable()) return;
  if (forked_since(pid_)) {
    abandon();
    return;
  }
  ProcessJoiner::adopt(std::move(*this));
}

bool LibraryThread::try_join() noexcept {
  if (!thread_.joinable() || !end_->finished() || is_current()) return false;
  if (::pthread_tryjoin_np(thread_.native_handle(), nullptr) != 0) return false;
  forget_handle(thread_);
  end_.reset();
  return true;
}

void LibraryThread::abandon() noexcept {
  // The handle is forgotten: a joinable std::thread would end the process when destroyed.
  forget_handle(thread_);
  end_.reset();
}

}  // namespace velqor
