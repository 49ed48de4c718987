#include "core/async/deadline_wait.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/async/detail/posting_waiter.hpp"

namespace velqor::async {
namespace {

using Clock = std::chrono::steady_clock;

// The waits of one io_context in deadline order, and the one timer armed for the first.
struct Deadlines : std::enable_shared_from_this<Deadlines> {
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void complete(std::error_code ec) = 0;
    bool queued = false;  // guarded by mu
    std::multimap<Clock::time_point, std::shared_ptr<Waiter>>::iterator pos;  // while queued
  };

  explicit Deadlines(asio::io_context& ctx) : timer(ctx) {}

  template <class Handler>
  void park(Clock::time_point at, Handler&& handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    // Deferred either way: a cancel comes from the race's winner, an expiry from the timer's
    // handler, and both are about to return; the waiter runs on their worker next.
    auto waiter = std::make_shared<
        detail::PostingWaiter<Waiter, std::decay_t<Handler>, detail::Completion::Defer>>(
        std::move(handler));
    // Assigned before the waiter is queued: the cancellation is emitted on the waiter's own
    // strand, which is running this.
    if (slot.is_connected()) {
      detail::cancel_through(slot, weak_from_this(), std::weak_ptr<Waiter>(waiter));
    }
    std::lock_guard lock(mu);
    waiter->queued = true;
    waiter->pos = waiting.emplace(at, waiter);
    if (!armed_for || at < *armed_for) arm(at);
  }

  // Takes the waiter out and ends its wait as cut short; the timer stays armed (it finds nothing
  // due when it fires, and is armed again for the first wait left).
  void cancel(const std::shared_ptr<Waiter>& waiter) { detail::abort_parked(mu, waiting, waiter); }

  // The timer's end: every wait due by now ends, and the timer is armed for the next.
  void fire() {
    std::vector<std::shared_ptr<Waiter>> due;
    {
      std::lock_guard lock(mu);
      armed_for.reset();
      const auto now = Clock::now();
      while (!waiting.empty() && waiting.begin()->first <= now) {
        auto w = std::move(waiting.begin()->second);
        waiting.erase(waiting.begin());
        w->queued = false;
        due.push_back(std::move(w));
      }
      if (!waiting.empty()) arm(waiting.begin()->first);
    }
    for (auto& w : due) w->complete({});
  }

  // Under mu. A wait of the timer still pending ends as cut short and is ignored.
  void arm(Clock::time_point at) {
    armed_for = at;
    timer.expires_at(at);
    timer.async_wait([st = weak_from_this()](std::error_code ec) {
      if (ec) return;
      if (auto self = st.lock()) self->fire();
    });
  }

  std::mutex mu;
  std::multimap<Clock::time_point, std::shared_ptr<Waiter>> waiting;  // guarded by mu
  asio::steady_timer timer;                                           // guarded by mu
  std::optional<Clock::time_point> armed_for;                         // guarded by mu
};

// One Deadlines per io_context, made at its first wait and ended with the context.
class DeadlineService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit DeadlineService(asio::io_context& ctx)
      : asio::execution_context::service(ctx), state_(std::make_shared<Deadlines>(ctx)) {}

  Deadlines& state() const { return *state_; }

 private:
  // The context is ending: its handlers are destroyed unrun, the waits' as every other's.
  void shutdown() override {
    std::multimap<Clock::time_point, std::shared_ptr<Deadlines::Waiter>> dropped;
    {
      std::lock_guard lock(state_->mu);
      dropped.swap(state_->waiting);
      for (auto& [at, w] : dropped) w->queued = false;
      state_->armed_for.reset();
    }
  }

  std::shared_ptr<Deadlines> state_;
};

}  // namespace

asio::awaitable<std::error_code> wait_until(Clock::time_point at) {
  // Every executor of the runtime, and of the tests' runners, runs on an io_context (a worker's
  // own, in the runtime).
  auto& ctx = static_cast<asio::io_context&>(
      asio::query(co_await asio::this_coro::executor, asio::execution::context));
  Deadlines* deadlines = &asio::use_service<DeadlineService>(ctx).state();
  auto token = asio::experimental::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(std::error_code)>(
      [](auto handler, Deadlines* d, Clock::time_point when) { d->park(when, std::move(handler)); },
      token, deadlines, at);
  co_return ec;
}

}  // namespace velqor::async
