// The exit hook runs its action (the feed's stop) on a thread of its own while it answers
// signals, and waits for that thread's end record: the thread is a library thread as every other
// one the library starts. It waits kExitWait at most: an action that never ends is left to run
// alone. In a forked child, since the exit hook begins the exit for good.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "core/util/exit_edge.hpp"
#include "interpreter.hpp"
#include "tests/cpp/support/in_child.hpp"

namespace velqor::py::testing {
namespace {

class ExitAction : public PyTest {};

TEST_F(ExitAction, RunsOnALibraryThreadThatTheHookWaitsFor) {
  EXPECT_EQ(velqor::testing::in_child([] {
              static std::atomic<int> on_library_thread{-1};
              gil::set_exit_action([](std::chrono::milliseconds) {
                on_library_thread.store(velqor::detail::this_threads_end() != nullptr ? 1 : 0);
              });
              run("import atexit\natexit._run_exitfuncs()");
              const int seen = on_library_thread.load();
              if (seen < 0) return "the hook's wait ended before the action ran";
              if (seen == 0) return "the action ran on a thread without an end record";
              if (!exit_phase().exit_hook_began) return "the hook did not begin the exit";
              return "";
            }),
            "");
}

// The hook gives its action kExitWait and waits for it that long from the hook's start, which
// comes after the test's first clock read: not less, and the hook has returned before a second
// kExitWait has passed, which only a wait for the action's end, for ever, reaches.
TEST_F(ExitAction, AnActionThatNeverEndsIsWaitedForKExitWaitAtMost) {
  using Clock = std::chrono::steady_clock;
  const std::string verdict = velqor::testing::in_child([]() -> std::string {
    static std::atomic<bool> began{false};
    static std::atomic<std::int64_t> budget_ms{-1};
    gil::set_exit_action([](std::chrono::milliseconds budget) {
      budget_ms.store(budget.count());
      began.store(true);
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    });
    static std::atomic<bool> returned{false};
    const auto before = Clock::now();
    // The bound that separates a wait for kExitWait from one for ever, kept while the hook runs
    // on this thread.
    std::thread([before] {
      while (!returned.load() && Clock::now() < before + 2 * gil::kExitWait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (returned.load()) return;
      velqor::testing::child_verdict("the hook waited for the action past its bound");
      ::_exit(0);
    }).detach();
    run("import atexit\natexit._run_exitfuncs()");
    returned.store(true);
    const auto waited = Clock::now() - before;
    if (!began.load()) return "the action never ran";
    if (budget_ms.load() != gil::kExitWait.count()) {
      return "the action was given " + std::to_string(budget_ms.load()) + " ms";
    }
    if (waited < gil::kExitWait) return "the hook gave up on the action before kExitWait";
    if (waited >= 2 * gil::kExitWait) return "the hook waited past its bound";
    return "";
  });
  EXPECT_EQ(verdict, "");
}

}  // namespace
}  // namespace velqor::py::testing
