// Pieces shared by the two streaming surfaces (the stream view of a Client and StreamingClient):
// the callback slot's compare-and-swap steps, the drain wait's time-out and the lists of
// subscriptions.
#pragma once

#include <Python.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "binding/fault.hpp"
#include "client.hpp"
#include "core/strelq/subscription.hpp"

namespace velqor::py {

// Stores `callable` in the empty slot: InvalidParameterError when it is not callable,
// RuntimeError when the slot already holds a callback.
PyStatus register_callback(CallbackSlot& slot, PyObject* callable);
// Empties the slot if it still holds `callable` (a newer registration stays).
void unregister_callback(CallbackSlot& slot, PyObject* callable);
// The registered callable (a new reference), or empty.
Ref current_callback(CallbackSlot& slot);

// `timeout_ms` as a wait the clock can add without overflowing.
std::chrono::milliseconds drain_timeout(std::uint64_t timeout_ms);

// A list of Subscription objects, or the error raised.
PyResult<Ref> subscription_list(Result<std::vector<strelq::Subscription>> subs);

// Warns with RuntimeWarning that the drain of a close timed out, attributed to the line of the
// Python code that called the close (no frame of ours is on the Python stack).
PyStatus warn_drain_timed_out(std::string_view message);

}  // namespace velqor::py
