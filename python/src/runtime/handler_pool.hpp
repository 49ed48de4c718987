// The threads that run the library's Python jobs (the chunk handlers of `stream_async`, the days
// a cache reads and writes beside its calling thread, shared_jobs.hpp): threads of their own,
// never the runtime's, so that a slow handler neither holds up an I/O worker nor takes a
// blocking-pool thread from the name lookups and logins. A job never waits behind another one: an idle thread
// takes it, or a new thread is started. The threads are joined when the process exits; a forked
// child starts with none.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace velqor::py {

// Runs `job` on a handler thread. `job` must not throw. When no thread is idle and none can be
// started, the job is dropped unrun and the reason is returned (the system's text).
std::optional<std::string> post_handler_job(std::move_only_function<void()> job);

}  // namespace velqor::py
