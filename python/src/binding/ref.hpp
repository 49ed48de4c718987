// An owning reference to a Python object, like std::unique_ptr for PyObject*. Dropping it on a
// thread that holds the interpreter lock releases the object at once; on any other thread the
// release is queued and performed the next time the library takes the lock.
#pragma once

#include <Python.h>

#include <utility>

namespace velqor::py {

namespace detail {
// Py_DECREF now when this thread holds the lock, else queued (gil.cpp).
void release_ref(PyObject* o) noexcept;
}  // namespace detail

class Ref {
 public:
  Ref() = default;
  // Takes over a new reference (nullptr gives an empty Ref).
  static Ref steal(PyObject* o) noexcept { return Ref(o); }
  // A new reference to a borrowed object; needs the interpreter lock.
  static Ref borrow(PyObject* o) noexcept {
    Py_XINCREF(o);
    return Ref(o);
  }

  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }

  void reset() noexcept {
    if (PyObject* p = std::exchange(p_, nullptr)) detail::release_ref(p);
  }
  PyObject* get() const noexcept { return p_; }
  // Hands the reference to the caller (for returning to the interpreter).
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  // A second owning reference; needs the interpreter lock.
  Ref clone() const noexcept { return borrow(p_); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

}  // namespace velqor::py
