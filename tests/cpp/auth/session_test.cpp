/*
 * Drives a Session through refreshes and checks three things: what callers get back, how many
 * logins ran, and how the token, its generation and the counters moved. A ScriptedLogin stands in
 * for the network in the first three tests, with a delay long enough for callers to pile up or for
 * a refresh to be cancelled. The last test goes to a fake HTTP server and searches the captured
 * log text. Generations carry the logic: a refresh names the token it found stale, and a login
 * runs when that token is still the current one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "core/auth/kaevel_login.hpp"
#include "core/auth/session.hpp"
#include "core/observability/metrics.hpp"
#include "tests/cpp/support/async_runner.hpp"
#include "tests/cpp/support/fake_server.hpp"
#include "tests/cpp/support/log_capture.hpp"

namespace velqor::auth {
namespace {

using namespace std::chrono_literals;
using testing::AsyncRunner;
using testing::sleep_for;

// The session starts with the old identifier and the scripted login hands out the new one, so a
// returned token shows by its text whether a login took effect.
constexpr const char* kOld = "11111111-2222-4333-8444-555555555555";
constexpr const char* kNew = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr const char* kConsoleKey = "c7e24b91-0a5f-4d38-b6e2-91f07d3a5c84";

// A login that counts its calls, takes a while, and answers what the test scripted.
class ScriptedLogin {
 public:
  // The function keeps a bare pointer to this object, so the ScriptedLogin has to outlive each
  // session built on it. The tests declare it before the session for that reason.
  LoginFn fn() {
    return [this](LoginRequest r) { return run(this, std::move(r)); };
  }
  // Sets the result and the delay together, so a call that gives no delay puts it back to 30ms. A
  // login already asleep keeps its old delay but returns the new result, since run() reads the
  // delay before the sleep and the result after it.
  void answer(Result<AuthResponse> r, std::chrono::milliseconds delay = 30ms) {
    std::lock_guard lock(mu_);
    next_ = std::move(r);
    delay_ = delay;
  }
  int calls() const { return calls_.load(); }
  std::optional<LoginRequest> last_request() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  // The pointer and the request are parameters, not captures, so they live in the coroutine's
  // frame across the sleep and do not depend on the lambda that started it.
  static asio::awaitable<Result<AuthResponse>> run(ScriptedLogin* self, LoginRequest r) {
    // Counted before the sleep, so a login cancelled midway still shows in calls(). The
    // cancellation test also polls this to learn that the login has begun.
    ++self->calls_;
    std::chrono::milliseconds delay;
    {
      // The inner block gives the mutex back before the co_await. Held over the suspension, it
      // would block answer() and last_request() for the whole delay, and the coroutine could
      // resume on a thread that does not own it.
      std::lock_guard lock(self->mu_);
      self->last_.emplace(std::move(r));
      delay = self->delay_;
    }
    co_await sleep_for(delay);
    std::lock_guard lock(self->mu_);
    co_return self->next_;
  }

  std::atomic<int> calls_{0};
  std::mutex mu_;
  Result<AuthResponse> next_ = AuthResponse{kNew, std::nullopt, std::nullopt};
  std::chrono::milliseconds delay_ = 30ms;
  std::optional<LoginRequest> last_;
};

// The scripted login never dials the address. The address, key, staging flag and e-mail are
// checked later against the request the login received.
std::shared_ptr<Session> make_session(ScriptedLogin& login) {
  return Session::create({kOld, "http://127.0.0.1:1/login", kConsoleKey, true,
                          Credentials::email_password("me@x.io", "pw")},
                         login.fn());
}

// Starts all n refreshes before waiting for the first, so that they overlap; waiting inside the
// first loop would run them one after another. The results stand in the order of the spawns, not
// of completion. The futures are drained before the return, so s and stale need to live no longer
// than this call.
std::vector<Result<SessionToken>> refresh_together(AsyncRunner& rt, Session& s,
                                                   const SessionToken& stale, int n) {
  std::vector<std::future<Result<SessionToken>>> futures;
  for (int i = 0; i < n; ++i) futures.push_back(rt.spawn(s.refresh(stale)));
  std::vector<Result<SessionToken>> out;
  for (auto& f : futures) out.push_back(f.get());
  return out;
}

TEST(Session, FiftyCallersWithTheSameStaleTokenShareOneLogin) {
  AsyncRunner rt(4);
  ScriptedLogin login;
  auto s = make_session(login);
  // The counter is looked up by name and not through the session, so other tests may have raised
  // it already. The check below is therefore on the difference.
  const auto refreshes = metrics::counter_value("velqor.auth.refresh");
  const SessionToken stale = rt.run(s->current_token());
  EXPECT_EQ(stale.session_id, kOld);
  EXPECT_EQ(stale.generation, 0u);

  for (const auto& r : refresh_together(rt, *s, stale, 50)) {
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->session_id, kNew);
    EXPECT_EQ(r->generation, 1u);
  }
  EXPECT_EQ(login.calls(), 1);
  // One login adds one, however many callers it served: 50 refreshes, generation 0 to 1, counter
  // up by 1.
  EXPECT_EQ(metrics::counter_value("velqor.auth.refresh"), refreshes + 1);
  EXPECT_EQ(rt.run(s->refresh_attempts()), 1u);
  const auto now = rt.run(s->current_token());
  EXPECT_EQ(now.session_id, kNew);
  EXPECT_EQ(now.generation, 1u);
  // The re-login used the session's copies.
  const auto req = login.last_request();
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->auth_url, "http://127.0.0.1:1/login");
  EXPECT_EQ(req->console_key, kConsoleKey);
  EXPECT_TRUE(req->staging);
  EXPECT_EQ(req->credentials.email(), "me@x.io");

  // A caller still holding the old token gets the current one without a login.
  const auto late = rt.run(s->refresh(stale));
  // The stale token has generation 0 and the session is at 1, which tells the session that the
  // refresh was already done.
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->session_id, kNew);
  EXPECT_EQ(late->generation, 1u);
  EXPECT_EQ(login.calls(), 1);
}

TEST(Session, FailedLoginReachesEveryQueuedCallerAndALaterRefreshTriesAgain) {
  // An auth error is passed on to the waiting callers as it is. Another kind of error reaches just
  // the caller that ran the login, and the rest get a general auth error in its place.
  const struct {
    std::string name;
    Error failure;
    Error followers;  // what the callers queued behind the failed login receive
  } cases[] = {
      {"auth error", Error::auth(AuthErrorKind::NetworkError, "Kaevel API request failed: x"),
       Error::auth(AuthErrorKind::NetworkError, "Kaevel API request failed: x")},
      {"other error", Error::invalid_value("auth.kaevel_url", "bad"),
       Error::auth(AuthErrorKind::ServerError,
                   "session refresh already failed for this token generation")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AsyncRunner rt(4);
    ScriptedLogin login;
    login.answer(std::unexpected(c.failure));
    auto s = make_session(login);
    const SessionToken stale = rt.run(s->current_token());
    const auto results = refresh_together(rt, *s, stale, 50);
    EXPECT_EQ(login.calls(), 1);
    // Where both texts are the same, each of the 50 results counts twice, 50 + 50 = 100. Where
    // they differ, it is 1 + 49 = 50.
    int first = 0, followers = 0;
    for (const auto& r : results) {
      ASSERT_FALSE(r.has_value());
      if (r.error().display() == c.failure.display()) ++first;
      if (r.error().display() == c.followers.display()) ++followers;
    }
    // One caller ran the login and got its error; the 49 others got the shared outcome.
    EXPECT_EQ(first + followers, c.failure.display() == c.followers.display() ? 100 : 50);
    // A lower bound, because in the auth case the caller that ran the login matches the followers'
    // text too, which makes 50.
    EXPECT_GE(followers, 49);
    const auto now = rt.run(s->current_token());
    EXPECT_EQ(now.session_id, kOld);
    EXPECT_EQ(now.generation, 0u);
    // A login that ends in an error counts as an attempt, although the identifier and the
    // generation stay as they were.
    EXPECT_EQ(rt.run(s->refresh_attempts()), 1u);

    // A refresh that starts after the failure logs in again.
    login.answer(AuthResponse{kNew, std::nullopt, std::nullopt});
    // The same stale token is still the current one, since the failure did not raise the
    // generation. The failure answered the callers queued at that time and is not kept for later
    // ones.
    const auto again = rt.run(s->refresh(stale));
    ASSERT_TRUE(again.has_value()) << again.error().display();
    EXPECT_EQ(again->generation, 1u);
    EXPECT_EQ(login.calls(), 2);
    EXPECT_EQ(rt.run(s->refresh_attempts()), 2u);
  }
}

TEST(Session, RefreshCancelledMidLoginChangesNothing) {
  using namespace asio::experimental::awaitable_operators;
  AsyncRunner rt;
  ScriptedLogin login;
  auto s = make_session(login);
  const SessionToken stale = rt.run(s->current_token());
  const auto refreshes = metrics::counter_value("velqor.auth.refresh");

  // While the slow login runs, token reads are answered at once with the old identifier.
  login.answer(AuthResponse{kNew, std::nullopt, std::nullopt}, 10s);
  // What the coroutine needs comes in as parameters, which are kept in its frame; captures would
  // stay behind in the lambda object.
  const auto outcome = rt.run([](std::shared_ptr<Session> s, SessionToken stale,
                                 ScriptedLogin& login) -> asio::awaitable<std::size_t> {
    auto ex = co_await asio::this_coro::executor;
    auto reader = [](std::shared_ptr<Session> s, ScriptedLogin& login,
                     std::optional<SessionToken>& out) -> asio::awaitable<void> {
      while (login.calls() == 0) co_await sleep_for(1ms);
      // By now the login has been counted and is in its 10s sleep, so this read competes with a
      // refresh in progress. It writes into the outer coroutine's variable, which lives until the
      // timer below ends.
      out = co_await s->current_token();
    };
    std::optional<SessionToken> during;
    asio::co_spawn(ex, reader(s, login, during), asio::detached);
    // The operator cancels the side that loses and returns a variant whose index names the winner:
    // 0 for the refresh, 1 for the timer. With 100ms against 10s the timer wins.
    auto r = co_await (s->refresh(stale) || sleep_for(100ms));
    EXPECT_TRUE(during.has_value());  // answered while the login was still running
    EXPECT_EQ(during.value_or(SessionToken{}).session_id, kOld);
    co_return r.index();
  }(s, stale, login));
  EXPECT_EQ(outcome, 1u);  // the timer won: the refresh was cancelled mid-login
  EXPECT_EQ(login.calls(), 1);
  const auto now = rt.run(s->current_token());
  EXPECT_EQ(now.session_id, kOld);
  EXPECT_EQ(now.generation, 0u);
  // The login was started, as calls() shows, but never ended, and a cancelled login is not counted
  // as an attempt.
  EXPECT_EQ(rt.run(s->refresh_attempts()), 0u);
  EXPECT_EQ(metrics::counter_value("velqor.auth.refresh"), refreshes);

  // Both locks were given back: the next refresh logs in again and succeeds.
  login.answer(AuthResponse{kNew, std::nullopt, std::nullopt});
  // The new answer also set the delay back to 30ms, so this refresh does not wait out the 10s.
  const auto next = rt.run(s->refresh(stale));
  ASSERT_TRUE(next.has_value()) << next.error().display();
  EXPECT_EQ(next->generation, 1u);
  EXPECT_EQ(login.calls(), 2);
}

// Through a real login and a refresh against the fake, with every event captured: no secret
// reaches a log event, and the e-mail only in its masked form.
TEST(Session, LogsCarryNoSecrets) {
  testing::FakeServer fake("testing.kaevel_fake");
  AsyncRunner rt;
  // Set up before the first login so that its events are captured too.
  testing::LogCapture logs;
  const std::string url = fmt::format("http://127.0.0.1:{}/login", fake.port());
  const LoginOptions fast{1000ms, 3000ms, 20ms};
  const std::string email = "someone.secret@example.org";
  const std::string password = "pw-Hidden-90210";
  const std::string api_key = "key-Hidden-31337";
  const std::string served = "0f4d8a52-3c1b-4e7a-9b6d-2a5e8c7f1d30";  // the fake's identifier

  const auto first = rt.run(kaevel::authenticate(
      url, kConsoleKey, Credentials::email_password(email, password), true, fast));
  ASSERT_TRUE(first.has_value()) << first.error().display();
  // The direct login above used e-mail and password; this session uses an API key, so both kinds
  // of secret pass through the logging code.
  auto s = Session::create(
      {kOld, url, kConsoleKey, false, Credentials::api_key_with_email(email, api_key)},
      kaevel_login(fast));
  const auto refreshed = rt.run(s->refresh(rt.run(s->current_token())));
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error().display();
  EXPECT_EQ(refreshed->session_id, served);
  // A rejected login and a refused one log too.
  ASSERT_EQ(fake.command("reply 401 {}"), "ok");
  // The token passed is the current one, so the refresh does log in and meets the 401 set above.
  EXPECT_FALSE(rt.run(s->refresh(*refreshed)).has_value());

  const std::string text = logs.all_text();
  // These finds prove that the capture holds the events of the login and the refresh. Without them
  // the search for secrets would also pass on an empty log.
  EXPECT_NE(text.find("authenticating against Kaevel API"), std::string::npos);
  EXPECT_NE(text.find("session refreshed after Unauthenticated"), std::string::npos);
  EXPECT_NE(text.find("version=1"), std::string::npos);
  EXPECT_NE(text.find("email_prefix=som...@example.org"), std::string::npos);
  for (const std::string& secret :
       {password, api_key, std::string(kConsoleKey), served, std::string(kOld), email}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " appears in:\n" << text;
  }
}

}  // namespace
}  // namespace velqor::auth
