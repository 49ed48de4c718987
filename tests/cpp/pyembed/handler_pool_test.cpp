// The handler pool's fork handlers are there before its first job: registered by that job, inside
// a function-local static's making, a fork at that moment from another thread would leave the
// child the making in progress for good, and the child's own first job waiting for it.
#include "runtime/handler_pool.hpp"

#include <gtest/gtest.h>

#include "tests/cpp/support/late_fork_handlers.hpp"

namespace velqor::py {
namespace {

TEST(HandlerPool, ItsFirstJobRegistersNoForkHandler) {
  const velqor::testing::FirstUse uses[] = {
      {"the first handler job", [] { (void)post_handler_job([] {}); }},
  };
  velqor::testing::expect_no_late_fork_handlers(
      uses, [] { return post_handler_job([] {}) ? 1 : 0; });
}

}  // namespace
}  // namespace velqor::py
