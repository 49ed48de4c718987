#include "feed/event_callback.hpp"

namespace velqor::py {

PyResult<PyObject*> EventCallback::operator()(const strelq::StreamEvent& event) {
  auto obj = objects_.take(event);
  if (!obj) return std::unexpected(obj.error());
  if (!args_ || Py_REFCNT(args_.get()) != 1) {
    Ref fresh = Ref::steal(PyTuple_New(1));
    if (!fresh) return raised();
    args_ = std::move(fresh);
  }
  PyObject* args = args_.get();
  // Neither can fail: nobody else refers to the tuple, and it has the one item.
  (void)PyTuple_SetItem(args, 0, obj->release());
  PyObject* result = PyObject_Call(callable_.get(), args, nullptr);
  if (Py_REFCNT(args) == 1) {
    Py_INCREF(Py_None);
    (void)PyTuple_SetItem(args, 0, Py_None);
  }
  return result;
}

}  // namespace velqor::py
