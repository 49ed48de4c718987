// asio access to the process runtime, for the .cpp files that run coroutines. Includes asio:
// never include this from a header that the rest of the tree sees.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

namespace velqor::runtime {

// The runtime's io_context (created with default sizing when it does not exist yet).
asio::io_context& io_context();
// The blocking pool: work that blocks a thread (getaddrinfo, curl, file reads) runs here.
asio::thread_pool& blocking_pool();
// Returns once every job posted to the blocking pool before the call has finished. Never call it
// from a blocking-pool thread. For owners of a private io_context (tests) that must know no pool
// thread still holds one of its executors before they destroy it.
void drain_blocking_pool();

}  // namespace velqor::runtime
