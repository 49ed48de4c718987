#include "feed/feed_wait.hpp"

#include <algorithm>

#include "core/strelq/streaming_state.hpp"

namespace velqor::py {
namespace {

// The drain wait as run_blocking drives a call: each turn polls the stopped sessions' markers for
// at most the turn's length, on the calling thread.
class DrainWait {
 public:
  using Outcome = std::expected<Result<bool>, async::AbnormalEnd>;

  DrainWait(std::shared_ptr<strelq::StreamingState> state, std::chrono::milliseconds timeout)
      : state_(std::move(state)), deadline_(std::chrono::steady_clock::now() + timeout) {}

  bool wait_for(std::chrono::milliseconds period) const {
    using namespace std::chrono;
    const auto left = std::max(deadline_ - steady_clock::now(), steady_clock::duration::zero());
    const auto turn = std::min(duration_cast<milliseconds>(left), period);
    if (state_->await_drain(turn)) {
      drained_ = true;
    } else if (steady_clock::now() < deadline_) {
      return false;
    }
    return true;
  }
  Outcome take() { return Result<bool>(drained_); }
  bool drained() const { return drained_; }
  void cancel() {}

 private:
  std::shared_ptr<strelq::StreamingState> state_;
  std::chrono::steady_clock::time_point deadline_;
  mutable bool drained_ = false;
};

}  // namespace

PyResult<bool> drain_wait(std::shared_ptr<strelq::StreamingState> state,
                          std::chrono::milliseconds timeout) {
  if (state->inherited()) return true;  // the parent's consumers run in the parent alone
  if (runtime::on_runtime_thread() || detail::already_waiting()) {
    DrainWait wait(std::move(state), timeout);
    gil::Release unlocked;
    while (!wait.wait_for(kSignalCheckPeriod)) {
    }
    return wait.drained();
  }
  return run_blocking([&] { return DrainWait(state, timeout); });
}

}  // namespace velqor::py
