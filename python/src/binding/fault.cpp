/*
 * Raises, sets aside and restores Python exceptions for the binding code, and passes interrupts to
 * the main thread. Most helpers are built on take_exception and restore_exception, which move the
 * pending exception into an owned reference and back, so that Python calls can be made in between.
 * An interrupt that cannot be raised where it occurred waits in g_handed_on until a pending call
 * or a blocking wait's check raises it.
 */
#include "binding/fault.hpp"

#include <utility>

#include "binding/gil.hpp"
#include "core/util/fault_points.hpp"

namespace velqor::py {

PyObject* panic_exception_type() {
  // Process-wide like every class of the module; never released.
  static PyObject* type = nullptr;
  // A failed creation leaves `type` null, so the next call tries again.
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc(
        "velqor.PanicException",
        "An internal fault of the library. Derives from BaseException so that `except "
        "Exception` does not hide it.",
        PyExc_BaseException, nullptr);
  }
  return type;
}

// If the message cannot be made into a str, the error from that attempt stays pending instead of
// `type`.
Raised raise_error(PyObject* type, std::string_view message) {
  Ref text = to_str(message);
  if (text) PyErr_SetObject(type, text.get());
  return Raised{};
}

Raised raise_panic(std::string_view message) {
  PyObject* type = panic_exception_type();
  if (type == nullptr) return Raised{};  // the creation failure stays pending
  return raise_error(type, message);
}

Ref to_str(std::string_view text) {
  return Ref::steal(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

PyStatus warn_runtime(std::string_view message) {
  Ref warnings = Ref::steal(PyImport_ImportModule("warnings"));
  if (!warnings) return raised();
  Ref text = to_str(message);
  if (!text) return raised();
  Ref args = Ref::steal(PyTuple_Pack(2, text.get(), PyExc_RuntimeWarning));
  Ref kwargs = Ref::steal(Py_BuildValue("{s:i}", "stacklevel", 1));
  Ref warn = Ref::steal(PyObject_GetAttrString(warnings.get(), "warn"));
  if (!args || !kwargs || !warn) return raised();
  // Where the program's warning filters turn warnings into errors, this call raises and the caller
  // gets that exception.
  Ref r = Ref::steal(PyObject_Call(warn.get(), args.get(), kwargs.get()));
  if (!r) return raised();
  return {};
}

Ref take_exception() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return {};
  // A fetched value may still be null or a bare argument; this makes it an instance. The traceback
  // is then stored on it, because the instance is all that is returned.
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return Ref::steal(value);
}

void restore_exception(Ref exc) {
  if (!exc) return;
  PyObject* value = exc.release();
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  // PyErr_Restore takes over one reference to each of its arguments; Py_TYPE only lends the type,
  // hence the extra one.
  Py_INCREF(type);
  PyObject* tb = PyException_GetTraceback(value);
  PyErr_Restore(type, value, tb);
}

bool clear_missing_attribute() noexcept {
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
  PyErr_Clear();
  return true;
}

bool clear_unless_interrupt() noexcept {
  if (PyErr_Occurred() == nullptr) return true;
  // KeyboardInterrupt and SystemExit derive from BaseException but not from Exception, so they
  // fail this test and stay set.
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
  PyErr_Clear();
  return true;
}

namespace {

// The exception handed on to the main thread; guarded by the interpreter lock. A second one
// arriving while the first waits is dropped: the first stops the program all the same.
PyObject* g_handed_on = nullptr;

int raise_handed_on(void*) {
  // The slot is emptied first, so whichever of the pending call and the wait's check comes second
  // finds nothing and returns 0.
  Ref exc = Ref::steal(std::exchange(g_handed_on, nullptr));
  if (!exc) return 0;
  restore_exception(std::move(exc));
  return -1;
}

// The thread the interpreter runs signal handlers and pending calls on.
bool on_main_thread() {
  Ref threading = Ref::steal(PyImport_ImportModule("threading"));
  Ref main = threading ? Ref::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr))
                       : Ref();
  Ref ident = main ? Ref::steal(PyObject_GetAttrString(main.get(), "ident")) : Ref();
  const unsigned long id = ident ? PyLong_AsUnsignedLong(ident.get()) : 0;
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  return id == PyThread_get_thread_ident();
}

}  // namespace

void hand_on_interrupt() noexcept {
  Ref exc = take_exception();
  if (!exc || g_handed_on != nullptr) return;
  g_handed_on = exc.release();
  // Should the queue of pending calls be full, the next blocking wait's check on the main
  // thread raises it (raise_handed_on_interrupt).
  if (fault_points::fires(fault_points::Point::PendingCall)) return;
  (void)Py_AddPendingCall(&raise_handed_on, nullptr);
}

bool raise_handed_on_interrupt() noexcept {
  if (g_handed_on == nullptr) return false;
  // The thread is checked before the slot is touched: on another thread the exception stays there
  // for the main one.
  return on_main_thread() && raise_handed_on(nullptr) != 0;
}

void add_param_note(std::string_view param) {
  // Set aside because the calls below must not run with an exception pending; their own failures
  // are cleared before it is restored.
  Ref exc = take_exception();
  if (!exc) return;
  std::string note = "while processing '";
  note += param;
  note += "'";
  Ref text = to_str(note);
  if (text) {
    if (PyObject_HasAttrString(exc.get(), "add_note")) {
      Ref r = Ref::steal(PyObject_CallMethod(exc.get(), "add_note", "O", text.get()));
    } else {
      Ref notes = Ref::steal(PyObject_GetAttrString(exc.get(), "__notes__"));
      if (!notes) {
        PyErr_Clear();
        notes = Ref::steal(PyList_New(0));
        if (notes && PyObject_SetAttrString(exc.get(), "__notes__", notes.get()) < 0) notes.reset();
      }
      if (notes && PyList_Check(notes.get())) PyList_Append(notes.get(), text.get());
    }
  }
  PyErr_Clear();
  restore_exception(std::move(exc));
}

Raised raise_runtime_error_from_pending(std::string_view message) {
  Ref cause = take_exception();
  Ref text = to_str(message);
  if (!text) return Raised{};
  Ref exc = Ref::steal(PyObject_CallFunctionObjArgs(PyExc_RuntimeError, text.get(), nullptr));
  if (!exc) return Raised{};
  // PyException_SetCause takes over the reference, hence release().
  if (cause) PyException_SetCause(exc.get(), cause.release());
  restore_exception(std::move(exc));
  return Raised{};
}

}  // namespace velqor::py
