// Runs a blocking function on one of the runtime's pools (runtime::blocking_pool(), for logins
// runtime::connect_pool(), for a name lookup the executor of a runtime::LookupSlot) and awaits
// its result from a coroutine without blocking an I/O worker. Includes asio: include only from
// .cpp files.
//
// Cancellation rule: when the awaiting coroutine is cancelled, the function's stop token is
// signalled and the coroutine resumes at once, throwing operation_aborted. A function that has not
// started yet never starts; one that runs runs on to its end on the pool thread and its result is
// dropped. So the function must own everything it uses (captures by value or by shared ownership,
// never a reference into the awaiting frame), and should watch the stop token where it can stop
// early (a transfer can; a name lookup cannot). Why not wait for it: a name lookup or a login
// cannot be interrupted mid-call, and a cancelled call (Ctrl-C, a deadline, shutdown) must not wait
// for one; a blocking function holds no permit, lease or claim, so nothing of the call is given
// back late.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <type_traits>
#include <utility>

#include "core/async/executor.hpp"
#include "core/util/forced_unwind.hpp"

namespace velqor::async {

namespace detail {
// f(std::stop_token) when it takes the token, f() otherwise.
template <class F>
decltype(auto) invoke_blocking(F& f, std::stop_token stop) {
  if constexpr (std::is_invocable_v<F&, std::stop_token>) {
    return f(std::move(stop));
  } else {
    return f();
  }
}
template <class F>
using blocking_result_t = decltype(invoke_blocking(std::declval<F&>(), std::stop_token{}));
}  // namespace detail

template <class Executor, class F, class R = detail::blocking_result_t<F>>
asio::awaitable<R> run_blocking(Executor pool, F f) {
  std::optional<R> out = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                       void(std::exception_ptr, std::optional<R>)>(
      [](auto handler, Executor pool, F f) {
        using Handler = decltype(handler);
        // Whichever comes first, the function's end or the cancellation, resumes the
        // coroutine; the other finds the handler gone.
        struct State {
          std::mutex mu;
          std::optional<Handler> handler;
          std::stop_source stop;
          void finish(std::exception_ptr e, std::optional<R> r) {
            std::optional<Handler> h;
            {
              std::lock_guard lock(mu);
              if (handler) {
                h.emplace(std::move(*handler));
                handler.reset();
              }
            }
            if (!h) return;
            auto ex = asio::get_associated_executor(*h);
            asio::post(ex, [h = std::move(*h), e, r = std::move(r)]() mutable {
              std::move(h)(e, std::move(r));
            });
          }
        };
        auto st = std::make_shared<State>();
        st->handler.emplace(std::move(handler));
        auto slot = asio::get_associated_cancellation_slot(*st->handler);
        if (slot.is_connected()) {
          slot.assign([w = std::weak_ptr<State>(st)](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            if (auto s = w.lock()) {
              s->stop.request_stop();
              s->finish(nullptr, std::nullopt);
            }
          });
        }
        asio::post(pool, [st, f = std::move(f)]() mutable VELQOR_CATCHES_FORCED_UNWIND {
          // Its call was cancelled while it waited for a thread: nobody wants its result.
          if (st->stop.stop_requested()) return;
          std::exception_ptr e;
          std::optional<R> r;
          try {
            r.emplace(detail::invoke_blocking(f, st->stop.get_token()));
          } catch (const abi::__forced_unwind&) {
            throw;  // a thread being ended unwinds to its end
          } catch (...) {
            e = std::current_exception();
          }
          st->finish(e, std::move(r));
        });
      },
      asio::use_awaitable, std::move(pool), std::move(f));
  if (!out) throw std::system_error(asio::error::operation_aborted);
  co_return std::move(*out);
}

}  // namespace velqor::async
