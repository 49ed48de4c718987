// The binding layer's own rules: references dropped without the interpreter lock are released
// when the library next takes it, faults surface as the panic exception, and a Config's
// reconnect callback answers the streaming client.
#include <thread>

#include "binding/types.hpp"
#include "core/util/library_thread.hpp"
#include "values/config.hpp"
#include "interpreter.hpp"

namespace velqor::py::testing {
namespace {

using namespace std::chrono_literals;

class Binding : public PyTest {};

TEST_F(Binding, ReferencesDroppedWithoutTheLockWaitForTheNextAcquisition) {
  run(R"(
import weakref
class Tracked: pass
obj = Tracked()
alive = weakref.ref(obj)
)");
  Ref held = eval("obj");
  run("del obj");
  {
    gil::Release released;
    std::thread([r = std::move(held)]() mutable { r.reset(); }).join();
    EXPECT_EQ(gil::deferred_count(), 1u);
  }
  // Taking the lock back released it.
  EXPECT_EQ(gil::deferred_count(), 0u);
  run("assert alive() is None");
}

// A user __del__ never runs on a library thread: the queue is left to the Python threads, and
// the main thread empties it at its next chance even when it makes no library call.
TEST_F(Binding, OnlyPythonThreadsReleaseQueuedReferencesAndTheMainThreadDoesSoUnasked) {
  run(R"(
import threading
released = []
class Tracked:
    def __del__(self):
        released.append(threading.current_thread().name)
first, second = Tracked(), Tracked()
)");
  Ref first = eval("first");
  Ref second = eval("second");
  run("del first, second");
  {
    gil::Release unlocked;
    std::thread([r = std::move(first)]() mutable { r.reset(); }).join();
    auto library_thread = LibraryThread::start("velqor-test", [] { gil::Acquire taken; });
    ASSERT_TRUE(library_thread);
    ASSERT_TRUE(library_thread->join());
    EXPECT_EQ(gil::deferred_count(), 1u);
  }
  EXPECT_EQ(gil::deferred_count(), 0u);
  // Dropped elsewhere while this thread holds the lock: its Python code releases it, once the
  // interpreter notices the pending call (it does so when the thread takes the lock again).
  std::thread([r = std::move(second)]() mutable { r.reset(); }).join();
  EXPECT_EQ(gil::deferred_count(), 1u);
  run("import time\nfor _ in range(3): time.sleep(0.001)");
  EXPECT_EQ(gil::deferred_count(), 0u);
  run("assert released == [threading.main_thread().name] * 2, released");
}

TEST_F(Binding, PanicIsABaseExceptionThatExceptionHandlersDoNotCatch) {
  raise_panic("an internal fault");
  Ref e = take_exception();
  ASSERT_TRUE(e);
  PyDict_SetItemString(globals(), "e", e.get());
  run(R"(
assert isinstance(e, BaseException) and not isinstance(e, Exception)
assert str(e) == 'an internal fault'
assert type(e).__name__ not in velqor.__all__ and not hasattr(velqor, type(e).__name__)
)");
}

TEST_F(Binding, CxxExceptionsStopAtTheBoundary) {
  PyObject* r = boundary([]() -> PyObject* { throw std::bad_alloc(); });
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(take_error().first, "MemoryError");
  r = boundary([]() -> PyObject* { throw std::length_error("vector too long"); });
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(take_error(),
            (std::pair<std::string, std::string>{"PanicException", "vector too long"}));
}

TEST_F(Binding, ReconnectCallbackAnswersTheStreamingClient) {
  run(R"(
import sys
calls, unraisable = [], []
sys.unraisablehook = lambda u: unraisable.append(u.exc_type.__name__)
answers = iter([250, None, 2.5, ValueError('no')])
def decide(reason, attempt):
    calls.append((reason, attempt))
    a = next(answers)
    if isinstance(a, BaseException):
        raise a
    return a
cfg = velqor.Config.production()
cfg.reconnect_callback = decide
assert cfg.reconnect_policy == 'custom'
)");
  Ref cfg = eval("cfg");
  auto box = downcast_config(cfg.get());
  ASSERT_TRUE(box);
  const config::Config copy = snapshot(**box);
  run("cfg.reconnect_callback = None; del decide");  // the copy keeps the callable alive
  const auto* custom = std::get_if<config::ReconnectPolicy::Custom>(&copy.reconnect.policy.v);
  ASSERT_NE(custom, nullptr);
  const auto& decide = *custom->decide;

  std::vector<std::optional<std::chrono::nanoseconds>> answers;
  {
    gil::Release released;  // the streaming client calls it on a thread of its own
    std::thread([&] {
      answers.push_back(decide(-1, 1));
      answers.push_back(decide(3, 2));
      answers.push_back(decide(3, 3));
      answers.push_back(decide(3, 4));
    }).join();
  }
  EXPECT_EQ(answers, (std::vector<std::optional<std::chrono::nanoseconds>>{
                         250ms, std::nullopt, std::nullopt, std::nullopt}));
  run(R"(
assert calls == [(-1, 1), (3, 2), (3, 3), (3, 4)], calls
assert unraisable == ['TypeError', 'ValueError'], unraisable
sys.unraisablehook = sys.__unraisablehook__
assert cfg.reconnect_policy == 'auto'
)");
}

}  // namespace
}  // namespace velqor::py::testing
