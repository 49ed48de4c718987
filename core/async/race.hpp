// A race of two awaitables that ends with whichever branch finishes first, by a value or by an
// exception: a branch that throws (std::bad_alloc while decoding, say) ends the race at once
// instead of leaving it to the other branch, which is what asio's `||` would do (it waits for
// the first branch to *succeed*). The loser is cancelled and awaited to the end of its
// unwinding before the race returns or rethrows. Includes asio: only for .cpp files.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace velqor::async {

// What a branch of type awaitable<T> contributes to the race's variant.
template <class T>
using RaceValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

// co_spawn hands a default-constructed value along with an exception; the optional spares the
// branch types that requirement.
template <class T>
asio::awaitable<std::optional<RaceValue<T>>> race_branch(asio::awaitable<T> branch) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(branch);
    co_return std::monostate{};
  } else {
    co_return std::optional<T>(co_await std::move(branch));
  }
}

}  // namespace detail

// Index 0 when `a` finished first, 1 when `b` did; the first finisher's exception is rethrown.
// Both branches run on the caller's executor (its strand).
template <class A, class B>
asio::awaitable<std::variant<RaceValue<A>, RaceValue<B>>> first_to_finish(asio::awaitable<A> a,
                                                                          asio::awaitable<B> b) {
  using Out = std::variant<RaceValue<A>, RaceValue<B>>;
  auto ex = co_await asio::this_coro::executor;
  auto [order, ea, ra, eb, rb] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, detail::race_branch(std::move(a)), asio::experimental::deferred),
          asio::co_spawn(ex, detail::race_branch(std::move(b)), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (ea) std::rethrow_exception(ea);
    co_return Out(std::in_place_index<0>, std::move(*ra));
  }
  if (eb) std::rethrow_exception(eb);
  co_return Out(std::in_place_index<1>, std::move(*rb));
}

}  // namespace velqor::async
