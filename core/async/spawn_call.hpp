// The one entry through which foreign callers start a call on the process runtime. Includes
// asio: for the .cpp files that turn an awaitable into a CallHandle (core/async/call.hpp).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/error.hpp>

#include <thread>

#include "core/async/call.hpp"
#include "core/async/detail/spawned.hpp"
#include "core/async/executor.hpp"
#include "core/async/runtime.hpp"

namespace velqor::async {

// Starts `call` on a strand of its own on the process runtime (created with default sizing when
// none runs) and returns its handle. The call is registered with the runtime, so shutdown
// cancels it. When the runtime cannot be created the handle has finished already, Panicked with
// the reason; past the exit's edge it has finished as PastExitEdge, the call never started.
// It runs on `on`, a worker's context of the runtime (where the call's stream will be read, so
// that its steps need no other worker), else on the next worker in turn.
template <class T>
CallHandle<T> spawn_call(asio::awaitable<T> call, asio::io_context* on = nullptr) {
  for (;;) {
    auto rt = runtime::detail::current_runtime();
    if (!rt) {
      return CallHandle<T>::finished(
          std::unexpected(runtime::creation_failed(Error::io(rt.error().value()))));
    }
    runtime::detail::Runtime* owner = *rt;
    // A context of an older runtime (a client built before a shutdown) is run by no thread.
    asio::io_context& placed = on != nullptr && runtime::detail::runs(*owner, *on)
                                   ? *on
                                   : runtime::detail::io_context(*owner);
    auto st = detail::Spawned<T>::create(placed.get_executor());
    // Registered before it starts, so it cannot end before shutdown knows of it.
    const auto admitted = runtime::detail::call_started(*owner, st);
    if (admitted == runtime::detail::CallAdmission::PastExitEdge) {
      return CallHandle<T>::finished(
          std::unexpected(AbnormalEnd{st->id(), AbnormalEnd::Kind::PastExitEdge, {}}));
    }
    if (admitted == runtime::detail::CallAdmission::Closed) {
      std::this_thread::yield();  // that runtime is closing down; the next one takes the call
      continue;
    }
    st->run(std::move(call), [owner, id = st->id()] { runtime::detail::call_ended(*owner, id); });
    return CallHandle<T>(std::move(st));
  }
}

}  // namespace velqor::async
