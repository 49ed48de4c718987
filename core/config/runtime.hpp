// The process-wide asynchronous runtime: one io_context driven by named worker threads, and a
// blocking pool for name lookups, the login and file I/O. Created on first use, never resized,
// never shut down.
#pragma once

#include <cstddef>
#include <optional>

#include "core/error/error.hpp"

namespace velqor::runtime {

// Creates the runtime on the first call with `workers` threads (0 is raised to 1; nullopt
// means one per logical processor); later calls return at once and never resize it.
Status ensure(std::optional<std::size_t> workers = std::nullopt);

// Worker count of the runtime; 0 when it was not created yet.
std::size_t worker_count();

// Sizing rule, separate so it can be checked without building threads.
std::size_t resolve_worker_count(std::optional<std::size_t> workers);

}  // namespace velqor::runtime
