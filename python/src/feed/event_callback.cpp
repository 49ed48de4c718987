#include "feed/event_callback.hpp"

#include <cstdio>

namespace velqor::py {
namespace {

// Whether this interpreter's tuples hold no hash of their items once it was taken: before 3.14.
// Read from the version text, as the limited API of the oldest interpreter built for has no
// version number. Worked out as the module loads, as every static of the module is:
// not at a first use, on whichever thread that runs.
bool read_tuples_keep_no_hash() {
  unsigned major = 0, minor = 0;
  if (std::sscanf(Py_GetVersion(), "%u.%u", &major, &minor) != 2) return false;
  return major < 3 || (major == 3 && minor < 14);
}

const bool g_tuples_keep_no_hash = read_tuples_keep_no_hash();

}  // namespace

EventCallback::EventCallback(Ref callable)
    : callable_(std::move(callable)), keep_args_(g_tuples_keep_no_hash) {}

PyResult<PyObject*> EventCallback::operator()(const strelq::StreamEvent& event) {
  auto obj = objects_.take(event);
  if (!obj) return std::unexpected(obj.error());
  if (!args_ || Py_REFCNT(args_.get()) != 1) {
    Ref fresh = Ref::steal(PyTuple_New(1));
    if (!fresh) {
      objects_.settle();  // no object is left reading the slot, whatever follows
      return raised();
    }
    args_ = std::move(fresh);
  }
  PyObject* args = args_.get();
  // Neither can fail: nobody else refers to the tuple, and it has the one item.
  (void)PyTuple_SetItem(args, 0, obj->release());
  PyObject* result = PyObject_Call(callable_.get(), args, nullptr);
  if (!keep_args_) {
    args_.reset();
  } else if (Py_REFCNT(args) == 1) {
    Py_INCREF(Py_None);
    (void)PyTuple_SetItem(args, 0, Py_None);
  }
  // Before the result is released, which may run Python code: until here nothing but the call
  // could have taken the object.
  objects_.settle();
  return result;
}

void EventCallback::spliced(const strelq::StreamEvent& event, PyObject* splice,
                            const std::function<void(PyResult<PyObject*>)>& each) {
  auto obj = objects_.take(event);
  if (!obj) {
    each(std::unexpected(obj.error()));
    return;
  }
  Ref answer = Ref::steal(PyObject_CallFunctionObjArgs(splice, obj->get(), nullptr));
  if (!answer) {
    obj->reset();
    objects_.settle();
    each(nullptr);
    return;
  }
  if (answer.get() == Py_None) {
    each(PyObject_CallFunctionObjArgs(callable_.get(), obj->get(), nullptr));
  } else {
    // Taken one at a time, each just before its call: the callback may unsubscribe a contract
    // meanwhile, and the splice then gives nothing more of its catch-up (DESIGN.md).
    Ref items = Ref::steal(PyObject_GetIter(answer.get()));
    if (!items) {
      each(nullptr);
    } else {
      while (Ref item = Ref::steal(PyIter_Next(items.get()))) {
        each(PyObject_CallFunctionObjArgs(callable_.get(), item.get(), nullptr));
      }
      if (PyErr_Occurred()) each(nullptr);
    }
  }
  obj->reset();
  objects_.settle();
}

}  // namespace velqor::py
