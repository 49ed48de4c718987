#include "feed/record_batch_stream.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "rows/arrow_export.hpp"
#include "runtime/awaitable.hpp"
#include "binding/args.hpp"
#include "runtime/blocking.hpp"
#include "runtime/guards.hpp"

namespace velqor::py {
namespace {

using client::BatchStream;

struct StreamValue {
  std::shared_ptr<BatchStream> stream;
  // Batches an async pull took from the queue after its future was cancelled: the next pull
  // returns them first, each with the session's reconnects before it where the pull was the
  // splice's (else unknown). Touched only with the interpreter lock held.
  std::vector<std::pair<Ref, std::optional<std::uint64_t>>> returned;
  // The view's callback slot, whose splice (when set) each batch goes through (DESIGN.md
  // "History to the live edge"); null for a stream of a StreamingClient.
  std::shared_ptr<CallbackSlot> slot;
};

// splice.batch(batch or None, reconnects): a batch to return now, or None (nothing yet: pull
// the next). `reconnects`: the session's before the batch's rows, by which the splice sees a
// reconnect's gap.
// reconnect's gap (None: not known, as of a batch an await of the plain stream took).
PyResult<Ref> spliced_batch(const std::shared_ptr<CallbackSlot>& slot, PyObject* batch,
                            std::optional<std::uint64_t> reconnects = std::nullopt) {
  Ref count = reconnects ? Ref::steal(PyLong_FromUnsignedLongLong(*reconnects))
                         : Ref::borrow(Py_None);
  if (!count) return raised();
  Ref splice = slot->splice.clone();
  Ref answer =
      Ref::steal(PyObject_CallMethod(splice.get(), "batch", "OO", batch, count.get()));
  if (!answer) return raised();
  return answer;
}

// [batch, reconnects or None]: what the splice's await of the stream gets (a list: a future's
// result set through a call's format would take a tuple for its arguments).
PyResult<Ref> counted_pair(PyObject* batch, std::optional<std::uint64_t> reconnects) {
  Ref count = reconnects ? Ref::steal(PyLong_FromUnsignedLongLong(*reconnects))
                         : Ref::borrow(Py_None);
  if (!count) return raised();
  Ref pair = Ref::steal(PyList_New(2));
  if (!pair) return raised();
  // Neither can fail: the list is new and has the two places.
  (void)PyList_SetItem(pair.get(), 0, Ref::borrow(batch).release());
  (void)PyList_SetItem(pair.get(), 1, count.release());
  return pair;
}

const std::shared_ptr<BatchStream>& stream_of(PyObject* self) {
  return value_of<StreamValue>(self).stream;
}

PyObject* iter_self(PyObject* self) { return Ref::borrow(self).release(); }

std::pair<Ref, std::optional<std::uint64_t>> take_returned(PyObject* self) {
  auto& returned = value_of<StreamValue>(self).returned;
  if (returned.empty()) return {};
  auto r = std::move(returned.front());
  returned.erase(returned.begin());
  return r;
}

// The keeper of the async pulls: `self` is the stream; `batch` the batch, or the splice's pair.
PyObject* keep_batch(PyObject* self, PyObject* batch) {
  gil::Entry entry;
  return boundary([&]() -> PyObject* {
    auto& returned = value_of<StreamValue>(self).returned;
    if (PyList_Check(batch) && PyList_Size(batch) == 2) {
      PyObject* count = PyList_GetItem(batch, 1);
      std::optional<std::uint64_t> n;
      if (count != Py_None) {
        n = PyLong_AsUnsignedLongLong(count);
        if (PyErr_Occurred()) return nullptr;
      }
      returned.emplace_back(Ref::borrow(PyList_GetItem(batch, 0)), n);
    } else {
      returned.emplace_back(Ref::borrow(batch), std::nullopt);
    }
    Py_RETURN_NONE;
  });
}

PyMethodDef g_keep_def = {"_keep", &keep_batch, METH_O, nullptr};

// The end of the stream is NULL without an exception: StopIteration.
PyObject* next(PyObject* self) {
  if (!refuse_inside_handler()) return nullptr;
  std::shared_ptr<BatchStream> stream = stream_of(self);
  const std::shared_ptr<CallbackSlot> slot = value_of<StreamValue>(self).slot;
  while (true) {
    if (slot && slot->splice) {
      auto ready = spliced_batch(slot, Py_None);
      if (!ready) return nullptr;
      if (ready->get() != Py_None) return ready->release();
    }
    PyResult<Ref> batch;
    std::optional<std::uint64_t> reconnects;
    if (auto kept = take_returned(self); kept.first) {
      batch = std::move(kept.first);
      reconnects = kept.second;
    } else {
      auto pulled = run_blocking([&] { return stream->pull(stream); });
      if (!pulled) return nullptr;
      if (!*pulled) return nullptr;
      reconnects = (*pulled)->reconnects;
      batch = record_batch_to_pyarrow(std::move((*pulled)->batch));
    }
    if (!batch || !slot || !slot->splice) return hand_over(std::move(batch));
    auto out = spliced_batch(slot, batch->get(), reconnects);
    if (!out) return nullptr;
    if (out->get() != Py_None) return out->release();
  }
}

// The stream's own next batch as an awaitable, past any splice; `Counted`: as the pair (batch,
// the session's reconnects before its rows), for the splice.
template <bool Counted>
PyObject* own_anext(PyObject* self) {
  if (auto kept = take_returned(self); kept.first) {
    if (!Counted) return hand_over(ready_awaitable(std::move(kept.first)));
    auto pair = counted_pair(kept.first.get(), kept.second);
    if (!pair) return nullptr;
    return hand_over(ready_awaitable(std::move(*pair)));
  }
  Ref keeper = Ref::steal(PyCFunction_New(&g_keep_def, self));
  if (!keeper) return nullptr;
  std::shared_ptr<BatchStream> stream = stream_of(self);
  auto future = run_awaitable([stream] { return stream->pull(stream); },
                              [](BatchStream::Pulled&& pulled) -> PyResult<Ref> {
                                if (!pulled) {
                                  PyErr_SetNone(PyExc_StopAsyncIteration);
                                  return raised();
                                }
                                auto batch = record_batch_to_pyarrow(std::move(pulled->batch));
                                if (!Counted || !batch) return batch;
                                return counted_pair(batch->get(), pulled->reconnects);
                              },
                              kConvertFailed, std::move(keeper));
  return hand_over(std::move(future));
}

PyMethodDef g_own_anext_def = {"_anext", &tramp::noargs<own_anext<true>>, METH_NOARGS, nullptr};

// With a splice set, the awaitable is the splice's (`splice.anext(own)`), which awaits the
// stream's own batches through `own` and answers them as spliced, as `next` does.
PyObject* anext(PyObject* self) {
  const std::shared_ptr<CallbackSlot> slot = value_of<StreamValue>(self).slot;
  if (!slot || !slot->splice) return own_anext<false>(self);
  Ref own = Ref::steal(PyCFunction_New(&g_own_anext_def, self));
  if (!own) return nullptr;
  Ref splice = slot->splice.clone();
  return PyObject_CallMethod(splice.get(), "anext", "O", own.get());
}

void close_stream(PyObject* self) {
  std::shared_ptr<BatchStream> stream = stream_of(self);
  gil::Release unlocked;
  stream->close();
}

PyObject* close(PyObject* self) {
  close_stream(self);
  Py_RETURN_NONE;
}

constexpr Signature kExitSig{"RecordBatchStream.__exit__", kExitParams};
constexpr Signature kAexitSig{"RecordBatchStream.__aexit__", kExitParams};

PyObject* enter(PyObject* self) { return Ref::borrow(self).release(); }

PyObject* exit(PyObject* self, FastArgs a) {
  Bound<3> b{};
  if (!bind_args(kExitSig, a, b)) return nullptr;
  close_stream(self);
  Py_RETURN_FALSE;
}

PyObject* aenter(PyObject* self) { return hand_over(ready_awaitable(Ref::borrow(self))); }

PyObject* aexit(PyObject* self, FastArgs a) {
  Bound<3> b{};
  if (!bind_args(kAexitSig, a, b)) return nullptr;
  close_stream(self);
  return hand_over(ready_awaitable(Ref::borrow(Py_False)));
}

PyObject* schema(PyObject* self) { return hand_over(schema_to_pyarrow(stream_of(self)->schema())); }

PyObject* dropped(PyObject* self) {
  return PyLong_FromUnsignedLongLong(stream_of(self)->dropped());
}

ClassSpec spec() {
  ClassSpec spec;
  spec.name = "RecordBatchStream";
  spec.module = "";  // reports "builtins"
  spec.doc =
      "A pull reader of `pyarrow.RecordBatch` values off the live streaming session.\n\n"
      "Both a synchronous `Iterable` (the blocking `__next__` releases the GIL\nso other Python "
      "threads run while it waits, and still answers Ctrl+C) and\nan `AsyncIterable` "
      "(`__anext__` awaits the next batch without parking a\nthread, so cancelling it loses no "
      "batch). Also a sync and\nasync context manager that closes the stream \u2014 "
      "unsubscribing and tearing\nthe session down \u2014 on exit. Yields columnar batches "
      "under a fixed schema\n(see `schema`); concatenate them freely.\n\n"
      "`close()` and `__exit__` may signal shutdown while a blocking pull waits on another "
      "thread: the two share no lock they could contend on, so closing never deadlocks against "
      "a pull in flight. The waiting pull then wakes; pulls after the close return the batches "
      "already queued, then end the iteration. The streaming session is torn down when the last "
      "reference to the stream goes.";
  spec.basicsize = sizeof(Instance<StreamValue>);
  spec.dealloc = &dealloc<StreamValue>;
  spec.slots = {
      slot(Py_tp_iter, &tramp::unary<iter_self>), slot(Py_tp_iternext, &tramp::unary<next>),
      slot(Py_am_aiter, &tramp::unary<iter_self>), slot(Py_am_anext, &tramp::unary<anext>)};
  spec.methods = {
      noargs_method<&close>("close",
                            "Stops the session; batches already queued are still returned, then "
                            "the iteration ends. A second call does nothing."),
      noargs_method<&enter>("__enter__", "Returns the stream."),
      method<&exit>("__exit__", kExitSig, "Closes the stream and returns False."),
      noargs_method<&aenter>("__aenter__", "Returns an awaitable resolving to the stream."),
      method<&aexit>("__aexit__", kAexitSig,
                     "Closes the stream, then returns an awaitable resolving to False."),
  };
  spec.properties = {
      {"schema", &tramp::get<schema>, nullptr,
       "The pyarrow.Schema every batch has (a new object on every read)."},
      {"dropped", &tramp::get<dropped>, nullptr,
       "Batches evicted unread under \"drop_oldest\" (always 0 under \"block\")."},
  };
  return spec;
}

}  // namespace

TypeCell& record_batch_stream_type() {
  static TypeCell cell(&spec);
  return cell;
}

PyResult<Ref> create_record_batch_stream(std::shared_ptr<BatchStream> stream,
                                         std::shared_ptr<CallbackSlot> slot) {
  return create_object(record_batch_stream_type(),
                       StreamValue{std::move(stream), {}, std::move(slot)});
}

PyStatus register_record_batch_stream(PyObject* module) {
  return publish_class(module, record_batch_stream_type());
}

}  // namespace velqor::py
