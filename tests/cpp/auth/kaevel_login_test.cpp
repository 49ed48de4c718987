/*
 * Runs the whole login, from URL check to parsed answer, against a fake HTTP server on the
 * loopback address. A test first tells the fake how to answer, then runs authenticate to its end
 * through login(), and last asks the fake what it received. Retries are judged by the number of
 * requests and by the warnings captured from the log. Metrics are compared with readings taken
 * before the call, so values left from earlier do not matter.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "core/auth/kaevel_login.hpp"
#include "core/observability/metrics.hpp"
#include "tests/cpp/support/async_runner.hpp"
#include "tests/cpp/support/auth_error.hpp"
#include "tests/cpp/support/fake_server.hpp"
#include "tests/cpp/support/log_capture.hpp"

namespace velqor::auth::kaevel {
namespace {

using namespace std::chrono_literals;
using testing::AsyncRunner;
using testing::expect_auth_error;
using testing::FakeServer;
using testing::LogCapture;

constexpr const char* kConsoleKey = "c7e24b91-0a5f-4d38-b6e2-91f07d3a5c84";
// The login also checks the form of the session id, so an answer meant to succeed needs a valid
// one.
constexpr const char* kId = "0f4d8a52-3c1b-4e7a-9b6d-2a5e8c7f1d30";
// Short limits keep the failing cases quick. The last value is retry_wait, 50 ms, which
// expect_two_retry_warnings expects in the log as 0.05 seconds; the two have to change together.
const LoginOptions kFast{1000ms, 3000ms, 50ms};

// Each test gets a fake and a runner of its own, so the count of requests starts at zero.
class KaevelLogin : public ::testing::Test {
 protected:
  std::string url(const std::string& path = "/api/login") const {
    return fmt::format("http://127.0.0.1:{}{}", fake.port(), path);
  }
  Result<AuthResponse> login(const std::string& u, const Credentials& c, bool staging = false,
                             LoginOptions o = kFast, const std::string& key = kConsoleKey) {
    // Blocks until the login has ended, with its retries and the waits between them.
    return rt.run(authenticate(u, key, c, staging, o));
  }
  Result<AuthResponse> login(const Credentials& c = Credentials::email_password("me@x.io", "pw")) {
    return login(url(), c);
  }
  // Counts the requests since the fake was started; setting a new reply does not reset it.
  int requests() { return std::stoi(fake.command("count")); }
  void reply(int status, const std::string& body) {
    // A failed ASSERT leaves only this helper; the test that called it goes on.
    ASSERT_EQ(fake.command(fmt::format("reply {} {}", status, body)), "ok");
  }

  // Declared before the runner, so it is destroyed after it and the server outlives whatever the
  // runner still holds.
  FakeServer fake{"testing.kaevel_fake"};
  AsyncRunner rt;
};

TEST_F(KaevelLogin, SuccessReturnsUserAndTiersAndRecordsMetrics) {
  // Doubled braces are fmt's way to write one brace; the single pair takes the id. The indices
  // tier is left out on purpose, to be found unset below.
  reply(200, fmt::format(R"({{"sessionId":"{}","user":{{"email":"me@x.io","stockSubscription":2,)"
                         R"("optionsSubscription":3,"interestRateSubscription":7}},)"
                         R"("sessionCreated":"2024-05-01"}})",
                         kId));
  const auto calls = metrics::counter_value("velqor.auth.requests");
  const auto latencies = metrics::histogram_values("velqor.auth.latency_ms").size();
  const auto r = login();
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->session_id, kId);
  ASSERT_TRUE(r->user.has_value());
  EXPECT_EQ(*r->user, (AuthUser{"me@x.io", 2, 3, std::nullopt, 7}));
  EXPECT_EQ(r->session_created, "2024-05-01");
  EXPECT_EQ(metrics::counter_value("velqor.auth.requests"), calls + 1);
  const auto values = metrics::histogram_values("velqor.auth.latency_ms");
  // An ASSERT, because back() on an empty list would be undefined.
  ASSERT_EQ(values.size(), latencies + 1);
  EXPECT_GT(values.back(), 0.0);
  EXPECT_EQ(requests(), 1);
}

TEST_F(KaevelLogin, StatusDecidesWithoutRetryOrRedirect) {
  const struct {
    int status;
    AuthErrorKind kind;
    std::string message;
  } cases[] = {
      {401, AuthErrorKind::InvalidCredentials, "invalid credentials (server returned 401/404)"},
      {404, AuthErrorKind::InvalidCredentials, "invalid credentials (server returned 401/404)"},
      {500, AuthErrorKind::ServerError, "authentication failed (server returned HTTP 500)"},
      {503, AuthErrorKind::ServerError, "authentication failed (server returned HTTP 503)"},
      {302, AuthErrorKind::ServerError, "authentication failed (server returned HTTP 302)"},
      {204, AuthErrorKind::ServerError, "authentication response was malformed"},
  };
  // Only a successful login adds a latency: the size must be the same after all the rows.
  const auto latencies = metrics::histogram_values("velqor.auth.latency_ms").size();
  // The fake's count runs on from row to row, so the expected number does too.
  int sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The body is a good answer in each row, so only the status can make the login fail. 204 is
    // not refused for its status: it carries no content, so it fails as malformed.
    reply(c.status, fmt::format(R"({{"sessionId":"{}"}})", kId));
    expect_auth_error(login(), c.kind, c.message);
    EXPECT_EQ(requests(), ++sent);  // one request: no retry, the 302 is not followed
  }
  EXPECT_EQ(metrics::histogram_values("velqor.auth.latency_ms").size(), latencies);
}

TEST_F(KaevelLogin, MalformedAnswersAreServerErrors) {
  const std::string malformed = "authentication response was malformed";
  // The message gives the reason but leaves out the id itself.
  const std::string bad_uuid = "Kaevel API returned invalid session UUID (redacted): ";
  const struct {
    std::string body;
    std::string message;
  } cases[] = {
      {fmt::format(R"({{"sessionId":"{}","sessionId":"{}"}})", kId, kId), malformed},
      {fmt::format(R"({{"sessionId":"{}","user":{{"stockSubscription":"2"}}}})", kId), malformed},
      {fmt::format(R"({{"sessionId":"{}","user":{{"stockSubscription":1.5}}}})", kId), malformed},
      {fmt::format(R"({{"sessionId":"{}","user":{{"stockSubscription":4294967296}}}})", kId),
       malformed},
      {fmt::format(R"({{"sessionId":"{}"}} trailing)", kId), malformed},
      {"", malformed},
      {"<html></html>", malformed},
      {R"({"sessionId":""})", bad_uuid + "uuid length must be 36"},
      {R"({"sessionId":"gf4d8a52-3c1b-4e7a-9b6d-2a5e8c7f1d30"})", bad_uuid + "uuid non-hex char"},
      {R"({"sessionId":"0f4d8a521-c1b-4e7a-9b6d-2a5e8c7f1d30"})", bad_uuid + "uuid hyphen offset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    reply(200, c.body);
    // The shape of the body is judged before the id: two equal and valid ids are malformed, while
    // a well-shaped body with an empty id gets the UUID message.
    expect_auth_error(login(), AuthErrorKind::ServerError, c.message);
  }
  // A body of exactly 1 MiB is read; one byte more is refused.
  ASSERT_EQ(fake.command(fmt::format("reply_big 200 {}", 1 << 20)), "ok");
  const auto at_limit = login();
  EXPECT_TRUE(at_limit.has_value()) << at_limit.error().display();
  // 1 << 20 is 1048576 bytes, which passed above; 1048577 is told as malformed, without a message
  // of its own.
  ASSERT_EQ(fake.command(fmt::format("reply_big 200 {}", (1 << 20) + 1)), "ok");
  expect_auth_error(login(), AuthErrorKind::ServerError, malformed);
}

struct Recorded {
  // A list of pairs, not a map, so that order and repeated headers can be seen.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string method, path, body;
};

// Turns the fake's JSON list of requests into structs, in the order given. A body that is not
// JSON, or a field that is not a string, throws and so fails the test.
std::vector<Recorded> recorded(FakeServer& fake) {
  std::vector<Recorded> out;
  for (const auto& r : nlohmann::json::parse(fake.command("requests"))) {
    // The values follow the order of the members: the headers start empty and are filled in the
    // loop below.
    Recorded rec{{}, r["method"], r["path"], r["body"]};
    for (const auto& h : r["headers"]) rec.headers.emplace_back(h[0], h[1]);
    out.push_back(std::move(rec));
  }
  return out;
}

TEST_F(KaevelLogin, SendsTheExactRequest) {
  reply(200, fmt::format(R"({{"sessionId":"{}"}})", kId));
  // The query must stay in the path, and the quote in the password must arrive escaped in the
  // body.
  ASSERT_TRUE(login(url("/v1/auth?x=1"), Credentials::email_password("me@x.io", "s3cr\"t"), true));
  ASSERT_TRUE(login(url(), Credentials::api_key_with_email("me@x.io", "key-123"), false));
  const auto reqs = recorded(fake);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v1/auth?x=1");
  EXPECT_EQ(reqs[0].body,
            R"({"email":"me@x.io","password":"s3cr\"t","authEnv":{"envType":"STAGE"}})");
  EXPECT_EQ(reqs[1].body, R"({"apiKey":"key-123"})");
  for (const auto& r : reqs) {
    // Gathers only the three headers the login sets itself; others, such as Host, may be there and
    // are not judged.
    std::vector<std::pair<std::string, std::string>> ours;
    for (const auto& [name, value] : r.headers) {
      EXPECT_NE(name, "User-Agent");
      EXPECT_NE(name, "Expect");
      if (name == "QV-CONSOLE-KEY" || name == "Accept" || name == "Content-Type") {
        ours.emplace_back(name, value);
      }
    }
    // Comparing the lists also fixes the order and shows that none of the three is sent twice.
    EXPECT_EQ(ours, (std::vector<std::pair<std::string, std::string>>{
                        {"QV-CONSOLE-KEY", kConsoleKey},
                        {"Accept", "application/json"},
                        {"Content-Type", "application/json"}}));
  }
}

// A port on 127.0.0.1 that refuses connections: bound, never listening.
class RefusingPort {
 public:
  RefusingPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    // Zeroed, so the port is 0 and the system picks a free one.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // getsockname runs only if bind succeeded, and overwrites the address with the port that was
    // picked. A failed socket call ends up here as well, since bind refuses its descriptor of -1.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("cannot bind a loopback port");
    }
    // The address holds the port in network byte order, while the URL needs the plain number.
    port_ = ntohs(a.sin_port);
  }
  // The socket stays open as long as the object lives, which keeps the port from being given to
  // another program during the test.
  ~RefusingPort() { close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// Three attempts give two warnings: the first and second failures are logged before their waits,
// and the third is returned as the error. Callers must use a retry_wait of 50 ms.
void expect_two_retry_warnings(const LogCapture& logs) {
  const auto warns = logs.with_message("Kaevel auth request failed (transient), retrying");
  ASSERT_EQ(warns.size(), 2u);
  for (std::size_t i = 0; i < warns.size(); ++i) {
    EXPECT_EQ(warns[i].target, "velqor::auth::kaevel");
    EXPECT_EQ(warns[i].level, obs::Level::Warn);
    // The order of the fields is checked too. Of "error" only the name is compared, as its text
    // depends on the failure.
    const std::vector<std::string> names = {"attempt", "max", "error", "delay_secs"};
    ASSERT_EQ(warns[i].fields.size(), names.size());
    for (std::size_t k = 0; k < names.size(); ++k) EXPECT_EQ(warns[i].fields[k].first, names[k]);
    // Attempts are counted from 1, while i starts at 0.
    EXPECT_EQ(warns[i].fields[0].second, std::to_string(i + 1));
    EXPECT_EQ(warns[i].fields[1].second, "3");
    EXPECT_EQ(warns[i].fields[3].second, "0.05");
  }
}

TEST_F(KaevelLogin, RefusedConnectionIsRetriedTwiceThenANetworkError) {
  RefusingPort refusing;
  LogCapture logs;
  const auto calls = metrics::counter_value("velqor.auth.requests");
  const auto start = std::chrono::steady_clock::now();
  const auto r = login(fmt::format("http://127.0.0.1:{}/login", refusing.port()),
                       Credentials::api_key("key-123"));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  // Gives a null pointer if the error is of another kind, so the check below must come before e is
  // used.
  const auto* e = r.error().get<Error::Auth>();
  ASSERT_NE(e, nullptr) << r.error().display();
  EXPECT_EQ(e->kind, AuthErrorKind::NetworkError);
  EXPECT_TRUE(e->message.starts_with("Kaevel API request failed: ")) << e->message;
  EXPECT_GE(elapsed, 2 * kFast.retry_wait);  // both waits happened
  expect_two_retry_warnings(logs);
  EXPECT_EQ(metrics::counter_value("velqor.auth.requests"), calls + 1);  // calls, not attempts
}

TEST_F(KaevelLogin, ServerThatNeverAnswersIsATimeoutAfterThreeAttempts) {
  ASSERT_EQ(fake.command("hang"), "ok");
  LogCapture logs;
  // The limit of 300 ms ends each attempt. Three of them and two waits of 50 ms come to about one
  // second.
  const auto r = login(url(), Credentials::api_key("key-123"), false, {1000ms, 300ms, 50ms});
  ASSERT_FALSE(r.has_value());
  const auto* e = r.error().get<Error::Auth>();
  ASSERT_NE(e, nullptr) << r.error().display();
  // Told apart from the refused connection, which ends as a NetworkError, though both are retried
  // alike.
  EXPECT_EQ(e->kind, AuthErrorKind::Timeout);
  EXPECT_TRUE(e->message.starts_with("Kaevel API request failed: ")) << e->message;
  EXPECT_EQ(requests(), 3);
  expect_two_retry_warnings(logs);
}

TEST_F(KaevelLogin, UrlAndHeaderChecksHappenBeforeAnythingIsSent) {
  LogCapture logs;
  // The address is from a range reserved for documentation. Plain http to a host that is not
  // loopback must end as a configuration error, not as a failed login.
  const auto remote = login("http://192.0.2.1/login", Credentials::api_key("k"));
  ASSERT_FALSE(remote.has_value());
  const auto* cfg = remote.error().get<Error::Config>();
  ASSERT_NE(cfg, nullptr) << remote.error().display();
  EXPECT_TRUE(remote.error().display().starts_with("configuration error (auth.kaevel_url: "));

  // A line break inside a header value would start a new header line, so the key is refused as a
  // whole. The message does not show it.
  expect_auth_error(login(url(), Credentials::api_key("k"), false, kFast, "bad\r\nkey"),
                    AuthErrorKind::ServerError,
                    "Kaevel API request failed: the console key is not a valid header value");
  EXPECT_TRUE(logs.with_message("Kaevel auth request failed (transient), retrying").empty());
  // Read before the login below, which does reach the fake. For the remote URL the count proves
  // nothing, as it points elsewhere; there the kind of error tells.
  EXPECT_EQ(requests(), 0);

  // Loopback names pass the rule: localhost reaches the fake.
  reply(200, fmt::format(R"({{"sessionId":"{}"}})", kId));
  const auto local =
      login(fmt::format("http://localhost:{}/x", fake.port()), Credentials::api_key("k"));
  EXPECT_TRUE(local.has_value()) << local.error().display();
}

TEST_F(KaevelLogin, CancellingTheCallerAbortsTheTransfer) {
  using namespace asio::experimental::awaitable_operators;
  ASSERT_EQ(fake.command("hang"), "ok");
  const auto start = std::chrono::steady_clock::now();
  // The URL is passed by value, so the coroutine keeps its own copy while it is suspended.
  const bool login_won = rt.run([](std::string u) -> asio::awaitable<bool> {
    // The operator || runs both and cancels the one that has not ended. Index 0 would mean that
    // the login came first, which it cannot against a hanging server within 100 ms.
    auto r = co_await (
        authenticate(u, kConsoleKey, Credentials::api_key("k"), false, {1000ms, 30000ms, 50ms}) ||
        testing::sleep_for(100ms));
    co_return r.index() == 0;
  }(url()));
  EXPECT_FALSE(login_won);
  // The cancelled login did not wait for the transfer; the transfer itself noticed the
  // cancellation long before its own 30 s limit.
  runtime::drain_blocking_pool();
  // Measured after the pool has drained, so it covers the transfer and not only the login call. 10
  // s leaves room for a slow machine and is still well under the 30 s limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace velqor::auth::kaevel
