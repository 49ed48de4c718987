// Runs a coroutine on the process runtime and blocks the calling thread until it completes.
// For synchronous entry points and tests; never call it from a runtime worker.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "core/async/executor.hpp"

namespace velqor::runtime {

template <class T>
T block_on(asio::awaitable<T> aw) {
  return asio::co_spawn(io_context(), std::move(aw), asio::use_future).get();
}

}  // namespace velqor::runtime
