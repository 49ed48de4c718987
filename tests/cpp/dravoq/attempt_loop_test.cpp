/*
 * Drives run_attempts with a fake session and scripted replies, and checks how many attempts are
 * made, which token each one carries and which result or error comes out. The script notes the
 * token generation at each attempt, so the length of that list is also the attempt count. Counters
 * are compared as differences under an endpoint label that belongs to the test.
 */
#include "core/dravoq/attempt_loop.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "core/async/block_on.hpp"
#include "core/observability/metrics.hpp"

namespace velqor::dravoq {
namespace {

using namespace std::chrono_literals;

struct Token {
  std::uint64_t generation = 0;
};

// A session whose refresh bumps the generation, or fails when told to.
struct FakeSession {
  Token current;
  int refreshes = 0;
  bool refresh_fails = false;
  asio::awaitable<Token> current_token() { co_return current; }
  asio::awaitable<Result<Token>> refresh(const Token&) {
    // Counted before the outcome is decided, so a refresh that fails is counted too.
    ++refreshes;
    if (refresh_fails)
      co_return std::unexpected(Error::auth(AuthErrorKind::InvalidCredentials, "bad"));
    ++current.generation;
    co_return current;
  }
};

Error grpc(std::uint32_t code) { return Error::Grpc{code, "m", std::nullopt, std::nullopt}; }

// Replies scripted per attempt; records the token generation each attempt carried.
struct Script {
  std::deque<Result<int>> replies;
  std::vector<std::uint64_t> generations;
  // The returned callable holds a pointer to this script, so the script has to outlive the run.
  // The tests keep it as a local and block until the run ends.
  auto attempt() {
    return [this](const Token& t) -> asio::awaitable<Result<int>> {
      generations.push_back(t.generation);
      Result<int> r = replies.front();
      // The last reply stays in the queue and answers every further attempt. A script with one
      // reply therefore fails or succeeds forever, while {14, 14, 42} gives two failures and then
      // 42.
      if (replies.size() > 1) replies.pop_front();
      co_return r;
    };
  }
};

// Starts from the production policy, so settings not changed here, such as the time envelope, keep
// their production values. Delays of 1 to 2 ms without jitter keep the loops short and repeatable.
RetryPolicy fast(std::uint32_t attempts = 20) {
  RetryPolicy p = config::Config::production().retry;
  p.initial_delay = 1ms;
  p.max_delay = 2ms;
  p.max_attempts = attempts;
  p.jitter = false;
  return p;
}

std::uint64_t counter(const char* name, const char* ep) {
  return metrics::counter_value(name, {{"endpoint", ep}});
}

TEST(AttemptLoop, TransientFailuresRetryThenSucceed) {
  FakeSession s;
  Script sc{{std::unexpected(grpc(14)), std::unexpected(grpc(14)), 42}, {}};
  const auto p = fast();
  const auto retries = counter("velqor.grpc.retries", "loop_a");
  const auto errors = counter("velqor.grpc.errors", "loop_a");
  auto r = runtime::block_on(run_attempts<int>(s, p, "loop_a", sc.attempt()));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 42);
  // Two failures and one success make three attempts. The success adds to neither counter, so both
  // rise by 2.
  EXPECT_EQ(sc.generations.size(), 3u);
  EXPECT_EQ(counter("velqor.grpc.retries", "loop_a") - retries, 2u);
  EXPECT_EQ(counter("velqor.grpc.errors", "loop_a") - errors, 2u);
}

TEST(AttemptLoop, BudgetEndsTransientFailuresWithTheLastError) {
  FakeSession s;
  Script sc{{std::unexpected(grpc(8))}, {}};
  // The single reply never runs out, so only the budget of 3 can end this sequence.
  const auto p = fast(3);
  auto r = runtime::block_on(run_attempts<int>(s, p, "loop_b", sc.attempt()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "gRPC status ResourceExhausted: m");
  EXPECT_EQ(sc.generations.size(), 3u);
}

TEST(AttemptLoop, UnauthenticatedRefreshesOnceAndRetriesAtOnceWithTheNewToken) {
  FakeSession s;
  Script sc{{std::unexpected(grpc(16)), 7}, {}};
  const auto p = fast(1);  // the refresh retry may go past the budget
  const auto retries = counter("velqor.grpc.retries", "loop_c");
  auto r = runtime::block_on(run_attempts<int>(s, p, "loop_c", sc.attempt()));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(s.refreshes, 1);
  // The first attempt carries generation 0, the refresh raises it to 1, and the second attempt
  // must carry the new token.
  EXPECT_EQ(sc.generations, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(counter("velqor.grpc.retries", "loop_c"), retries);  // not a backoff retry
}

TEST(AttemptLoop, SecondUnauthenticatedAndFailedRefreshEndTheCall) {
  {
    FakeSession s;
    Script sc{{std::unexpected(grpc(16))}, {}};
    auto r = runtime::block_on(run_attempts<int>(s, fast(), "loop_d", sc.attempt()));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "gRPC status Unauthenticated: m");
    EXPECT_EQ(s.refreshes, 1);
    // The refresh works but the reply stays Unauthenticated. One refresh allows one more attempt,
    // and the second refusal is returned although the budget of 20 is far from spent.
    EXPECT_EQ(sc.generations.size(), 2u);
  }
  {
    FakeSession s;
    s.refresh_fails = true;
    Script sc{{std::unexpected(grpc(16))}, {}};
    auto r = runtime::block_on(run_attempts<int>(s, fast(), "loop_e", sc.attempt()));
    ASSERT_FALSE(r.has_value());
    // The error of the refresh itself comes out, not the Unauthenticated status that led to it.
    EXPECT_EQ(r.error().display(), "Authentication error (InvalidCredentials): bad");
  }
}

TEST(AttemptLoop, FatalErrorsAndNoRestartEndAtOnce) {
  FakeSession s;
  // The reply 1 waits behind the failure, so a wrong retry would show up as a success.
  Script notfound{{std::unexpected(grpc(5)), 1}, {}};
  auto r = runtime::block_on(run_attempts<int>(s, fast(), "loop_f", notfound.attempt()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(notfound.generations.size(), 1u);

  // Unavailable would normally be retried, as in the first test. Here the last argument answers
  // false, and that alone must stop the loop after one attempt.
  Script transient{{std::unexpected(grpc(14)), 1}, {}};
  auto no_restart = runtime::block_on(
      run_attempts<int>(s, fast(), "loop_f", transient.attempt(), [] { return false; }));
  ASSERT_FALSE(no_restart.has_value());
  EXPECT_EQ(transient.generations.size(), 1u);
}

TEST(AttemptLoop, EnvelopeEndsTheSequence) {
  FakeSession s;
  Script sc{{std::unexpected(grpc(14))}, {}};
  // A budget of 1000 attempts leaves the 50 ms envelope as the only limit that can be reached.
  RetryPolicy p = fast(1000);
  p.initial_delay = 20ms;
  p.max_delay = 20ms;
  p.max_elapsed = 50ms;
  auto r = runtime::block_on(run_attempts<int>(s, p, "loop_g", sc.attempt()));
  ASSERT_FALSE(r.has_value());
  // Attempts at about 0, 20 and 40 ms, then one more after a last wait cut to the time left, make
  // 4. A slow machine fits fewer, so this is an upper bound and not an exact count.
  EXPECT_LE(sc.generations.size(), 4u);  // 20 ms steps inside a 50 ms envelope
}

}  // namespace
}  // namespace velqor::dravoq
