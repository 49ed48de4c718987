// Awaits a coroutine that runs on another I/O worker's context: a step of a call that belongs
// where its socket's events are taken (a stream's body on its connection's worker, DESIGN.md
// "Threads") hops there once and stays. Includes asio: only for .cpp files.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/error.hpp>
#include <asio/execution/context.hpp>
#include <asio/io_context.hpp>
#include <asio/query.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include <exception>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <type_traits>
#include <utility>

#include "core/async/detail/spawned.hpp"
#include "core/async/race.hpp"
#include "core/async/span_executor.hpp"

namespace velqor::async {

namespace detail {

// What the body gave back, carried across as it was: its value, or the very exception it threw.
template <class T>
struct Carried {
  std::optional<RaceValue<T>> value;
  std::exception_ptr error;
};

template <class T>
asio::awaitable<Carried<T>> carry(asio::awaitable<T> body) {
  Carried<T> out;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      out.value.emplace();
    } else {
      out.value.emplace(co_await std::move(body));
    }
  } catch (...) {
    out.error = std::current_exception();
  }
  co_return out;
}

// The span the calling coroutine's steps run in, if any (the executor Spawned runs a body on).
inline obs::SpanRef span_of(const asio::any_io_executor& ex) {
  if (const auto* s = target_of<SpanExecutor<asio::strand<asio::any_io_executor>>>(ex)) {
    return s->span();
  }
  return {};
}

}  // namespace detail

// Runs `body` on a strand of its own over `ctx`, inside the caller's span, and returns what it
// returns or rethrows what it throws, as if awaited in place; a caller that runs on `ctx` already
// awaits it in place. A cancellation of the caller is handed on to the body, and the caller
// resumes only once the body has unwound (then with its own cancellation), so the body may refer
// to the caller's frame.
template <class T>
asio::awaitable<T> run_on(asio::io_context& ctx, asio::awaitable<T> body) {
  const auto ex = co_await asio::this_coro::executor;
  if (&asio::query(ex, asio::execution::context) == &static_cast<asio::execution_context&>(ctx)) {
    co_return co_await std::move(body);
  }
  auto st = detail::Spawned<detail::Carried<T>>::create(ctx.get_executor(), detail::span_of(ex));
  st->run(detail::carry(std::move(body)));
  std::exception_ptr cut;
  try {
    co_await st->ended();
  } catch (...) {
    cut = std::current_exception();
  }
  if (cut) {
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    st->cancel();
    co_await st->ended();
    std::rethrow_exception(cut);
  }
  auto out = st->take();
  if (!out) {
    // The body never ran to its end: its context stopped under it (a shutdown).
    throw_if_out_of_memory(out.error());
    if (out.error().kind == AbnormalEnd::Kind::Cancelled) {
      throw std::system_error(asio::error::operation_aborted);
    }
    throw std::runtime_error(describe(out.error()));
  }
  if (out->error) std::rethrow_exception(out->error);
  if constexpr (!std::is_void_v<T>) co_return std::move(*out->value);
}

}  // namespace velqor::async
