// Which process runs now, and whether state or a thread at hand came from a parent before fork():
// a forked child has a copy of its parent's memory but none of its threads, so what the parent's
// threads own (connections, sessions, thread handles) must never be waited on or used there. The
// answer costs one atomic load: a fork handler, registered before anything else of the library,
// refreshes it in the child before fork() returns there.
#pragma once

#include <sys/types.h>

namespace velqor {

// The calling process's id.
pid_t this_process() noexcept;

// True in a process forked (directly or not) from `owner`, the process that made the state or
// started the thread at hand; false for `owner` 0 (nobody).
bool forked_since(pid_t owner) noexcept;

namespace detail {
// Registers the library's first fork handler, once; every other fork handler registration of the
// library calls it (or one that calls it) first. Called at load.
void register_process_fork_handler();
}  // namespace detail

}  // namespace velqor
