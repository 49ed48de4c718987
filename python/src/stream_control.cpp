/*
 * Guards the callback slot of a streaming surface and turns library results into Python lists,
 * exceptions and warnings. Registration, removal and lookup each take the slot's mutex, so a
 * callable is compared, stored or copied in one step. The conversions keep no state; when one
 * fails, the Python exception is set and the error status returned.
 */
#include "stream_control.hpp"

#include "contract.hpp"
#include "errors.hpp"
#include "stream_delivery.hpp"

namespace velqor::py {

PyStatus register_callback(CallbackSlot& slot, PyObject* callable) {
  if (!PyCallable_Check(callable)) return std::unexpected(raise(invalid_parameter_error(
      std::string(kNotCallable))));
  std::lock_guard lock(slot.mutex);
  if (slot.callable) return std::unexpected(raise_error(PyExc_RuntimeError, kAlreadyStarted));
  slot.callable = Ref::borrow(callable);
  return {};
}

void unregister_callback(CallbackSlot& slot, PyObject* callable) {
  Ref dropped;
  {
    std::lock_guard lock(slot.mutex);
    if (slot.callable.get() == callable) dropped = std::move(slot.callable);
  }
  // Released after the lock: releasing the last reference may run Python code.
}

Ref current_callback(CallbackSlot& slot) {
  std::lock_guard lock(slot.mutex);
  // The caller gets a reference of its own, so it can go on using the callable after the lock is
  // released, even if another thread empties the slot meanwhile.
  return slot.callable.clone();
}

std::chrono::milliseconds drain_timeout(std::uint64_t timeout_ms) {
  // Ten years is as good as forever and keeps the deadline arithmetic in range.
  constexpr std::uint64_t kLongest = 10ull * 365 * 24 * 3600 * 1000;
  // The clamp comes before the cast: 5000 stays 5000, while 2^64 - 1 becomes 315,360,000,000 ms.
  // Cast unclamped, that value would turn into -1, a wait already over.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(timeout_ms, kLongest)));
}

PyResult<Ref> subscription_list(Result<std::vector<strelq::Subscription>> subs) {
  if (!subs) return std::unexpected(raise(std::move(subs.error())));
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return raised();
  for (strelq::Subscription& sub : *subs) {
    auto obj = create_subscription_object(std::move(sub));
    if (!obj || PyList_Append(list.get(), obj->get()) < 0) return raised();
  }
  return list;
}

PyStatus warn_drain_timed_out(std::string_view message) {
  Ref warnings = Ref::steal(PyImport_ImportModule("warnings"));
  if (!warnings) return raised();
  Ref text = to_str(message);
  if (!text) return raised();
  Ref args = Ref::steal(PyTuple_Pack(2, text.get(), PyExc_RuntimeWarning));
  Ref kwargs = Ref::steal(Py_BuildValue("{s:i}", "stacklevel", 1));
  Ref warn = Ref::steal(PyObject_GetAttrString(warnings.get(), "warn"));
  if (!args || !kwargs || !warn) return raised();
  Ref r = Ref::steal(PyObject_Call(warn.get(), args.get(), kwargs.get()));
  if (!r) return raised();
  return {};
}

}  // namespace velqor::py
