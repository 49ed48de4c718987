// A coroutine parked in one of the runtime's own waiting queues (the fair queue, the wake), as
// the base `Base` its queue keeps: completed once, through the coroutine's own executor and
// never inline, since whoever completes it may hold a lock or be a coroutine on its way. The
// resumption is deferred, not posted: a runtime worker that completes it (a connection handing
// a message to its reader) runs it itself once its own handler returns, instead of waking
// another worker for it; from any other thread it is an ordinary post. Includes asio: only .cpp
// files include this.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/defer.hpp>

#include <system_error>
#include <utility>

namespace velqor::async::detail {

// `Base` declares `virtual void complete(std::error_code) = 0`.
template <class Base, class Handler>
struct PostingWaiter final : Base {
  explicit PostingWaiter(Handler&& h) : handler(std::move(h)) {}
  void complete(std::error_code ec) override {
    auto ex = asio::get_associated_executor(handler);
    asio::defer(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
  }
  Handler handler;
};

}  // namespace velqor::async::detail
