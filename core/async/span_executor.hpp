// An executor that runs every function it is given inside a step span: a coroutine started on it
// is resumed only through its executor, so each of its steps (from one resumption to its next
// suspension, on whichever thread) runs inside the span, and so does everything it awaits and
// whatever those emit; the span is left when the step returns or a fault unwinds out of it.
// Includes asio: only for .cpp files.
#pragma once

#include <asio/execution.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>

#include <type_traits>
#include <utility>

#include "core/observability/span.hpp"

namespace velqor::async {

template <class Inner>
class SpanExecutor {
 public:
  SpanExecutor(Inner inner, obs::SpanRef span) noexcept
      : inner_(std::move(inner)), span_(std::move(span)) {}

  template <class F>
  void execute(F&& f) const {
    inner_.execute(Step<std::decay_t<F>>{span_, std::forward<F>(f)});
  }

  template <class Property>
    requires asio::can_query<const Inner&, Property>::value
  decltype(auto) query(const Property& p) const {
    return asio::query(inner_, p);
  }
  template <class Property>
    requires asio::can_require<const Inner&, Property>::value
  auto require(const Property& p) const {
    using Next = std::decay_t<decltype(asio::require(inner_, p))>;
    return SpanExecutor<Next>(asio::require(inner_, p), span_);
  }
  template <class Property>
    requires asio::can_prefer<const Inner&, Property>::value
  auto prefer(const Property& p) const {
    using Next = std::decay_t<decltype(asio::prefer(inner_, p))>;
    return SpanExecutor<Next>(asio::prefer(inner_, p), span_);
  }

  friend bool operator==(const SpanExecutor& a, const SpanExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.span_ == b.span_;
  }
  friend bool operator!=(const SpanExecutor& a, const SpanExecutor& b) noexcept {
    return !(a == b);
  }

  const Inner& inner() const noexcept { return inner_; }
  const obs::SpanRef& span() const noexcept { return span_; }

 private:
  template <class F>
  struct Step {
    obs::SpanRef span;
    F f;
    void operator()() {
      const auto entered = span.enter();
      std::move(f)();
    }
  };

  Inner inner_;
  obs::SpanRef span_;
};

}  // namespace velqor::async
