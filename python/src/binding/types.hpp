// Classes of the module: a class is described by a ClassSpec (name, module, documentation with
// its text signature, instance layout, slots, methods, properties and class attributes) and
// its type object is created from it on first use through the stable interface, then cached
// for the life of the process. No class can be subclassed, none has an instance dictionary or
// takes part in cyclic garbage collection; a class without a constructor cannot be called.
//
// An instance is the object header followed by the class's C++ value (Instance<T>). The
// trampolines below are the only way the interpreter calls into a class: each one opens a
// gil::Entry and converts C++ exceptions at the boundary.
#pragma once

#include <Python.h>

#include <atomic>
#include <deque>
#include <expected>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "binding/args.hpp"
#include "binding/fault.hpp"
#include "binding/gil.hpp"
#include "binding/ref.hpp"

namespace velqor::py {

template <class T>
struct Instance {
  PyObject header;
  T value;
};

template <class T>
T& value_of(PyObject* self) {
  return reinterpret_cast<Instance<T>*>(self)->value;
}

struct MethodSpec {
  std::string name;
  PyCFunction function;
  int flags;
  std::string text_signature;  // empty when the method has none
  std::string doc;
};

struct PropertySpec {
  std::string name;
  getter get = nullptr;
  setter set = nullptr;
  std::string doc;
  // Handed to the getter and setter, for one function that serves several attributes.
  void* closure = nullptr;
};

struct ClassAttrSpec {
  std::string name;
  PyResult<Ref> (*make)();
};

struct ClassSpec {
  std::string name;
  // "velqor"; empty for the classes that report "builtins" as their module.
  std::string module = "velqor";
  // "Credentials(email, password)" for a class with a constructor, else empty.
  std::string text_signature;
  std::string doc;
  int basicsize = 0;
  destructor dealloc = nullptr;
  std::vector<PyType_Slot> slots;  // Py_tp_new here marks the class as callable
  std::vector<MethodSpec> methods;
  std::vector<PropertySpec> properties;
  std::vector<ClassAttrSpec> class_attrs;
};

// The process-wide type object of one class, created from its spec on first use.
class TypeCell {
 public:
  explicit constexpr TypeCell(ClassSpec (*make_spec)()) : make_spec_(make_spec) {}

  // The type object; on failure a RuntimeError "An error occurred while initializing class X"
  // caused by the underlying error, and nothing cached for that part.
  PyResult<PyTypeObject*> get();
  // The same where a failure cannot be reported as a plain error (creating an instance,
  // testing an argument): the failure is written as unraisable and the panic exception
  // "failed to create type object for `X`" is raised instead.
  PyResult<PyTypeObject*> get_or_panic();
  // The class name, once the type exists (for messages).
  std::string_view name() const { return name_; }

 private:
  PyResult<PyTypeObject*> create();
  PyStatus install_class_attrs(PyTypeObject* type);

  ClassSpec (*make_spec_)();
  PyTypeObject* type_ = nullptr;
  bool attrs_installed_ = false;
  std::vector<std::thread::id> installing_;
  std::string name_;
  ClassSpec spec_;  // kept for the life of the process: the type points into it
};

// Allocates an instance of `type` and moves `value` into it. The value is released when the
// allocation fails.
template <class T>
PyResult<Ref> create_in(PyTypeObject* type, T&& value) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* o = alloc(type, 0);
  if (o == nullptr) {
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
    return raised();
  }
  static_assert(std::is_nothrow_move_constructible_v<std::remove_cvref_t<T>>);
  new (&reinterpret_cast<Instance<std::remove_cvref_t<T>>*>(o)->value)
      std::remove_cvref_t<T>(std::move(value));
  return Ref::steal(o);
}

template <class T>
PyResult<Ref> create_object(TypeCell& cell, T&& value) {
  auto type = cell.get_or_panic();
  if (!type) return raised();
  return create_in(*type, std::forward<T>(value));
}

// The release routine of a class whose value is T.
template <class T, gil::Runs R = gil::Runs::Anything>
void dealloc(PyObject* self) {
  gil::Entry entry(R);
  PyTypeObject* type = Py_TYPE(self);
  value_of<T>(self).~T();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// The test of a class: the object itself when it is an instance of the class. A failure is
// a cast error (raise it with raise_cast_error) or, when the type object could not be
// created, an exception already set.
struct CastFailure {
  PyObject* object;
  bool already_raised;
};
template <class T>
std::expected<T*, CastFailure> downcast(PyObject* o, TypeCell& cell) {
  auto type = cell.get_or_panic();
  if (!type) return std::unexpected(CastFailure{o, true});
  if (!PyObject_TypeCheck(o, *type)) return std::unexpected(CastFailure{o, false});
  return &value_of<T>(o);
}
Raised raise_cast_failure(const CastFailure& f, TypeCell& cell);

// The borrow state of a mutable instance: one writer or any number of readers at a time.
class BorrowFlag {
 public:
  // RuntimeError "Already borrowed" / "Already mutably borrowed" when refused.
  class Mut {
   public:
    explicit Mut(BorrowFlag& f) : f_(f.state_ == 0 ? &f : nullptr) {
      if (f_) f_->state_ = -1;
    }
    ~Mut() {
      if (f_) f_->state_ = 0;
    }
    Mut(const Mut&) = delete;
    Mut& operator=(const Mut&) = delete;
    bool ok() const { return f_ != nullptr; }

   private:
    BorrowFlag* f_;
  };
  static Raised raise_already_borrowed();

  // A shared borrow is refused ("Already mutably borrowed") only while the writer holds it; a
  // reader that takes it and gives it back before any other code runs needs no guard.
  bool mutably_borrowed() const { return state_ == -1; }
  static Raised raise_already_mutably_borrowed();

 private:
  int state_ = 0;
};

// Thread binding of an instance that must stay on the thread that made it.
// raise_unsendable: the panic "<path> is unsendable, but sent to another thread" for a call on
// another thread; report_unsendable_drop: the unraisable RuntimeError "<path> is unsendable, but
// is being dropped on another thread" for a release there (the pending exception is kept).
Raised raise_unsendable(std::string_view type_path);
void report_unsendable_drop(std::string_view type_path);

class ThreadBound {
 public:
  ThreadBound() : owner_(std::this_thread::get_id()) {}
  bool on_owner_thread() const { return owner_ == std::this_thread::get_id(); }

 private:
  std::thread::id owner_;
};

// Trampolines: the interpreter-facing wrappers of the library's functions. Each holds a
// cancellation of the program's off for its call (gil::Entry), but for the reads of the library's
// own values, which run nobody else's code and wait for nothing: a length, a hash, a truth value,
// and a list's item and iteration, which say so.
namespace tramp {

// The call's result, once the call made its final turn where it owes one (gil::Entry): a
// cancellation of the program's that came after its last turn ends the thread there, without the
// lock, the result and any exception it raised dropped as the thread ends.
template <class R>
R after_last_turn(gil::Entry& entry, R result) {
  if (!entry.owes_turn()) return result;
  Ref pending = take_exception();  // kept through the turn, whose take-back runs release routines
  if constexpr (std::is_pointer_v<R>) {
    Ref held = Ref::steal(result);
    entry.final_turn();
    restore_exception(std::move(pending));
    return held.release();
  } else {
    entry.final_turn();
    restore_exception(std::move(pending));
    return result;
  }
}

template <auto F>
PyObject* fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  gil::Entry entry;
  return after_last_turn(entry, boundary([&]() -> PyObject* {
    return F(self, FastArgs{args, nargs, kwnames});
  }));
}

template <auto F>
PyObject* noargs(PyObject* self, PyObject*) {
  gil::Entry entry;
  return after_last_turn(entry, boundary([&]() -> PyObject* { return F(self); }));
}

template <auto F, gil::Runs R = gil::Runs::Anything>
PyObject* unary(PyObject* self) {
  gil::Entry entry(R);
  return after_last_turn(entry, boundary([&]() -> PyObject* { return F(self); }));
}

template <auto F, gil::Runs R = gil::Runs::Anything>
PyObject* binary(PyObject* self, PyObject* other) {
  gil::Entry entry(R);
  return after_last_turn(entry, boundary([&]() -> PyObject* { return F(self, other); }));
}

template <auto F>
PyObject* richcompare(PyObject* self, PyObject* other, int op) {
  gil::Entry entry;
  return after_last_turn(entry, boundary([&]() -> PyObject* { return F(self, other, op); }));
}

template <auto F>
PyObject* new_(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  gil::Entry entry;
  return after_last_turn(entry, boundary([&]() -> PyObject* { return F(type, args, kwargs); }));
}

template <auto F>
Py_ssize_t length(PyObject* self) {
  gil::Entry entry(gil::Runs::OwnCodeOnly);
  return boundary([&]() -> Py_ssize_t { return F(self); });
}

// `__contains__`: 1, 0, or -1 with the exception set.
template <auto F>
int contains(PyObject* self, PyObject* value) {
  gil::Entry entry;
  return after_last_turn(entry, boundary([&]() -> int { return F(self, value); }));
}

template <auto F>
int inquiry(PyObject* self) {
  gil::Entry entry(gil::Runs::OwnCodeOnly);
  return boundary([&]() -> int { return F(self); });
}

template <auto F>
Py_hash_t hash(PyObject* self) {
  gil::Entry entry(gil::Runs::OwnCodeOnly);
  return boundary([&]() -> Py_hash_t { return F(self); });
}

template <auto F>
PyObject* get(PyObject* self, void*) {
  gil::Entry entry;
  return after_last_turn(entry, boundary([&]() -> PyObject* { return F(self); }));
}

// A setter; deleting the attribute raises AttributeError "property has no deleter".
template <auto F>
int set(PyObject* self, PyObject* value, void*) {
  gil::Entry entry;
  if (value == nullptr) {
    PyErr_SetString(PyExc_AttributeError, "property has no deleter");
    return -1;
  }
  return after_last_turn(entry, boundary([&]() -> int { return F(self, value); }));
}

template <class Fn>
PyCFunction as_cfunction(Fn fn) {
  // The interpreter calls it with the signature that the method flags announce.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

}  // namespace tramp

// Method specs: F is `PyObject* F(PyObject* self, FastArgs)` (self is the module, or nullptr
// for static methods) or, for no-argument methods, `PyObject* F(PyObject* self)`.
template <auto F>
MethodSpec method(std::string name, const Signature& sig, std::string doc) {
  std::string text = sig.text(name, "$self");
  return {std::move(name), tramp::as_cfunction(&tramp::fastcall<F>), METH_FASTCALL | METH_KEYWORDS,
          std::move(text), std::move(doc)};
}
template <auto F>
MethodSpec static_method(std::string name, const Signature& sig, std::string doc) {
  std::string text = sig.text(name);
  return {std::move(name), tramp::as_cfunction(&tramp::fastcall<F>),
          METH_FASTCALL | METH_KEYWORDS | METH_STATIC, std::move(text), std::move(doc)};
}
template <auto F>
MethodSpec noargs_method(std::string name, std::string doc) {
  std::string text = name + "($self)";
  return {std::move(name), tramp::as_cfunction(&tramp::noargs<F>), METH_NOARGS, std::move(text),
          std::move(doc)};
}

// The method definition of a module-level function, kept for the life of the process.
PyMethodDef* function_def(const MethodSpec& spec);

// The slot entry for a function pointer.
template <class Fn>
PyType_Slot slot(int id, Fn fn) {
  return {id, reinterpret_cast<void*>(fn)};
}

}  // namespace velqor::py
