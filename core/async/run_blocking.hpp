// Runs a blocking function on the blocking pool and awaits it from a coroutine without blocking
// a runtime worker. The function gets a stop flag that is raised when the awaiting coroutine is
// cancelled; it should notice it and return early. The coroutine resumes only once the function
// has returned, and a cancelled wait ends with operation_aborted. Includes asio: include only
// from .cpp files.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async/executor.hpp"

namespace velqor::async {

template <class F, class R = std::invoke_result_t<F&, const std::atomic<bool>&>>
asio::awaitable<R> run_blocking(F f) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::optional<R> out;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(
      [&](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          // Only raises a shared flag, so it stays harmless when called after completion.
          slot.assign([stop](asio::cancellation_type type) {
            if (type != asio::cancellation_type::none) stop->store(true);
          });
        }
        asio::post(runtime::blocking_pool(), [&f, &out, stop, h = std::move(handler)]() mutable {
          out.emplace(f(*stop));
          const std::error_code ec =
              stop->load() ? std::error_code(asio::error::operation_aborted) : std::error_code();
          auto ex = asio::get_associated_executor(h);
          asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
        });
      },
      asio::use_awaitable);
  co_return std::move(*out);
}

}  // namespace velqor::async
