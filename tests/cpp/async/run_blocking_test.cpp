#include "core/async/run_blocking.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <latch>

#include "tests/cpp/support/async_runner.hpp"

namespace velqor::async {
namespace {

using namespace std::chrono_literals;

// A call cancelled while its job still waits for a pool thread: the call ends at once, and the
// job never runs (a name lookup given up that way must not run later in full, holding a thread).
TEST(RunBlocking, AJobWhoseCallWasCancelledBeforeItStartedNeverStarts) {
  asio::thread_pool pool(1);
  std::latch release(1);
  asio::post(pool, [&release] { release.wait(); });  // the pool's only thread is taken
  testing::AsyncRunner runner;
  std::atomic<int> ran{0};
  asio::cancellation_signal cancel;
  auto call = asio::co_spawn(runner.context(), run_blocking(pool.get_executor(), [&ran] {
                               ++ran;
                               return 1;
                             }),
                             asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  asio::post(runner.context(), [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
  EXPECT_THROW(call.get(), std::system_error);
  release.count_down();
  pool.join();
  EXPECT_EQ(ran.load(), 0);
}

}  // namespace
}  // namespace velqor::async
