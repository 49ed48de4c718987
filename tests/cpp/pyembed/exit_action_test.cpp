// The exit hook runs its action (the feed's stop) on a thread of its own while it answers
// signals, and waits for that thread's end record: the thread is a library thread as every other
// one the library starts. In a forked child, since the exit hook begins the exit for good.
#include <atomic>
#include <chrono>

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

}  // namespace
}  // namespace velqor::py::testing
