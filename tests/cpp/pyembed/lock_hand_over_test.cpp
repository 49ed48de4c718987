// The close's hand-over of the interpreter's lock (hand_lock_over_while, then
// take_handed_over_lock_back): a thread that holds the lock, also one that took it without the
// library (a host's exiting thread), gives it up to the threads waiting for it while they wait and
// keeps it given up until its take-back; a thread that does not hold it never waits for it. An
// exit hook begun meanwhile waits for the take-back; a take-back the finalising interpreter ends
// stops there, and on a thread of the program's, the thread ends.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "core/util/exit_edge.hpp"
#include "interpreter.hpp"
#include "tests/cpp/support/in_child.hpp"

namespace velqor::py::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far beyond a slow machine's time to hand the lock over, and the most a broken hand-over keeps
// a test waiting.
constexpr auto kBound = 10s;

std::atomic<bool> g_waiting{false};
bool still_waiting() noexcept { return g_waiting.load(); }

class LockHandOver : public PyTest {};

TEST_F(LockHandOver, NeverWaitsForALockItsThreadDoesNotHold) {
  // This thread holds the lock throughout: a thread that asked for it would wait until the end.
  g_waiting = true;
  std::promise<void> returned;
  std::thread other([&] {
    gil::hand_lock_over_while(&still_waiting, 500ms);
    gil::take_handed_over_lock_back();
    returned.set_value();
  });
  const bool while_held = returned.get_future().wait_for(kBound) == std::future_status::ready;
  g_waiting = false;
  {
    const gil::Release unlocked;  // lets a hand-over that waited for the lock end
    other.join();
  }
  EXPECT_TRUE(while_held) << "the hand-over waited for a lock its thread did not hold";
}

TEST_F(LockHandOver, GivesUpALockItsThreadTookWithoutTheLibraryUntilItTakesItBack) {
  std::atomic<bool> delivered{false};
  bool ended_by_delivery = false;
  std::atomic<bool> kept_to_the_bound{false};
  {
    const gil::Release unlocked;
    std::thread host([&] {
      // As a host's thread holds it: taken through the interpreter, not the library.
      const PyGILState_STATE state = PyGILState_Ensure();
      g_waiting = true;
      // Takes the lock as the hand-over lets it, and keeps it until the hand-over has returned,
      // at most kBound.
      std::atomic<bool> returned{false};
      std::thread taker([&] {
        (void)gil::locked([&] {
          delivered = true;
          g_waiting = false;
          const auto until = Clock::now() + kBound;
          while (!returned.load() && Clock::now() < until) std::this_thread::sleep_for(1ms);
          kept_to_the_bound = !returned.load();
        });
      });
      // Until the taker has had the lock, at most kBound; it returns while the taker keeps it.
      gil::hand_lock_over_while(&still_waiting, kBound);
      ended_by_delivery = delivered.load();
      returned = true;
      gil::take_handed_over_lock_back();
      PyGILState_Release(state);
      taker.join();
    });
    host.join();
  }
  EXPECT_TRUE(ended_by_delivery) << "the waiting thread did not get the lock during the hand-over";
  EXPECT_FALSE(kept_to_the_bound) << "the hand-over waited for the lock's new holder";
}

// A thread of the program's that hands the lock over, as the close's thread does: it takes the
// lock as a host's thread does, hands it over while `waiting()` holds and takes it back. Its
// steps, as the test sees them.
struct HandingOver {
  std::atomic<bool> given_up{false};
  std::atomic<bool> taken_back{false};
  std::atomic<pid_t> tid{0};
  bool (*waiting)() noexcept = nullptr;
};
HandingOver g_hand_over;

bool still_handing_over() noexcept {
  g_hand_over.given_up = true;
  return g_hand_over.waiting();
}

// Starts that thread, and returns once it has given the lock up and this thread has taken it
// again. False when it never gave it up.
bool start_handing_over(bool (*waiting)() noexcept, std::thread& thread) {
  g_hand_over.waiting = waiting;
  bool given_up = false;
  {
    const gil::Release unlocked;
    thread = std::thread([] {
      const PyGILState_STATE state = PyGILState_Ensure();
      g_hand_over.tid = static_cast<pid_t>(::syscall(SYS_gettid));
      gil::hand_lock_over_while(&still_handing_over, 2 * kBound);
      gil::take_handed_over_lock_back();
      g_hand_over.taken_back = true;
      PyGILState_Release(state);
    });
    const auto until = Clock::now() + kBound;
    while (!g_hand_over.given_up.load() && Clock::now() < until) std::this_thread::sleep_for(1ms);
    given_up = g_hand_over.given_up.load();
  }
  return given_up;
}

// From the give-up to the take-back the handing thread counts as on its way into the lock: the
// interpreter's exit hook, begun meanwhile on another thread, waits for the take-back before it
// returns (the interpreter finalises next, and would end that thread as it asks for the lock).
// The exit has no action here, so that the hook waits for nothing else.
TEST_F(LockHandOver, AnExitHookBegunMeanwhileWaitsForTheTakeBack) {
  EXPECT_EQ(velqor::testing::in_child([]() -> std::string {
              gil::set_exit_action(nullptr);
              std::thread thread;
              // Hands over until the exit hook has begun.
              if (!start_handing_over([]() noexcept { return !exit_phase().exit_hook_began; },
                                      thread)) {
                return "the lock was not handed over";
              }
              run("import atexit\natexit._run_exitfuncs()");
              const bool waited = g_hand_over.taken_back.load();
              {
                const gil::Release unlocked;
                thread.join();
              }
              return waited ? "" : "the exit hook returned before the hand-over took the lock back";
            }),
            "");
}

// Called by the __del__ of an object the finalising interpreter releases with the module that
// holds it: ends the hand-over's wait, then waits (with the bound) for the handing thread to end,
// as the system sees its threads.
std::atomic<bool> g_go_back{false};
std::atomic<bool> g_thread_ended{false};

PyObject* go_back_and_wait(PyObject*, PyObject*) {
  g_go_back = true;
  const std::string task = "/proc/self/task/" + std::to_string(g_hand_over.tid.load());
  const auto until = Clock::now() + kBound;
  while (std::filesystem::exists(task) && Clock::now() < until) std::this_thread::sleep_for(1ms);
  g_thread_ended = !std::filesystem::exists(task);
  Py_RETURN_NONE;
}

PyMethodDef g_go_back_def = {"go_back_and_wait", &go_back_and_wait, METH_NOARGS, nullptr};

// The exit hook's wait runs out (kExitWait) while a hand-over still runs on another thread, and
// the interpreter finalises: the hand-over's take-back then comes while it does, and the
// interpreter ends that thread as it asks for the lock, by an unwind that the take-back (a step
// where no unwind may pass) stops. The thread is the program's, not the library's to park: it
// ends there, and never returns to its caller.
TEST_F(LockHandOver, ATakeBackTheFinalisingInterpreterEndsEndsAThreadOfTheProgram) {
  EXPECT_EQ(velqor::testing::in_child([]() -> std::string {
              gil::set_exit_action(nullptr);
              std::thread thread;
              if (!start_handing_over([]() noexcept { return !g_go_back.load(); }, thread)) {
                return "the lock was not handed over";
              }
              thread.detach();
              run("import atexit\natexit._run_exitfuncs()");
              if (g_hand_over.taken_back.load()) return "the hand-over ended before it was let go";
              Ref fn = Ref::steal(PyCFunction_New(&g_go_back_def, nullptr));
              if (!fn) return "no function";
              // Held by __main__ alone, which the finalising interpreter clears.
              if (PyDict_SetItemString(globals(), "go_back_and_wait", fn.get()) != 0) {
                return "no name";
              }
              run(R"(
import sys
class LastToGo:
    def __del__(self, go_back_and_wait=go_back_and_wait):
        go_back_and_wait()
sys.modules["__main__"].last_to_go = LastToGo()
del LastToGo
)");
              (void)Py_FinalizeEx();
              if (!g_go_back.load()) return "the finalisation did not release the object";
              if (g_hand_over.taken_back.load()) return "the take-back returned to its caller";
              if (!g_thread_ended.load()) return "the handing thread did not end";
              return "";
            }),
            "");
}

}  // namespace
}  // namespace velqor::py::testing
