#include "runtime/awaitable.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "binding/capsule.hpp"
#include "binding/gil.hpp"
#include "core/async/foreign_caller.hpp"
#include "core/async/runtime.hpp"
#include "core/util/fault_points.hpp"
#include "runtime/blocking.hpp"
#include "services/logging_bridge.hpp"

namespace velqor::py {
namespace detail {
namespace {

constexpr const char* kCapsuleName = "velqor.awaitable";

constexpr std::string_view kWorkEndedItsThread =
    "Python code it ran ended the thread that delivered it (pthread_exit or pthread_cancel)";

PyResult<Ref> call_method(PyObject* o, const char* name) {
  Ref r = Ref::steal(PyObject_CallMethod(o, name, nullptr));
  if (!r) return raised();
  return r;
}

PyResult<Ref> running_loop() {
  Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return raised();
  return call_method(asyncio.get(), "get_running_loop");
}

// True when the future was cancelled; false when that cannot be read (the error dropped, an
// interrupt handed on to the main thread).
bool is_cancelled(PyObject* future) {
  Ref r = Ref::steal(PyObject_CallMethod(future, "cancelled", nullptr));
  if (!r) {
    if (!clear_unless_interrupt()) hand_on_interrupt();
    return false;
  }
  return PyObject_IsTrue(r.get()) == 1;
}

// The done callback of every bridge future: a cancelled future cancels its work.
PyObject* on_future_done(PyObject* capsule, PyObject* future) {
  gil::Entry entry;
  if (is_cancelled(future)) {
    auto* weak = capsule_value<std::weak_ptr<Pending>>(capsule, kCapsuleName);
    if (weak == nullptr) return nullptr;
    if (auto pending = weak->lock()) pending->cancel();
  }
  Py_RETURN_NONE;
}

// Runs on the future's loop: sets the outcome unless the future is done (cancelled) by now; a
// result it could not set goes to the keeper (the fourth argument) when there is one. The fifth,
// when not None, is the progress finisher: it runs first, and what it raises is set in place of
// the outcome.
PyObject* set_future(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  gil::Entry entry;
  if (nargs != 5) {
    PyErr_SetString(PyExc_TypeError, "_velqor_set_future takes five arguments");
    return nullptr;
  }
  PyObject* const finisher = args[4];
  const bool ok = PyObject_IsTrue(args[1]) == 1;
  Ref done = Ref::steal(PyObject_CallMethod(args[0], "done", nullptr));
  if (!done) return nullptr;
  if (PyObject_IsTrue(done.get()) == 1) {
    if (finisher != Py_None) {
      Ref ended = Ref::steal(PyObject_CallFunctionObjArgs(finisher, Py_False, nullptr));
      if (!ended && !clear_unless_interrupt()) return nullptr;
    }
    if (args[3] != Py_None && ok) return PyObject_CallFunctionObjArgs(args[3], args[2], nullptr);
    Py_RETURN_NONE;
  }
  if (finisher != Py_None) {
    Ref ended =
        Ref::steal(PyObject_CallFunctionObjArgs(finisher, ok ? Py_True : Py_False, nullptr));
    if (!ended) {
      Ref failure = take_exception();
      if (args[3] != Py_None && ok) {
        Ref kept = Ref::steal(PyObject_CallFunctionObjArgs(args[3], args[2], nullptr));
        if (!kept && !clear_unless_interrupt()) return nullptr;
      }
      return PyObject_CallMethod(args[0], "set_exception", "O", failure.get());
    }
  }
  const char* setter = ok ? "set_result" : "set_exception";
  return PyObject_CallMethod(args[0], setter, "O", args[2]);
}

PyMethodDef g_done_def = {"_velqor_future_done", reinterpret_cast<PyCFunction>(&on_future_done),
                          METH_O, nullptr};
PyMethodDef g_set_def = {"_velqor_set_future",
                         reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&set_future)),
                         METH_FASTCALL, nullptr};

// The setter function object, made once and kept for the life of the process (made again on a
// later delivery if memory ran out the first time). With the lock held.
PyObject* setter_function() {
  static PyObject* fn = nullptr;
  if (fn == nullptr) fn = PyCFunction_New(&g_set_def, nullptr);
  return fn;
}

VELQOR_CATCHES_FORCED_UNWIND PyResult<Ref> produce_guarded(Pending& pending) {
  std::optional<std::string> fault;
  try {
    return pending.produce();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return raised();
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
  const async::AbnormalEnd end{pending.task_id(), async::AbnormalEnd::Kind::Panicked, fault};
  return std::unexpected(raise_error(PyExc_RuntimeError, pending.failure_text(end)));
}

// The outcome, made once (a later try finds it kept): `given_up` means the conversion never ran
// (no thread could take it), and the future then gets the join failure in its place. With the
// lock held.
void produce_once(Pending& pending, bool given_up) {
  if (pending.value) return;
  if (given_up) {
    const async::AbnormalEnd end{pending.task_id(), async::AbnormalEnd::Kind::Cancelled, {}};
    raise_error(PyExc_RuntimeError, pending.failure_text(end));
    pending.value = take_exception();
  } else if (pending.thread_ended.load(std::memory_order_acquire)) {
    const async::AbnormalEnd end{pending.task_id(), async::AbnormalEnd::Kind::Panicked,
                                 std::string(kWorkEndedItsThread)};
    raise_error(PyExc_RuntimeError, pending.failure_text(end));
    pending.value = take_exception();
  } else if (auto r = produce_guarded(pending)) {
    pending.value = std::move(*r);
    pending.ok = true;
  } else {
    pending.value = take_exception();
  }
  // The program's progress callable raised and so stopped the work: that is the outcome.
  if (Ref failure = pending.progress ? pending.progress->take_failure() : Ref()) {
    pending.value = std::move(failure);
    pending.ok = false;
  }
}

enum class Handed { Done, OutOfMemory };

// Hands the outcome to the future's loop. OutOfMemory: the loop could not be asked for lack of
// memory, the outcome is kept for another try. With the lock held.
Handed hand_to_loop(Pending& pending, bool given_up) {
  // No call to raise an interrupt from on this thread: it goes to the main thread.
  if (!refresh_log_levels_if_stale()) hand_on_interrupt();
  produce_once(pending, given_up);
  const Ref& value = pending.value;
  Ref keeper = pending.ok ? pending.keeper() : Ref();
  bool out_of_memory = false;
  if (value && keeper && is_cancelled(pending.future.get())) {
    Ref kept = Ref::steal(PyObject_CallFunctionObjArgs(keeper.get(), value.get(), nullptr));
  } else if (value && !is_cancelled(pending.future.get())) {
    PyObject* setter = setter_function();
    PyObject* finisher = pending.progress_finisher ? pending.progress_finisher.get() : Py_None;
    Ref args = setter ? Ref::steal(PyTuple_Pack(6, setter, pending.future.get(),
                                                pending.ok ? Py_True : Py_False, value.get(),
                                                keeper ? keeper.get() : Py_None, finisher))
                      : Ref();
    Ref scheduled =
        args ? Ref::steal(PyObject_Call(pending.schedule.get(), args.get(), pending.kwargs.get()))
             : Ref();
    if (!scheduled) {
      out_of_memory = PyErr_ExceptionMatches(PyExc_MemoryError) != 0;
      if (!out_of_memory && keeper) {  // a closed loop: the result goes back all the same
        if (!clear_unless_interrupt()) hand_on_interrupt();
        Ref kept = Ref::steal(PyObject_CallFunctionObjArgs(keeper.get(), value.get(), nullptr));
      }
    }
  }
  // A closed loop refuses the call: the outcome is dropped, and so is any other failure here
  // but an interrupt, which no call raises on this thread: the main thread does.
  if (!clear_unless_interrupt()) hand_on_interrupt();
  if (out_of_memory) return Handed::OutOfMemory;
  pending.close();
  pending.value.reset();
  pending.future.reset();
  pending.schedule.reset();
  pending.kwargs.reset();
  pending.progress_finisher.reset();
  return Handed::Done;
}

void deliver(Pending& pending, bool given_up = false) {
  // Out of memory, the loop cannot be asked yet; the outcome is kept and offered again, more
  // slowly each time, until the memory is back, the future is cancelled or the loop closed,
  // since an outcome dropped here would leave its awaiter waiting for good.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    Handed handed = Handed::Done;
    // Refused once the interpreter's exit hook has begun, unless the exiting thread itself awaits:
    // the loop's own thread converts and delivers the outcome then.
    if (!gil::locked(pending.serves, [&] { handed = hand_to_loop(pending, given_up); })) {
      pending.hand(pending);
      return;
    }
    if (handed == Handed::Done) return;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace

void Pending::run_on_loop() {
  const std::shared_ptr<LoopWay> listed = listing();  // the delivery ends the listing
  // Out of memory, the loop is asked again on its next turn.
  if (hand_to_loop(*this, false) == Handed::OutOfMemory) hand(*this);
}

void Pending::fail_on_loop() {
  Ref failure = take_exception();
  if (future && !is_cancelled(future.get())) {
    Ref set = Ref::steal(PyObject_CallMethod(future.get(), "set_exception", "O", failure.get()));
    if (!set && !clear_unless_interrupt()) hand_on_interrupt();
  }
  cancel();
  close();
}

PyStatus attach(const std::shared_ptr<Pending>& pending) {
  if (auto s = refresh_log_levels_if_stale(); !s) return s;  // the work is about to log
  auto loop = running_loop();
  if (!loop) return raised();
  Ref contextvars = Ref::steal(PyImport_ImportModule("contextvars"));
  if (!contextvars) return raised();
  auto context = call_method(contextvars.get(), "copy_context");
  if (!context) return raised();
  // What the delivery asks of the loop is made here, so that it needs less memory then.
  Ref schedule = Ref::steal(PyObject_GetAttrString(loop->get(), "call_soon_threadsafe"));
  if (!schedule) return raised();
  Ref kwargs = Ref::steal(PyDict_New());
  if (!kwargs || PyDict_SetItemString(kwargs.get(), "context", context->get()) != 0) {
    return raised();
  }
  auto future = call_method(loop->get(), "create_future");
  if (!future) return raised();
  auto capsule = owning_capsule(std::weak_ptr<Pending>(pending), kCapsuleName);
  if (!capsule) return raised();
  Ref callback = Ref::steal(PyCFunction_New(&g_done_def, capsule->get()));
  if (!callback) return raised();
  Ref added =
      Ref::steal(PyObject_CallMethod(future->get(), "add_done_callback", "O", callback.get()));
  if (!added) return raised();
  pending->schedule = std::move(schedule);
  pending->kwargs = std::move(kwargs);
  pending->future = std::move(*future);
  pending->serves = gil::work_started_here();
  return pending->open(pending, loop->get(), pending->serves == gil::For::ExitingThread);
}

namespace {

// The delivery on a thread of the blocking pool. Where Python code the delivery runs ends that
// thread, the unwind hands the delivery to another thread, which gives the future that failure:
// an awaiter is never left waiting for good. Where none can take it, the loop's own thread does
// once it watches (from the exit hook on).
bool deliver_on_pool(const std::shared_ptr<Pending>& pending) {
  return runtime::post_blocking([pending]() VELQOR_CATCHES_FORCED_UNWIND {
    try {
      deliver(*pending);
    } catch (const abi::__forced_unwind&) {
      pending->thread_ended.store(true, std::memory_order_release);
      bool posted = false;
      try {
        posted = deliver_on_pool(pending);
      } catch (...) {
      }
      if (!posted) pending->hand(*pending);
      throw;  // a thread being ended unwinds to its end
    }
  });
}

}  // namespace

void deliver_later(std::shared_ptr<Pending> pending) {
  if (deliver_on_pool(pending)) return;
  // No pool could take the conversion (no thread can be started): the future learns so here,
  // on the completion thread, which holds the lock only to schedule that.
  deliver(*pending, true);
}

VELQOR_CATCHES_FORCED_UNWIND Raised raise_call_error(Error&& error, std::uint64_t task_id) {
  std::optional<std::string> fault;
  try {
    return raise(std::move(error));
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return Raised{};
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
  const async::AbnormalEnd end{task_id, async::AbnormalEnd::Kind::Panicked, fault};
  return raise_error(PyExc_RuntimeError,
                     async::join_failure_text(end, kErrorConversionFailed.panicked,
                                              kErrorConversionFailed.join_failed));
}

PyStatus start_progress(const std::shared_ptr<Pending>& pending) {
  if (!pending->progress) return {};
  auto finisher = pending->progress->start_on_loop(
      pending->future.get(), [work = std::weak_ptr<Pending>(pending)] {
        if (auto w = work.lock()) w->cancel();
      });
  if (!finisher) return raised();
  pending->progress_finisher = std::move(*finisher);
  return {};
}

PyStatus ensure_runtime_for_awaitable() {
  if (runtime::worker_count() > 0) return {};
  Status s;
  {
    gil::Release unlocked;
    s = runtime::ensure();
  }
  if (!s) return std::unexpected(raise_no_runtime(runtime::creation_failed(s.error())));
  return {};
}

}  // namespace detail

PyResult<Ref> run_on_blocking_pool(std::move_only_function<PyResult<Ref>()> body,
                                   std::string_view failed) {
  struct Job final : detail::Pending {
    Job(std::move_only_function<PyResult<Ref>()> b, std::string_view f)
        : Pending(JoinLabels{f, f}), body(std::move(b)), failed(f) {}
    PyResult<Ref> produce() override {
      if (fault_points::fires(fault_points::Point::BlockingJob)) {
        throw std::runtime_error(std::string(fault_points::kInjected));
      }
      return body();
    }
    void cancel() override {}  // what it does runs on to its end
    std::uint64_t task_id() const override { return id; }
    // The runtime's description of the end, after what failed.
    std::string failure_text(const async::AbnormalEnd& end) const override {
      return fmt::format("{}: {}", failed, async::describe(end));
    }
    std::move_only_function<PyResult<Ref>()> body;
    std::string_view failed;
    std::uint64_t id = async::next_task_id();
  };
  auto job = std::make_shared<Job>(std::move(body), failed);
  if (auto s = detail::attach(job); !s) return raised();
  if (auto s = detail::ensure_runtime_for_awaitable(); !s) {
    job->close();
    return raised();
  }
  Ref future = job->future.clone();
  detail::deliver_later(std::move(job));
  return future;
}

PyResult<Ref> ready_awaitable(Ref value) {
  auto loop = detail::running_loop();
  if (!loop) return raised();
  Ref future = Ref::steal(PyObject_CallMethod(loop->get(), "create_future", nullptr));
  if (!future) return raised();
  Ref set = Ref::steal(PyObject_CallMethod(future.get(), "set_result", "O", value.get()));
  if (!set) return raised();
  return future;
}

}  // namespace velqor::py
