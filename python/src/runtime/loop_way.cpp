#include "runtime/loop_way.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>

#include "binding/gil.hpp"
#include "core/util/exit_edge.hpp"
#include "core/util/process.hpp"

namespace velqor::py::detail {

// What one event loop watches: a descriptor the library side writes to and the loop's reader. Made
// on the loop's thread once the exit hook has begun and kept for the life of the process: a
// library thread that read a way's watch may still write to its descriptor after the loop is done
// with it, so it is never closed, and the next loop to watch takes it over.
class LoopWatch {
 public:
  // With the lock, on `loop`'s thread: the loop watches for the ways listed on it (each is marked
  // as watched), and its reader runs once soon, for the jobs handed over before. Raised: nothing
  // watches (the ways are left as they were).
  static PyStatus watch(PyObject* loop);
  // The same, where no caller can take the failure: the ways listed on `loop` that no watch
  // serves get it in their futures instead.
  static void watch_or_fail(PyObject* loop);

  // Any thread: the loop's reader runs on its next turn.
  void poke() noexcept {
    const std::uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }

 private:
  LoopWatch() = default;
  static LoopWatch* make();
  static PyObject* on_readable(PyObject* capsule, PyObject*);
  // A way's jobs in the order they were handed over, taken off its queue.
  static LoopJob* take_jobs(std::atomic<LoopJob*>& queue) noexcept;
  bool watches_a_way() const noexcept;
  // The reader: runs the jobs of the ways this loop watches, and lets the loop go once none is
  // left.
  void run_jobs();
  void let_go();

  int fd_ = -1;
  pid_t process_ = 0;  // a forked child's copy is never used: the parent still writes to it
  Ref reader_;         // the loop's callback, made with the watch
  Ref loop_;           // the loop that watches it; empty while none does
  LoopWatch* next_ = nullptr;
};

namespace {

// The listed ways, and every watch made; both only with the lock held.
LoopWay* g_ways = nullptr;
LoopWatch* g_watches = nullptr;

constexpr const char* kWatchCapsule = "velqor.loop_watch";

constexpr const char* kCannotWatch =
    "this event loop cannot watch for an awaitable's outcome during the interpreter's exit, which "
    "takes a file descriptor the loop watches (add_reader); see the cause; await the call before "
    "the exit begins, or on a loop that can watch one more descriptor";

// The failure of a watch: RuntimeError, with the loop's or the system's error as its cause; one
// for want of memory stays MemoryError.
Raised cannot_watch() {
  if (PyErr_ExceptionMatches(PyExc_MemoryError)) return Raised{};
  return raise_runtime_error_from_pending(kCannotWatch);
}

// Scheduled by the exit hook on a loop with listed ways, which it is given.
PyObject* watch_on_this_loop(PyObject*, PyObject* loop) {
  gil::Entry entry;
  LoopWatch::watch_or_fail(loop);
  Py_RETURN_NONE;
}

PyMethodDef g_watch_def = {"_velqor_watch_for_outcomes", watch_on_this_loop, METH_O, nullptr};

}  // namespace

LoopJob* LoopWatch::take_jobs(std::atomic<LoopJob*>& queue) noexcept {
  LoopJob* taken = queue.exchange(nullptr, std::memory_order_seq_cst);
  LoopJob* in_order = nullptr;
  while (taken != nullptr) {
    LoopJob* next = taken->next_;
    taken->next_ = in_order;
    in_order = taken;
    taken = next;
  }
  return in_order;
}

LoopWatch* LoopWatch::make() {
  auto* watch = new (std::nothrow) LoopWatch;
  if (watch == nullptr) {
    PyErr_NoMemory();
    return nullptr;
  }
  watch->process_ = this_process();
  watch->fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (watch->fd_ < 0) {
    PyErr_SetFromErrno(PyExc_OSError);
    delete watch;
    return nullptr;
  }
  static PyMethodDef reader_def = {"_velqor_outcomes_ready", on_readable, METH_NOARGS, nullptr};
  Ref capsule = Ref::steal(PyCapsule_New(watch, kWatchCapsule, nullptr));
  if (capsule) watch->reader_ = Ref::steal(PyCFunction_New(&reader_def, capsule.get()));
  if (!watch->reader_) {
    ::close(watch->fd_);
    delete watch;
    return nullptr;
  }
  watch->next_ = g_watches;
  g_watches = watch;
  return watch;
}

PyStatus LoopWatch::watch(PyObject* loop) {
  LoopWatch* watch = nullptr;
  LoopWatch* unused = nullptr;
  for (LoopWatch* w = g_watches; w != nullptr; w = w->next_) {
    if (forked_since(w->process_)) continue;
    if (w->loop_.get() == loop) watch = w;
    if (!w->loop_ && unused == nullptr) unused = w;
  }
  if (watch == nullptr) {
    watch = unused != nullptr ? unused : make();
    if (watch == nullptr) return std::unexpected(cannot_watch());
    // Claimed before the call, which may let another thread look for an unused watch.
    watch->loop_ = Ref::borrow(loop);
    Ref added = Ref::steal(
        PyObject_CallMethod(loop, "add_reader", "iO", watch->fd_, watch->reader_.get()));
    if (!added) {
      watch->loop_.reset();
      return std::unexpected(cannot_watch());
    }
  }
  for (LoopWay* way = g_ways; way != nullptr; way = way->next_) {
    if (way->loop_.get() == loop && !way->exiting_thread_) {
      way->watch_.store(watch, std::memory_order_seq_cst);
    }
  }
  watch->poke();  // for the jobs handed over before the ways were marked
  return {};
}

void LoopWatch::watch_or_fail(PyObject* loop) {
  if (watch(loop)) return;
  Ref failure = take_exception();
  // Looked for from the start each time: a failed way leaves the list, and what the failure runs
  // may change it.
  for (;;) {
    LoopWay* way = g_ways;
    while (way != nullptr && (way->loop_.get() != loop || way->exiting_thread_ ||
                              way->watch_.load(std::memory_order_relaxed) != nullptr)) {
      way = way->next_;
    }
    if (way == nullptr) return;
    const std::shared_ptr<LoopWay> kept = way->listing();
    restore_exception(failure.clone());
    way->fail_on_loop();
  }
}

PyObject* LoopWatch::on_readable(PyObject* capsule, PyObject*) {
  gil::Entry entry;
  auto* watch = static_cast<LoopWatch*>(PyCapsule_GetPointer(capsule, kWatchCapsule));
  if (watch == nullptr) return nullptr;
  watch->run_jobs();
  Py_RETURN_NONE;
}

bool LoopWatch::watches_a_way() const noexcept {
  for (LoopWay* way = g_ways; way != nullptr; way = way->next_) {
    if (way->watch_.load(std::memory_order_relaxed) == this) return true;
  }
  return false;
}

void LoopWatch::run_jobs() {
  std::uint64_t count = 0;
  (void)!::read(fd_, &count, sizeof count);  // read before the queues: a later job pokes again
  // Taken from every way first: a job may run Python code that lists or closes ways.
  LoopJob* jobs = nullptr;
  LoopJob** tail = &jobs;
  for (LoopWay* way = g_ways; way != nullptr; way = way->next_) {
    if (way->watch_.load(std::memory_order_relaxed) != this) continue;
    *tail = take_jobs(way->jobs_);
    while (*tail != nullptr) tail = &(*tail)->next_;
  }
  while (jobs != nullptr) {
    LoopJob* job = std::exchange(jobs, jobs->next_);
    job->next_ = nullptr;
    job->run_on_loop();
  }
  if (!watches_a_way()) let_go();
}

void LoopWatch::let_go() {
  Ref removed = Ref::steal(PyObject_CallMethod(loop_.get(), "remove_reader", "i", fd_));
  if (!removed) {
    // Still watched (a loop that closed meanwhile answers without a fault): tried again on the
    // loop's next turn, and no other loop takes the descriptor until then.
    if (!clear_unless_interrupt()) hand_on_interrupt();
    poke();
    return;
  }
  Ref loop = std::move(loop_);
  // A way listed on the loop meanwhile (by Python code the call ran) is watched for again.
  if (watches_a_way()) watch_or_fail(loop.get());
}

PyStatus LoopWay::open(std::shared_ptr<LoopWay> self, PyObject* loop, bool exiting_thread) {
  loop_ = Ref::borrow(loop);
  exiting_thread_ = exiting_thread;
  self_ = std::move(self);
  next_ = g_ways;
  if (g_ways != nullptr) g_ways->prev_ = this;
  g_ways = this;
  if (exiting_thread || !exit_phase().exit_hook_began) return {};
  asked_ = true;
  if (auto s = LoopWatch::watch(loop); !s) {
    close();
    return s;
  }
  return {};
}

void LoopWay::close() noexcept {
  if (!self_) return;
  if (prev_ != nullptr) {
    prev_->next_ = next_;
  } else {
    g_ways = next_;
  }
  if (next_ != nullptr) next_->prev_ = prev_;
  prev_ = next_ = nullptr;
  loop_.reset();
  const std::shared_ptr<LoopWay> listing = std::move(self_);  // may be the last owner
}

void LoopWay::hand(LoopJob& job) noexcept {
  LoopJob* head = jobs_.load(std::memory_order_relaxed);
  do {
    job.next_ = head;
  } while (!jobs_.compare_exchange_weak(head, &job, std::memory_order_seq_cst,
                                        std::memory_order_relaxed));
  if (LoopWatch* watch = watch_.load(std::memory_order_seq_cst)) watch->poke();
}

void watch_loops_at_exit() noexcept {
  Ref fn;
  // Looked for from the start each time: the call may let other threads list or close ways.
  for (;;) {
    LoopWay* way = g_ways;
    while (way != nullptr && (way->asked_ || way->exiting_thread_)) way = way->next_;
    if (way == nullptr) return;
    if (!fn) fn = Ref::steal(PyCFunction_New(&g_watch_def, nullptr));
    if (!fn) {
      // Out of memory: the loops already asked are all this exit can do.
      if (!clear_unless_interrupt()) hand_on_interrupt();
      return;
    }
    Ref loop = way->loop_.clone();
    // One call per loop, which watches for every way listed on it.
    for (LoopWay* same = way; same != nullptr; same = same->next_) {
      if (same->loop_.get() == loop.get()) same->asked_ = true;
    }
    Ref asked = Ref::steal(
        PyObject_CallMethod(loop.get(), "call_soon_threadsafe", "OO", fn.get(), loop.get()));
    // A closed loop has nobody waiting on it.
    if (!asked && !clear_unless_interrupt()) hand_on_interrupt();
  }
}

}  // namespace velqor::py::detail
