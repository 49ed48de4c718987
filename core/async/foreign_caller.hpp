// What a foreign caller (the Python binding) needs of the process runtime besides the call
// handle: a job on the blocking pool, where it may take a lock of its own (the interpreter's)
// without holding up an I/O worker, and whether the calling thread is one of the runtime's, which
// must never block waiting for a call it may itself have to serve. asio-free.
#pragma once

#include <functional>

namespace velqor::runtime {

// Runs `job` on a thread of the blocking pool (the runtime is created when none runs). False,
// with the job dropped unrun, when no runtime can be created. `job` must not throw.
bool post_blocking(std::function<void()> job);

// Whether the calling thread belongs to the runtime: an I/O worker, a pool thread or the
// completion thread.
bool on_runtime_thread();

}  // namespace velqor::runtime
