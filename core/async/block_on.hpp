// Runs a coroutine on the process runtime and blocks the calling thread until it completes.
// For synchronous entry points and tests; never call it from a runtime worker.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include <future>

#include "core/async/executor.hpp"

namespace velqor::runtime {

// Spawns a top-level coroutine on a strand of its own. Every coroutine tree must run on a
// strand: the awaitable `||` races spawn their branches on the current executor and cancel the
// loser through cancellation slots, which are not thread-safe; on the bare multi-threaded
// io_context the two branches would run on two workers at once.
template <class T>
std::future<T> spawn_future(asio::awaitable<T> aw) {
  return asio::co_spawn(asio::make_strand(io_context()), std::move(aw), asio::use_future);
}

template <class T>
T block_on(asio::awaitable<T> aw) {
  return spawn_future(std::move(aw)).get();
}

}  // namespace velqor::runtime
