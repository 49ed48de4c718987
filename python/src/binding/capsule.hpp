// A capsule that owns one C++ value: the value is made with the capsule and deleted with it, so
// that a callable made on the capsule (PyCFunction_New with it as `self`) carries the value for
// as long as anyone holds the callable (a loop's callback, a future's done callback).
#pragma once

#include <Python.h>

#include <utility>

#include "binding/fault.hpp"
#include "binding/ref.hpp"

namespace velqor::py {

template <class T>
PyResult<Ref> owning_capsule(T value, const char* name) {
  auto* held = new T(std::move(value));
  Ref capsule = Ref::steal(PyCapsule_New(held, name, [](PyObject* o) {
    delete static_cast<T*>(PyCapsule_GetPointer(o, PyCapsule_GetName(o)));
  }));
  if (!capsule) {
    delete held;
    return raised();
  }
  return capsule;
}

// The value of a capsule that owning_capsule<T> made under `name`; nullptr, with an error set,
// for any other object.
template <class T>
T* capsule_value(PyObject* capsule, const char* name) {
  return static_cast<T*>(PyCapsule_GetPointer(capsule, name));
}

}  // namespace velqor::py
