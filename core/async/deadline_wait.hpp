// A wait that ends at a point of the steady clock, the deadline branch of a race against a
// call's body: it ends with no error at that point, or with operation_aborted once the waiting
// coroutine is cancelled (the race's winner cancels it). The waits of one io_context share one
// timer, armed for the earliest of them; a wait that is cancelled only leaves that queue, its
// coroutine resuming on the worker that cancelled it. A timer of its own per wait would, when
// cut short, hand its completion through the reactor to a second worker, which the race must
// wait for: a worker woken on every call that beats its deadline, which is nearly every call.
// Includes asio: only for .cpp files.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <system_error>

namespace velqor::async {

// Ends at `at` (at once when it has passed) with no error, or with operation_aborted when the
// waiting coroutine is cancelled first. Never throws for either; a coroutine cancelled before it
// waits ends with operation_aborted thrown, as any of its waits would.
asio::awaitable<std::error_code> wait_until(std::chrono::steady_clock::time_point at);

}  // namespace velqor::async
