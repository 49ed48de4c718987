// The runtime at the exit's edge, where its threads may be parked for good: every call in flight
// ends there, no call starts past it, and what refuses says why. Each case in a forked child,
// whose TLS library the case cleans up, as a program may.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "core/async/spawn_call.hpp"
#include "core/util/exit_edge.hpp"
#include "tests/cpp/support/in_child.hpp"

namespace velqor::async {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using velqor::testing::in_child;

using Gate = asio::experimental::concurrent_channel<void(asio::error_code, int)>;

// A call that waits for a gate nobody opens: only the edge ends it.
asio::awaitable<int> never_ends(std::shared_ptr<Gate> gate) {
  co_await gate->async_receive(asio::use_awaitable);
  co_return 1;
}

constexpr std::string_view kProgramsCleanUp =
    "transport error (connection_closed): the program has cleaned up the TLS library "
    "(OPENSSL_cleanup), so nothing more can be sent or received in this process; stop "
    "streaming and close clients before cleaning it up";

TEST(RuntimeAtTheExitEdge, ACallInFlightEndsThereAndNoneStartsPastIt) {
  EXPECT_EQ(in_child([] {
              if (!runtime::ensure(2)) return 10;
              auto gate = std::make_shared<Gate>(runtime::io_context().get_executor(), 1);
              auto call = spawn_call(never_ends(gate));
              static std::atomic<bool> called_back{false};
              call.on_complete([] { called_back.store(true); });
              // A blocking wait for it, begun before the edge.
              static std::atomic<bool> waited{false};
              std::thread waiter([&] {
                while (!call.wait_for(20ms)) {
                }
                waited.store(true);
              });
              std::this_thread::sleep_for(50ms);
              if (waited.load()) return 11;
              OPENSSL_cleanup();
              const auto edge = Clock::now();
              while (!(waited.load() && called_back.load()) && Clock::now() - edge < 2s) {
                std::this_thread::sleep_for(1ms);
              }
              if (!waited.load() || !called_back.load()) return 12;
              waiter.join();
              auto outcome = call.take();
              if (outcome || outcome.error().kind != AbnormalEnd::Kind::PastExitEdge) return 13;
              // Past the edge a call is refused before it runs.
              static std::atomic<bool> ran{false};
              auto late = spawn_call([]() -> asio::awaitable<int> {
                ran.store(true);
                co_return 2;
              }());
              if (!late.done()) return 14;
              auto refused = late.take();
              if (refused || refused.error().kind != AbnormalEnd::Kind::PastExitEdge) return 15;
              std::this_thread::sleep_for(20ms);
              if (ran.load()) return 16;
              if (runtime::past_exit_edge().display() != kProgramsCleanUp) return 17;
              // The runtime's threads park at their last step: its shutdown lets them go.
              const auto before_shutdown = Clock::now();
              if (!runtime::shutdown(100ms)) return 18;
              if (Clock::now() - before_shutdown >= kPastEdgeWait + 1s) return 19;
              return 0;
            }),
            0)
      << "11: the wait ended before the edge; 12: the edge did not end the call's wait or call "
         "its callback; 13: it ended otherwise; 14, 15: a call started past the edge; 16: its "
         "body ran; 17: the refusal's text; 18, 19: the shutdown waited for parked threads";
}

// No runtime yet, and none can be made past the edge: the refusal is the edge's, not the
// system's refused thread.
TEST(RuntimeAtTheExitEdge, NoRuntimeIsMadePastIt) {
  EXPECT_EQ(in_child([] {
              OPENSSL_cleanup();
              auto made = runtime::ensure(1);
              if (made) return 10;
              if (made.error().display() != kProgramsCleanUp) return 11;
              auto call = spawn_call([]() -> asio::awaitable<int> { co_return 1; }());
              auto outcome = call.take();
              if (outcome || outcome.error().kind != AbnormalEnd::Kind::PastExitEdge) return 12;
              return 0;
            }),
            0)
      << "10: a runtime was made; 11: the refusal's text; 12: a call was not refused as past the "
         "edge";
}

}  // namespace
}  // namespace velqor::async
