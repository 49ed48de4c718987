#include "core/async/foreign_caller.hpp"

#include <asio/post.hpp>

#include <system_error>

#include "core/async/detail/thread_group.hpp"
#include "core/async/executor.hpp"
#include "core/observability/log.hpp"
#include "core/util/forced_unwind.hpp"

namespace velqor::runtime {

bool post_blocking(std::function<void()> job) {
  try {
    asio::post(blocking_pool(), [job = std::move(job)]() VELQOR_CATCHES_FORCED_UNWIND {
      try {
        job();
      } catch (const abi::__forced_unwind&) {
        throw;  // a thread being ended unwinds to its end
      } catch (...) {
        VELQOR_LOG(obs::Level::Error, "velqor::runtime", "a blocking-pool job threw; ignored");
      }
    });
    return true;
  } catch (const std::exception&) {  // no runtime (no thread for one), or no memory for the job
    return false;
  }
}

bool on_runtime_thread() { return detail::ThreadGroup::owner_of_this_thread() != nullptr; }

}  // namespace velqor::runtime
