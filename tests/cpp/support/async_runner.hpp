// Runs coroutines for a test on a private io_context driven by its own threads, and waits for
// their results from the test thread. Includes asio.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "core/async/executor.hpp"

namespace velqor::testing {

class AsyncRunner {
 public:
  explicit AsyncRunner(int threads = 1) : guard_(asio::make_work_guard(ctx_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  ~AsyncRunner() {
    // A blocking-pool job may still be dropping its copy of one of our strands after it handed
    // its result over; destroying the context under it would be a use after free.
    runtime::drain_blocking_pool();
    guard_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }

  asio::io_context& context() { return ctx_; }

  // Starts `aw` on a strand of its own and returns a future of its result.
  template <class T>
  std::future<T> spawn(asio::awaitable<T> aw) {
    return asio::co_spawn(asio::make_strand(ctx_), std::move(aw), asio::use_future);
  }
  // Runs `aw` to completion; fails the test by exception after `limit`.
  template <class T>
  T run(asio::awaitable<T> aw, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto f = spawn(std::move(aw));
    if (f.wait_for(limit) != std::future_status::ready) {
      throw std::runtime_error("coroutine did not finish in time");
    }
    return f.get();
  }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// Suspends the calling coroutine for `d`.
inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Suspends the calling coroutine until `done()` holds, looking again every millisecond: the way
// a test waits for other coroutines to reach a state, never a bare sleep. Throws when it still
// does not hold after `limit`.
inline asio::awaitable<void> wait_until(std::function<bool()> done,
                                        std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) {
      throw std::runtime_error("the awaited state was not reached in time");
    }
    co_await sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace velqor::testing
