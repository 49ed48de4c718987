// Runs a coroutine on the process runtime and blocks the calling thread until it has finished:
// spawn_call, then wait. For synchronous entry points, tests and tools; never call it from a
// runtime thread.
#pragma once

#include <stdexcept>
#include <string>

#include "core/async/spawn_call.hpp"

namespace velqor::runtime {

// The call's value; a call that ended abnormally (an escaped exception, or cancellation by the
// runtime's shutdown) throws std::runtime_error with its description.
template <class T>
T block_on(asio::awaitable<T> aw) {
  auto handle = async::spawn_call(std::move(aw));
  auto out = handle.take();
  if (!out) throw std::runtime_error(async::describe(out.error()));
  return std::move(*out);
}

}  // namespace velqor::runtime
