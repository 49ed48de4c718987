// Runs a blocking function on the runtime's blocking pool and resumes the awaiting coroutine on
// its own executor. Cancellable: a cancelled wait completes at once with operation_aborted
// (thrown), while the function finishes on the pool and its result is dropped.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/async/executor.hpp"

namespace velqor::grpc::detail {

// `fn` is copied before the first suspension.
template <class R>
asio::awaitable<R> run_blocking(const std::function<R()>& fn) {
  auto result =
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<R>)>(
          [](auto handler, const std::function<R()>& fn) {
            using Handler = decltype(handler);
            struct State {
              std::mutex mu;
              std::unique_ptr<Handler> h;
            };
            auto st = std::make_shared<State>();
            st->h = std::make_unique<Handler>(std::move(handler));
            auto finish = [st](std::optional<R> r) {
              std::unique_ptr<Handler> h;
              {
                std::lock_guard lock(st->mu);
                h.swap(st->h);
              }
              if (!h) return;
              auto ex = asio::get_associated_executor(*h);
              asio::post(ex, [h = std::move(*h), r = std::move(r)]() mutable {
                std::move(h)(std::move(r));
              });
            };
            auto slot = asio::get_associated_cancellation_slot(*st->h);
            if (slot.is_connected()) {
              slot.assign([finish](asio::cancellation_type) { finish(std::nullopt); });
            }
            asio::post(runtime::blocking_pool(), [fn, finish] { finish(fn()); });
          },
          asio::use_awaitable, fn);
  if (!result) throw asio::system_error(asio::error::operation_aborted);
  co_return std::move(*result);
}

}  // namespace velqor::grpc::detail
