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

}  // namespace velqor::runtime
