// What no Python-level test reaches yet: a client constructed on a thread that runs a user
// handler is refused before any login (and after the runtime was sized).
#include "runtime/guards.hpp"
#include "core/async/runtime.hpp"
#include "interpreter.hpp"

namespace velqor::py::testing {
namespace {

class GuardTest : public PyTest {};

TEST_F(GuardTest, ConstructionInsideAHandlerIsRefusedWithTheDeadlockMessage) {
  ASSERT_EQ(stream_handler_depth(), 0u);
  {
    StreamHandlerScope outer;
    StreamHandlerScope inner;  // nested handlers stack
    EXPECT_EQ(stream_handler_depth(), 2u);
    run(R"(
try:
    velqor.Client(api_key="k")
except velqor.QuorvinError as e:
    error = e
assert type(error) is velqor.QuorvinError
)");
    Ref error = Ref::borrow(PyDict_GetItemString(globals(), "error"));
    ASSERT_TRUE(error);
    EXPECT_EQ(str_of(error.get()), kHandlerDeadlockMessage);
    EXPECT_GT(runtime::worker_count(), 0u);  // sized before the refusal
  }
  EXPECT_EQ(stream_handler_depth(), 0u);
  run("velqor.Client.__doc__");  // the thread is usable again
}

}  // namespace
}  // namespace velqor::py::testing
