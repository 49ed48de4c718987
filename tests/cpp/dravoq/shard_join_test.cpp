/*
 * Spawns bands as tasks with chosen finishing times and outcomes, joins them with join_shard_bands
 * and checks the combined result. Handles are passed in plan order, and the shared live count is
 * read as soon as the join returns, so a band left running shows up as nonzero. An outcome holds a
 * flag for rows already seen beside its band or error, and that flag decides how a NotFound is
 * treated.
 */
#include "core/dravoq/shard_join.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "core/async/block_on.hpp"
#include "tests/cpp/support/log_capture.hpp"

namespace velqor::dravoq {
namespace {

using namespace std::chrono_literals;

struct Band {
  int id = 0;
  std::size_t rows = 0;
  std::size_t row_count() const { return rows; }
};
using Outcome = ShardBandOutcome<Band>;
using Handle = async::TaskHandle<Outcome>;

Error not_found() { return Error::Grpc{5, "no data", std::nullopt, std::nullopt}; }

// A band that finishes after `after` with `outcome`; `live` counts bands still running, so the
// tests see cancellation reach them.
asio::awaitable<Outcome> band(std::chrono::milliseconds after, Outcome outcome,
                              std::shared_ptr<std::atomic<int>> live) {
  // Drops the count on a normal return and on cancellation alike. It owns a share of the counter,
  // so the counter exists for as long as a band may still touch it.
  struct Guard {
    std::shared_ptr<std::atomic<int>> n;
    ~Guard() { --*n; }
  } guard{live};
  // Counted when the body first runs, not when it is spawned. Nothing suspends between the guard
  // and this line, so every increment gets its decrement.
  ++*live;
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(after);
  co_await t.async_wait(asio::use_awaitable);
  co_return outcome;
}

struct Spec {
  int after_ms;
  Outcome outcome;
};

Result<std::vector<Band>> run(const std::vector<Spec>& specs,
                              std::shared_ptr<std::atomic<int>> live) {
  std::vector<Handle> handles;
  for (const auto& s : specs) {
    // The bands are spawned together and run side by side, so after_ms sets the finishing order
    // while the position in the vector sets the plan order.
    handles.push_back(Handle::spawn(runtime::io_context().get_executor(),
                                    band(std::chrono::milliseconds(s.after_ms), s.outcome, live)));
  }
  return runtime::block_on(join_shard_bands<Band>(std::move(handles)));
}

// The flag follows the row count, so rows(1, 0) is a band that succeeded without seeing a row.
Outcome rows(int id, std::size_t n) { return Outcome{n > 0, Band{id, n}}; }
// Passing seen as true makes a band that had rows and failed afterwards.
Outcome failed(Error e, bool seen = false) { return Outcome{seen, std::unexpected(std::move(e))}; }

std::vector<int> ids(const std::vector<Band>& bands) {
  std::vector<int> out;
  for (auto& b : bands) out.push_back(b.id);
  return out;
}

TEST(ShardJoin, KeepsPlanOrderWhateverTheFinishingOrder) {
  auto live = std::make_shared<std::atomic<int>>(0);
  // Band 3 finishes first, after 1 ms, and must still come last in the result.
  auto r = run({{30, rows(1, 2)}, {40, rows(2, 1)}, {1, rows(3, 5)}}, live);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(ids(*r), (std::vector<int>{1, 2, 3}));
}

TEST(ShardJoin, NotFoundFolding) {
  auto live = std::make_shared<std::atomic<int>>(0);
  {
    testing::LogCapture logs;
    auto r = run({{1, failed(not_found())}, {1, rows(2, 1)}, {1, rows(3, 1)}}, live);
    ASSERT_TRUE(r.has_value());
    // The folded band leaves no entry behind, so only the ids of the two bands with rows remain.
    EXPECT_EQ(ids(*r), (std::vector<int>{2, 3}));
    EXPECT_EQ(logs.with_message("empty shard band (NotFound) folded to zero rows").size(), 1u);
  }
  {
    auto r = run({{1, failed(Error::Grpc{5, "first", std::nullopt, std::nullopt})},
                  {1, failed(Error::Grpc{5, "second", std::nullopt, std::nullopt})}},
                 live);
    ASSERT_FALSE(r.has_value());
    // When every band reports NotFound there is nothing to return, and the error of the first band
    // in the list stands for all.
    EXPECT_EQ(r.error().display(), "gRPC status NotFound: first");
  }
  {  // zero rows collected and a NotFound: the NotFound stands
    auto r = run({{1, rows(1, 0)}, {1, failed(not_found())}}, live);
    ASSERT_FALSE(r.has_value());
  }
  {  // only empty bands and no NotFound: a list of empty entries
    auto r = run({{1, rows(1, 0)}, {1, rows(2, 0)}}, live);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->size(), 2u);
  }
  // No bands at all is a success with an empty list, not an error.
  auto empty = run({}, live);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(ShardJoin, FailureCancelsTheBandsNotYetTaken) {
  auto live = std::make_shared<std::atomic<int>>(0);
  testing::LogCapture logs;
  // Band 2 reports NotFound with its flag set, so folding it to empty would silently lose rows
  // that had been seen. The whole call fails instead, and the finished band 1 is dropped with it.
  auto r =
      run({{1, rows(1, 1)}, {5, failed(not_found(), true)}, {5000, rows(3, 1)}, {5000, rows(4, 1)}},
          live);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "gRPC status NotFound: no data");
  EXPECT_EQ(logs.with_message("shard band produced rows then reported NotFound; failing the band "
                              "instead of folding it to empty")
                .size(),
            1u);
  EXPECT_EQ(live->load(), 0);  // bands 3 and 4 were cancelled and had unwound before the join
                               // returned, not left running for 5 s

  auto other = run({{20, rows(1, 1)},
                    {1, rows(2, 1)},
                    {1, failed(Error::Grpc{8, "busy", std::nullopt, std::nullopt})},
                    {5000, rows(4, 1)}},
                   live);
  // ResourceExhausted is not folded even though its band saw no rows. Band 4 still has nearly all
  // of its 5 s to run, so a live count of zero means it was cancelled.
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().display(), "gRPC status ResourceExhausted: busy");
  EXPECT_EQ(live->load(), 0);
}

// The join itself is cancelled (the call's deadline): it cancels every band and rethrows only
// once they have all unwound.
TEST(ShardJoin, CancelledJoinWaitsForTheBandsToUnwind) {
  auto live = std::make_shared<std::atomic<int>>(0);
  // The counter is a parameter and not a capture, because a coroutine copies its parameters into
  // its frame while captures stay in the lambda object.
  auto outcome =
      runtime::block_on([](std::shared_ptr<std::atomic<int>> live) -> asio::awaitable<std::string> {
        using namespace asio::experimental::awaitable_operators;
        auto ex = co_await asio::this_coro::executor;
        std::vector<Handle> handles;
        for (int id = 1; id <= 3; ++id) {
          handles.push_back(Handle::spawn(ex, band(5000ms, rows(id, 1), live)));
        }
        // Fires long before the 5 s bands end, so the timer has to win.
        asio::steady_timer deadline(ex, 50ms);
        auto join = join_shard_bands<Band>(std::move(handles));
        // The operator cancels the losing side and waits for it to finish before it returns. Index
        // 1 is the timer, the second operand.
        auto winner = co_await (std::move(join) || deadline.async_wait(asio::use_awaitable));
        co_return winner.index() == 1 ? "deadline" : "join";
      }(live));
  EXPECT_EQ(outcome, "deadline");
  // Zero here shows that the cancelled join did not finish until its three bands had unwound.
  EXPECT_EQ(live->load(), 0);
}

TEST(ShardJoin, AbnormalEndText) {
  // The text appears twice in the display, once inside the parentheses and once after them, and
  // both copies are fixed here. A panic adds its message in quotes; a cancelled task has none, and
  // the text ends without one.
  EXPECT_EQ(abnormal_band_error({7, async::AbnormalEnd::Kind::Panicked, "boom"}).display(),
            "configuration error (internal: shard task terminated abnormally: task 7 panicked with "
            "message \"boom\"): shard task terminated abnormally: task 7 panicked with message "
            "\"boom\"");
  EXPECT_EQ(abnormal_band_error({3, async::AbnormalEnd::Kind::Cancelled, std::nullopt}).display(),
            "configuration error (internal: shard task terminated abnormally: task 3 was "
            "cancelled): shard task terminated abnormally: task 3 was cancelled");
}

}  // namespace
}  // namespace velqor::dravoq
