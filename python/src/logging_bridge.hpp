// The bridge from the library's log events to Python `logging`: the process-wide sink, with
// loggers named after the event targets ("velqor::dravoq::shard" logs to velqor.dravoq.shard).
#pragma once

namespace velqor::py {

// Installs the bridge as the process-wide sink unless one is installed already (a second
// import, or a sink a host program installed first); the result is not reported.
void install_py_logging_bridge();

// Re-reads the levels of the library's Python loggers, and lowers or raises the floor below
// which events are dropped before they reach the bridge. Needs the interpreter lock. The first
// form reads them only when the last reading is 250 ms old or more (the calls and their waits);
// the second always (the rare starts of much logging work: a client's construction).
void refresh_log_levels_if_stale();
void refresh_log_levels();

}  // namespace velqor::py
