// The binding's entry points, used as the binding uses them: from a translation unit that never
// sees asio, waiting in short periods. A forked child runs calls on a runtime of its own.
#include "core/client/dravoq_calls.hpp"

#ifdef ASIO_VERSION
#error "the binding's facade must not pull asio into the translation units that include it"
#endif

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/async/runtime.hpp"
#include "tests/cpp/support/fake_config.hpp"
#include "tests/cpp/support/fake_server.hpp"

namespace velqor::client {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Waits the way the binding does, waking every 20 ms (where it looks for signals); cancels and
// gives up after `limit`.
template <class T>
std::optional<T> await_call(async::CallHandle<T>& h, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!h.wait_for(20ms)) {
    if (std::chrono::steady_clock::now() > end) {
      h.cancel();
      return std::nullopt;
    }
  }
  auto out = h.take();
  if (!out) return std::nullopt;
  return std::move(*out);
}

endpoints::RequestBuilder symbols_request() {
  auto b = endpoints::RequestBuilder::for_endpoint("stock_list_symbols");
  return *b;
}

const std::vector<std::string> kSymbols = {"AAPL", "MSFT"};

class Fakes {
 public:
  Fakes() {
    dravoq_.command(json{
        {"cmd", "script"},
        {"method", "GetStockListSymbols"},
        {"calls", json::array({json::array(
                      {{{"table", {{"headers", {"symbol"}}, {"rows", {{"AAPL"}, {"MSFT"}}}}}}})})}}
                        .dump());
  }
  config::Config config() const {
    return testing::fake_client_config(kaevel_.port(), dravoq_.port(), 2);
  }

 private:
  testing::FakeServer kaevel_{"testing.kaevel_fake"};
  testing::FakeServer dravoq_{"testing.dravoq_fake"};
};

auth::Credentials credentials() {
  return auth::Credentials::email_password("user@example.com", "pw");
}

std::optional<ClientPtr> connect(const config::Config& cfg) {
  auto h = connect_call(credentials(), cfg);
  auto c = await_call(h, 30s);
  if (!c || !c->has_value()) return std::nullopt;
  return ClientPtr(std::move(**c));
}

// What the child reports through its exit status.
enum ChildStatus : int {
  kOk = 0,
  kStaleHung = 10,
  kStaleAccepted = 11,
  kConnectFailed = 20,
  kCallHung = 30,
  kCallFailed = 31,
  kWrongRows = 32,
};

int run_child(const ClientPtr& inherited, const config::Config& cfg) {
  // The parent's client: its connections belong to the parent's runtime, refused at once.
  auto stale = list_call(inherited, symbols_request());
  auto refused = await_call(stale, 10s);
  if (!refused) return kStaleHung;
  if (refused->has_value()) return kStaleAccepted;
  // A client of the child's own works.
  auto client = connect(cfg);
  if (!client) return kConnectFailed;
  auto call = list_call(*client, symbols_request());
  auto rows = await_call(call, 30s);
  if (!rows) return kCallHung;
  if (!rows->has_value()) return kCallFailed;
  return **rows == kSymbols ? kOk : kWrongRows;
}

TEST(Facade, AForkedChildRunsCallsOnARuntimeOfItsOwn) {
  Fakes fakes;
  const config::Config cfg = fakes.config();
  auto client = connect(cfg);
  ASSERT_TRUE(client.has_value());
  // The runtime is running, with threads busy or idle, when the process forks.
  auto before = list_call(*client, symbols_request());
  auto first = await_call(before, 30s);
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ(**first, kSymbols);

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(run_child(*client, cfg));  // no gtest, no destructors in the child

  int status = 0;
  bool exited = false;
  for (int i = 0; i < 1200 && !exited; ++i) {
    exited = waitpid(pid, &status, WNOHANG) == pid;
    if (!exited) std::this_thread::sleep_for(50ms);
  }
  if (!exited) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the forked child hung";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kOk);

  // The parent's runtime and client are untouched by the child.
  auto after = list_call(*client, symbols_request());
  auto again = await_call(after, 30s);
  ASSERT_TRUE(again && again->has_value());
  EXPECT_EQ(**again, kSymbols);
}

}  // namespace
}  // namespace velqor::client
