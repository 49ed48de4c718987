// The process-wide asynchronous runtime: named I/O worker threads, each running an io_context of
// its own (so a socket event's handler runs on the thread that took the event), a
// blocking pool for file I/O and other blocking work, a small pool of its own for logins (so
// that no amount of waiting in the blocking pool starves them), a pool that gives each name
// lookup a thread of its own (idle ones end), and a completion thread for the callbacks of
// foreign callers. Every thread is owned and joined by the runtime (shutdown does not wait for a
// lookup thread that the resolver still holds: it ends when the resolver returns).
//
// Lifecycle: created on first use, sized by the first ensure() (later calls never resize it).
// shutdown() cancels every call in flight, waits for them to unwind and joins every thread.
// A runtime that shut down, or one inherited across fork() (its threads do not exist in the
// child; a fork handler marks it dead there), is left in memory untouched, and the next use
// creates a new one. asio-free.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/async/call.hpp"
#include "core/error/error.hpp"

namespace velqor::runtime {

// Creates the runtime when there is none, with `workers` I/O threads (0 is raised to 1; nullopt
// means one per logical processor); returns at once when one runs, whatever its size.
Status ensure(std::optional<std::size_t> workers = std::nullopt);

// How a call ends that could not start because the runtime could not be created (`error` as
// ensure reports it): Panicked, with the reason.
async::AbnormalEnd creation_failed(const Error& error);

// I/O worker count of the current runtime; 0 when none runs.
std::size_t worker_count();

// Whether the calling thread is an I/O worker of a runtime (of this process's, until its end).
bool on_io_worker() noexcept;

// Sizing rule, separate so it can be checked without building threads.
std::size_t resolve_worker_count(std::optional<std::size_t> workers);

// Which runtime of this process runs now: 1 for the first, one more for each runtime created
// after a shutdown or in a forked child; 0 when none runs. State bound to an older runtime (the
// connections of a client built on it) is served by no thread any more.
std::uint64_t generation();

// How a call is refused that would need such state, or state a forked child inherited from its
// parent (a feed session whose threads are the parent's): waiting for it would never end, so the
// caller is told at once to make a new client (a Transport error, ConnectionClosed).
Error stale_client();

// How a call is refused, or its wait ended, past the exit's edge (core/util/exit_edge.hpp):
// the library's threads may be parked for good (a Transport error, ConnectionClosed). Its text
// says what brought the edge: the process's exit, the TLS library's clean-up at the exit, or the
// program's own clean-up of that library.
Error past_exit_edge();

// Cancels every call in flight (asio terminal cancellation), waits until they have unwound (at
// most `grace`; calls still running then are reported as cancelled and abandoned), then stops
// and joins the I/O workers, the blocking pools, the lookup threads (but those still in a lookup,
// which nothing can cut short: they end when the resolver returns) and, after it has run the
// remaining callbacks, the completion thread. Refused from a thread of the runtime itself. Never
// call it while holding something a completion callback waits for (the Python layer releases the
// GIL).
Status shutdown(std::chrono::milliseconds grace = std::chrono::seconds(10));

namespace detail {
// Registers the runtime's fork handlers, once, after the metrics registry's (and so after every
// fork handler of the layers below). A higher layer's lock, which a fork should take before the
// runtime's, registers its own after calling this. Called at load.
void register_fork_handlers();
}  // namespace detail

}  // namespace velqor::runtime
