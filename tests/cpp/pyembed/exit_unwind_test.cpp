// Once the interpreter finalises, it ends a thread that asks for its lock by unwinding it as
// pthread_exit does, also when that thread runs a __del__ the library's release of a reference
// started. No such unwind may reach a noexcept frame (a destructor among them), which would end
// the process: the steps that release references or clear errors stop the thread where it is. A
// library thread parks there for good; a thread of the program's is never parked: it ends there.
// `end_thread()` below does what the interpreter does to such a thread: it lets go of the lock
// and ends the thread by an unwind.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <latch>
#include <string>
#include <thread>

#include "binding/fault.hpp"
#include "core/util/library_thread.hpp"
#include "interpreter.hpp"

namespace velqor::py::testing {
namespace {

using namespace std::chrono_literals;

PyObject* end_thread(PyObject*, PyObject*) {
  (void)PyEval_SaveThread();
  pthread_exit(nullptr);
}

PyMethodDef g_end_thread_def = {"end_thread", &end_thread, METH_NOARGS, nullptr};

// Objects whose release runs Python code that ends the thread it runs on, once `armed` is set.
constexpr std::string_view kPrelude = R"(
import threading
reached = threading.Event()
class Lingers:
    def __del__(self):
        reached.set()
        end_thread()
class LingeringError(Exception):
    def __del__(self):
        reached.set()
        end_thread()
class LingeringAttributeError(AttributeError):
    def __del__(self):
        reached.set()
        end_thread()
)";

struct Case {
  const char* name;
  // Runs on a library thread holding the lock: releases the last reference to a lingering
  // object. Returning means the thread went on after the end of its __del__.
  std::function<void()> release;
};

// Holds its reference like the library's own objects do, with an implicit (noexcept) destructor.
struct Holder {
  Ref r;
};

const Case kCases[] = {
    {"a reference's destructor", [] { Ref r = eval("Lingers()"); }},
    {"a holder's implicit destructor", [] { Holder h{eval("Lingers()")}; }},
    {"Ref::reset", [] { eval("Lingers()").reset(); }},
    {"Ref move-assignment",
     [] {
       Ref r = eval("Lingers()");
       r = Ref();
     }},
    {"clear_unless_interrupt",
     [] {
       restore_exception(eval("LingeringError()"));
       (void)clear_unless_interrupt();
     }},
    {"clear_missing_attribute",
     [] {
       restore_exception(eval("LingeringAttributeError()"));
       (void)clear_missing_attribute();
     }},
};

class ExitUnwind : public PyTest {};

TEST_F(ExitUnwind, AReleaseThatRunsPythonCodeStopsAThreadTheInterpreterEnds) {
  Ref fn = Ref::steal(PyCFunction_New(&g_end_thread_def, nullptr));
  ASSERT_TRUE(fn);
  ASSERT_EQ(PyDict_SetItemString(globals(), "end_thread", fn.get()), 0);
  run(kPrelude);
  for (const bool library : {true, false}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + (library ? " on a library thread" : " on the program's"));
      run("reached.clear()");
      auto went_on = std::make_shared<std::atomic<bool>>(false);
      auto ran = std::make_shared<std::atomic<bool>>(false);
      auto body = [&c, went_on, ran] {
        gil::locked([&] {
          ran->store(true);
          c.release();
          went_on->store(true);
        });
      };
      bool stopped = false;
      {
        gil::Release unlocked;
        if (library) {
          // Parked for good when all is well: its end record says so, and its handle lets it go.
          auto thread = LibraryThread::start("unwound", std::move(body));
          ASSERT_TRUE(thread);
          const auto end = thread->end();
          stopped = end->wait_settled(std::chrono::steady_clock::now() + 5s) && end->parked();
          thread->release_to_joiner();
        } else {
          // Ends when all is well, and is joined.
          auto ended = std::make_shared<std::promise<void>>();
          std::future<void> joined = ended->get_future();
          std::thread([ended, body = std::move(body)] {
            std::thread own(body);
            own.join();
            ended->set_value();
          }).detach();
          stopped = joined.wait_for(5s) == std::future_status::ready;
        }
      }
      EXPECT_TRUE(ran->load());
      Ref reached = eval("reached.is_set()");
      EXPECT_EQ(reached.get(), Py_True) << "the release ran no Python code";
      EXPECT_FALSE(went_on->load()) << "the thread was not stopped where it was ended";
      EXPECT_TRUE(stopped) << (library ? "the library thread did not park"
                                       : "the program's thread did not end");
    }
  }
  // The lock is free and the interpreter usable: no stopped thread took it with it.
  run("assert sum(range(10)) == 45");
}

// A thread of the program's in a blocking wait (the lock given up) that checks for signals late in
// the interpreter's finalisation: after the interpreter has deleted its thread-local key for
// thread states and before its last exit hook marks it ended (where an exit hook registered after
// the module's import runs). Taking the lock there must end the thread as the interpreter ends any
// thread that asks for it then, not crash the process.
std::latch* g_check_now = nullptr;
std::thread* g_late_checker = nullptr;

void check_late_and_join() {
  g_check_now->count_down();
  g_late_checker->join();
  std::fputs("late check: the thread ended\n", stderr);
}

TEST_F(ExitUnwind, ASignalCheckLateInTheFinalisationEndsTheProgramsThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::latch waiting(1);
        g_check_now = new std::latch(1);
        g_late_checker = new std::thread([&waiting] {
          const PyGILState_STATE own = PyGILState_Ensure();
          {
            gil::Release unlocked;
            waiting.count_down();
            g_check_now->wait();
            (void)gil::locked([] {});
            std::fputs("late check: the thread took the lock\n", stderr);
          }
          PyGILState_Release(own);
        });
        {
          gil::Release unlocked;
          waiting.wait();
        }
        // After the module's own exit hook, so it runs before it.
        if (Py_AtExit(&check_late_and_join) != 0) std::_Exit(2);
        std::_Exit(Py_FinalizeEx() == 0 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "late check: the thread ended");
}

}  // namespace
}  // namespace velqor::py::testing
