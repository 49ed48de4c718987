#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <map>
#include <mutex>
#include <set>

#include <pthread.h>

#include <asio/post.hpp>

#include "core/async/executor.hpp"
#include "core/async/foreign_caller.hpp"
#include "core/async/runtime.hpp"
#include "tests/cpp/support/eventually.hpp"
#include "tests/cpp/support/late_fork_handlers.hpp"
#include "tests/cpp/support/threads.hpp"

namespace velqor::runtime {
namespace {

TEST(Runtime, WorkerCountRule) {
  const unsigned hw = std::thread::hardware_concurrency();
  const struct {
    std::optional<std::size_t> setting;
    std::size_t workers;
  } cases[] = {{0, 1}, {1, 1}, {7, 7}, {std::nullopt, hw == 0 ? 1 : hw}};
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_worker_count(c.setting), c.workers)
        << (c.setting ? std::to_string(*c.setting) : "absent");
  }
}

// Threads of this process whose names start with `prefix` (the runtime's I/O workers by default).
std::size_t running_workers(std::string_view prefix = "velqor-rt-") {
  return testing::threads_named(prefix);
}

// The runtime is process-wide and sized by the ensure() that creates it: a runtime that an
// earlier test of this process left running is shut down first, so that the next use creates a
// new one, as the first use does in a process of its own (ctest runs every test so).
TEST(Runtime, ZeroWorkersBuildsOneAndALaterEnsureNeverResizes) {
  ASSERT_TRUE(shutdown().has_value());
  ASSERT_EQ(worker_count(), 0u);
  ASSERT_TRUE(ensure(0).has_value());
  EXPECT_EQ(worker_count(), 1u);
  // Each thread names itself as it starts.
  EXPECT_TRUE(testing::eventually([] { return running_workers() == 1u; })) << running_workers();

  ASSERT_TRUE(ensure(5).has_value());
  ASSERT_TRUE(ensure().has_value());
  EXPECT_EQ(worker_count(), 1u);
  EXPECT_EQ(running_workers(), 1u);
}

// Each worker runs an io_context of its own on its one thread: whatever is posted to one context
// runs on one thread, named after its worker, which counts as an I/O worker; consecutive
// placements go to every worker in turn. The test's own thread is no I/O worker.
TEST(Runtime, EachWorkerRunsItsOwnContextOnItsOneThread) {
  ASSERT_TRUE(shutdown().has_value());
  constexpr std::size_t kWorkers = 3;
  ASSERT_TRUE(ensure(kWorkers).has_value());
  EXPECT_FALSE(on_io_worker());
  std::vector<asio::io_context*> placed;
  for (std::size_t i = 0; i < 2 * kWorkers; ++i) placed.push_back(&io_context());
  std::mutex mu;
  std::map<asio::io_context*, std::set<std::thread::id>> ran_on;
  std::set<std::string> names;
  std::atomic<int> not_workers{0};
  constexpr int kJobs = 50;
  std::latch done(static_cast<std::ptrdiff_t>(placed.size()) * kJobs);
  for (asio::io_context* ctx : placed) {
    for (int j = 0; j < kJobs; ++j) {
      asio::post(*ctx, [&, ctx] {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        if (!on_io_worker()) ++not_workers;
        {
          std::lock_guard lock(mu);
          ran_on[ctx].insert(std::this_thread::get_id());
          names.insert(name);
        }
        done.count_down();
      });
    }
  }
  done.wait();
  EXPECT_EQ(not_workers.load(), 0);
  EXPECT_EQ(ran_on.size(), kWorkers) << "placed on every worker in turn";
  std::set<std::thread::id> threads;
  for (const auto& [ctx, ids] : ran_on) {
    EXPECT_EQ(ids.size(), 1u) << "a context is run by one thread";
    threads.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(threads.size(), kWorkers);
  EXPECT_EQ(names, (std::set<std::string>{"velqor-rt-0", "velqor-rt-1", "velqor-rt-2"}));
  for (std::size_t i = 0; i < kWorkers; ++i) EXPECT_EQ(placed[i], placed[i + kWorkers]);
}

thread_local int t_starts = 0;
std::atomic<int> g_starts{0};
std::atomic<int> g_started_again{0};
void note_start() {
  if (++t_starts > 1) g_started_again.fetch_add(1);
  g_starts.fetch_add(1);
}

// The hook runs on every thread of the blocking pool before its first job, jobs posted at once
// included, and once per thread, not per job; the runtime is made anew for this test, too, after
// the hook is set. A thread that got no job may run its hook after the jobs are done, and its name
// may come before or after its hook: the count of hooks is awaited until it matches the threads.
TEST(Runtime, EveryBlockingThreadRunsTheStartHookBeforeAnyJob) {
  ASSERT_TRUE(shutdown().has_value());
  ASSERT_EQ(worker_count(), 0u);
  g_starts = 0;
  g_started_again = 0;
  set_blocking_thread_start(&note_start);
  constexpr int kJobs = 64;
  std::atomic<int> unprepared{0};
  std::latch done(kJobs);
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(post_blocking([&] {
      if (t_starts == 0) unprepared.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      done.count_down();
    }));
  }
  done.wait();
  EXPECT_EQ(unprepared.load(), 0);
  EXPECT_TRUE(testing::eventually([] {
    const std::size_t threads = running_workers("velqor-blk-");
    return threads > 0 && static_cast<std::size_t>(g_starts.load()) == threads;
  })) << g_starts.load() << " hooks ran on " << running_workers("velqor-blk-") << " threads";
  set_blocking_thread_start(nullptr);
  EXPECT_EQ(g_started_again.load(), 0);  // once per thread, not per job
  EXPECT_EQ(t_starts, 0);                // nor on the thread that created the runtime
}

// The runtime's fork handlers are there before its lock is first taken: registered by the first
// ensure(), with the lock held, a fork at that moment from another thread would leave the child
// the lock held by a thread it does not have, and the child's own ensure() waiting for good.
TEST(Runtime, ItsFirstUseRegistersNoForkHandler) {
  const testing::FirstUse uses[] = {{"the first ensure()", [] { (void)ensure(); }}};
  testing::expect_no_late_fork_handlers(uses, [] { return ensure().has_value() ? 0 : 1; });
}

}  // namespace
}  // namespace velqor::runtime
