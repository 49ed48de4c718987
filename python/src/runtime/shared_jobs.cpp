#include "runtime/shared_jobs.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

#include "binding/args.hpp"
#include "binding/gil.hpp"
#include "binding/module.hpp"
#include "binding/ref.hpp"
#include "core/async/foreign_caller.hpp"
#include "core/util/exit_edge.hpp"
#include "core/util/forced_unwind.hpp"
#include "runtime/blocking.hpp"
#include "runtime/handler_pool.hpp"

namespace velqor::py {
namespace {

// The Python side of one call: touched only with the interpreter lock held.
struct Items {
  Ref fn, items, results;
  Py_ssize_t count = 0;
  Py_ssize_t next = 0;
  Py_ssize_t failed_at = -1;  // the lowest item whose fn raised on a helper, and its exception
  Ref failure;
};

// The threads' side: the helpers at work, the call's stop, and the edge's end of the wait. No
// lock of it is held across Python code or a wait for the interpreter's lock, so a helper parked
// at the exit holds none.
struct Helpers {
  std::mutex mutex;
  std::condition_variable ended;
  int running = 0;         // guarded by mutex
  bool past_edge = false;  // guarded by mutex
  // The lowest item whose fn ended the helper's thread (a pthread_exit of the program's, or a
  // cancellation), -1 for none: a failure of the call, as an exception of that item's is.
  Py_ssize_t ended_at = -1;  // guarded by mutex
  std::atomic<bool> stopped{false};

  void thread_ended_in(Py_ssize_t item) {
    stopped.store(true, std::memory_order_release);
    std::lock_guard lock(mutex);
    if (item >= 0 && (ended_at < 0 || item < ended_at)) ended_at = item;
  }

  void one_ended() {
    {
      std::lock_guard lock(mutex);
      --running;
    }
    ended.notify_all();
  }
  static void end_at_edge(void* context) noexcept {
    auto* h = static_cast<Helpers*>(context);
    {
      std::lock_guard lock(h->mutex);
      h->past_edge = true;
    }
    h->ended.notify_all();
  }
};

// Runs the next item on a thread that holds the interpreter lock: false when none is left, the
// call stopped, or fn raised (on the calling thread its exception stays set; a helper's is kept
// as the call's failure, the lowest item's).
bool run_next(Items& it, Helpers& h, bool calling, Py_ssize_t& running) {
  if (h.stopped.load(std::memory_order_acquire) || it.next >= it.count) return false;
  const Py_ssize_t i = it.next++;
  PyObject* item = PyList_GetItem(it.items.get(), i);  // borrowed; the list is the call's own
  running = i;
  Ref got = Ref::steal(item ? PyObject_CallFunctionObjArgs(it.fn.get(), item, nullptr) : nullptr);
  running = -1;
  if (!got) {
    h.stopped.store(true, std::memory_order_release);
    if (!calling) {
      Ref exc = take_exception();
      if (it.failed_at < 0 || i < it.failed_at) {
        it.failed_at = i;
        it.failure = std::move(exc);
      }
    }
    return false;
  }
  return PyList_SetItem(it.results.get(), i, got.release()) == 0;  // steals the result
}

// A helper: an item at a time, each under a take of the lock of its own, so that once the exit
// began (where a library thread may not take the lock) it takes no more. It counts itself ended
// however it leaves, a program's own pthread_exit in fn included, so the caller's wait ends; an
// item whose fn ended the thread is the call's failure.
VELQOR_CATCHES_FORCED_UNWIND void help(std::shared_ptr<Items> items,
                                       std::shared_ptr<Helpers> helpers, gil::For serves) {
  struct Ended {
    Helpers& h;
    ~Ended() { h.one_ended(); }
  } ended{*helpers};
  Py_ssize_t running = -1;
  try {
    for (;;) {
      bool more = false;
      const bool ran = gil::locked(serves, [&] {
        more = run_next(*items, *helpers, false, running);
        if (!more) items.reset();  // the references go with the lock held
      });
      if (!ran || !more) break;
    }
  } catch (const abi::__forced_unwind&) {
    helpers->thread_ended_in(running);
    throw;  // a thread being ended unwinds to its end
  }
}

// The calling thread's wait for its helpers, as run_blocking drives a call.
class HelpersWait {
 public:
  using Outcome = std::expected<Result<bool>, async::AbnormalEnd>;

  explicit HelpersWait(std::shared_ptr<Helpers> h)
      : h_(std::move(h)), edge_(std::make_unique<EdgeCallback>(&Helpers::end_at_edge, h_.get())) {
    if (exit_edge_passed()) Helpers::end_at_edge(h_.get());
  }
  HelpersWait(HelpersWait&&) noexcept = default;

  bool wait_for(std::chrono::milliseconds period) const {
    std::unique_lock lock(h_->mutex);
    return h_->ended.wait_for(lock, period, [&] { return h_->running == 0 || h_->past_edge; });
  }
  Outcome take() {
    std::lock_guard lock(h_->mutex);
    if (h_->running == 0) return Result<bool>(true);
    return std::unexpected(async::AbnormalEnd{0, async::AbnormalEnd::Kind::PastExitEdge, {}});
  }
  // Given up (Ctrl-C): the items under way end on their own, and no more begin.
  void cancel() { h_->stopped.store(true, std::memory_order_release); }

 private:
  std::shared_ptr<Helpers> h_;
  std::unique_ptr<EdgeCallback> edge_;  // after h_: it goes first
};

constexpr Param kEachParams[] = {{"fn"}, {"items"}, {"most"}};
constexpr Signature kEachSig{"each", kEachParams};

PyObject* each(PyObject*, FastArgs a) {
  Bound<3> b{};
  if (!bind_args(kEachSig, a, b)) return nullptr;
  if (!PyList_Check(b[1])) {
    (void)raise_error(PyExc_TypeError, "each: items must be a list");
    return nullptr;
  }
  const Py_ssize_t most = PyLong_AsSsize_t(b[2]);
  if (most == -1 && PyErr_Occurred()) return nullptr;
  auto items = std::make_shared<Items>();
  items->fn = Ref::borrow(b[0]);
  items->items = Ref::borrow(b[1]);
  items->count = PyList_Size(b[1]);
  items->results = Ref::steal(PyList_New(items->count));
  if (!items->results) return nullptr;
  for (Py_ssize_t i = 0; i < items->count; ++i) {
    Py_INCREF(Py_None);
    PyList_SetItem(items->results.get(), i, Py_None);
  }
  auto helpers = std::make_shared<Helpers>();
  // A thread that may not wait in the driver (a signal handler's call inside a wait of it) does
  // every item itself.
  const bool alone = detail::already_waiting() || runtime::on_runtime_thread();
  const gil::For serves = gil::work_started_here();
  for (Py_ssize_t k = 1; !alone && k < std::min(most, items->count); ++k) {
    {
      std::lock_guard lock(helpers->mutex);
      ++helpers->running;
    }
    auto refused = post_handler_job(
        [items, helpers, serves]() mutable VELQOR_CATCHES_FORCED_UNWIND {
          try {
            help(std::move(items), std::move(helpers), serves);
          } catch (const abi::__forced_unwind&) {
            throw;  // a thread being ended unwinds to its end
          } catch (...) {
            // Only a mutex's system error could come here, before an item ran: the item is left
            // to the others.
          }
        });
    if (refused) {
      helpers->one_ended();
      break;  // no thread to be had: those that started, and this one, take its share
    }
  }
  Py_ssize_t running = -1;
  while (run_next(*items, *helpers, true, running)) {
  }
  if (PyErr_Occurred()) return nullptr;  // fn raised here: at once
  Ref results = items->results.clone();
  bool waited = true;
  {
    std::lock_guard lock(helpers->mutex);
    waited = helpers->running == 0;
  }
  if (!waited) {
    auto done = run_blocking([&] { return HelpersWait(helpers); });
    if (!done) {
      helpers->stopped.store(true, std::memory_order_release);
      return nullptr;
    }
  }
  Py_ssize_t ended_at = -1;
  {
    std::lock_guard lock(helpers->mutex);
    ended_at = helpers->ended_at;
  }
  if (ended_at >= 0 && (!items->failure || ended_at < items->failed_at)) {
    PyErr_Format(PyExc_RuntimeError,
                 "each: fn ended the library thread it ran on (pthread_exit or pthread_cancel) at "
                 "item %zd, which was left undone",
                 ended_at);
    return nullptr;
  }
  if (items->failure) {
    restore_exception(std::move(items->failure));
    return nullptr;
  }
  return results.release();
}

}  // namespace

PyStatus publish_each(PyObject* module) {
  return publish_function(module, function<&each>(
      "each", kEachSig,
      "Private: fn(item) of every item of the list `items`, on up to `most` threads at once (the "
      "calling thread and the library's handler threads), the results in the items' order; an "
      "exception of fn is raised once the items under way ended, the lowest item's."));
}

}  // namespace velqor::py
