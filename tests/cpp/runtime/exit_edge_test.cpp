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
#include <string>
#include <thread>

#include "core/async/spawn_call.hpp"
#include "core/util/exit_edge.hpp"
#include "tests/cpp/support/eventually.hpp"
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

// The edge's refusal as a user meets it: the module's NetworkError (a Transport error, its
// connection closed), whose text names what brought the edge, here the program's own clean-up,
// and what to do about it.
const char* refusal_problem(const Error& e) {
  const auto* transport = e.get<Error::Transport>();
  if (transport == nullptr || transport->kind != TransportErrorKind::ConnectionClosed) {
    return "the refusal is not the edge's Transport error (connection closed)";
  }
  if (transport->message.find("OPENSSL_cleanup") == std::string::npos ||
      transport->message.find("close clients before cleaning it up") == std::string::npos) {
    return "the refusal does not name the program's clean-up and what to do before it";
  }
  return nullptr;
}

TEST(RuntimeAtTheExitEdge, ACallInFlightEndsThereAndNoneStartsPastIt) {
  EXPECT_EQ(in_child([] {
              if (!runtime::ensure(2)) return "no runtime";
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
              if (waited.load()) {
                waiter.join();
                return "the wait ended before the edge";
              }
              OPENSSL_cleanup();
              if (!velqor::testing::eventually([] { return waited.load(); })) {
                waiter.detach();
                return "the edge did not end the call's wait";
              }
              waiter.join();
              if (!velqor::testing::eventually([] { return called_back.load(); })) {
                return "the edge did not call the call's callback";
              }
              auto outcome = call.take();
              if (outcome || outcome.error().kind != AbnormalEnd::Kind::PastExitEdge) {
                return "the call ended otherwise than past the edge";
              }
              // Past the edge a call is refused before it runs.
              static std::atomic<bool> ran{false};
              auto late = spawn_call([]() -> asio::awaitable<int> {
                ran.store(true);
                co_return 2;
              }());
              if (!late.done()) return "a call started past the edge";
              auto refused = late.take();
              if (refused || refused.error().kind != AbnormalEnd::Kind::PastExitEdge) {
                return "a call past the edge was refused otherwise";
              }
              std::this_thread::sleep_for(20ms);
              if (ran.load()) return "the body of a call past the edge ran";
              if (const char* problem = refusal_problem(runtime::past_exit_edge())) return problem;
              // The runtime's threads park at their last step: its shutdown lets them go.
              if (!runtime::shutdown(100ms)) return "the shutdown failed";
              if (Clock::now() >= past_edge_deadline() + 3 * kPastEdgeWait) {
                return "the shutdown waited for parked threads";
              }
              return "";
            }),
            "");
}

// No runtime yet, and none can be made past the edge: the refusal is the edge's, not the
// system's refused thread.
TEST(RuntimeAtTheExitEdge, NoRuntimeIsMadePastIt) {
  EXPECT_EQ(in_child([] {
              OPENSSL_cleanup();
              auto made = runtime::ensure(1);
              if (made) return "a runtime was made";
              if (const char* problem = refusal_problem(made.error())) return problem;
              auto call = spawn_call([]() -> asio::awaitable<int> { co_return 1; }());
              auto outcome = call.take();
              if (outcome || outcome.error().kind != AbnormalEnd::Kind::PastExitEdge) {
                return "a call was not refused as past the edge";
              }
              return "";
            }),
            "");
}

}  // namespace
}  // namespace velqor::async
