// What a foreign caller (the Python binding) needs of the process runtime besides the call
// handle: a job on the blocking pool, where it may take a lock of its own (the interpreter's)
// without holding up an I/O worker, and whether the calling thread is one of the runtime's, which
// must never block waiting for a call it may itself have to serve. asio-free.
#pragma once

#include <functional>

namespace velqor::runtime {

// Runs `job` on a thread of the blocking pool (the runtime is created when none runs). False,
// with the job dropped unrun, when no runtime can be created (or no memory for the job). `job`
// must not throw.
bool post_blocking(std::function<void()> job);

// What each thread of the blocking pool runs once when it starts, before any job; read when a
// runtime is created, so set it before the first use. The binding makes the thread ready to run
// Python code there, while memory is still plentiful. `start` must not throw.
void set_blocking_thread_start(void (*start)()) noexcept;

// Whether the calling thread belongs to the runtime: an I/O worker, a pool thread or the
// completion thread.
bool on_runtime_thread();

}  // namespace velqor::runtime
