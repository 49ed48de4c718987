// The bridge from the library's log events to Python `logging`: the process-wide sink, with
// loggers named after the event targets ("velqor::dravoq::shard" logs to velqor.dravoq.shard).
#pragma once

#include "binding/fault.hpp"

namespace velqor::py {

// Installs the bridge as the process-wide sink unless one is installed already (a second
// import, or a sink a host program installed first); whether it was is not reported. Imports
// `logging` on the importing thread: a library thread that began that import could be cut by a
// fork() of another thread, and the forked child would then wait for that import for ever.
[[nodiscard]] PyStatus install_py_logging_bridge();

// Re-reads the levels of the library's Python loggers, and lowers or raises the floor below
// which events are dropped before they reach the bridge. Needs the interpreter lock. The first
// form reads them only when the last reading is 250 ms old or more (the calls and their waits);
// the second always (the rare starts of much logging work: a client's construction). Between
// calls a library thread of the bridge re-reads them every 250 ms, so the floor follows the
// Python levels whether or not Python calls the library. Raised only with an exception that is
// not an Exception (a signal handler's KeyboardInterrupt run by the logging code), set.
[[nodiscard]] PyStatus refresh_log_levels_if_stale();
[[nodiscard]] PyStatus refresh_log_levels();

}  // namespace velqor::py
