#include "core/async/call.hpp"

#include <fmt/format.h>

#include <atomic>
#include <new>

#include "core/util/text.hpp"

namespace velqor::async {

std::string describe(const AbnormalEnd& end) {
  std::string t = fmt::format("task {}", end.task_id);
  if (end.kind == AbnormalEnd::Kind::Cancelled) {
    t += " was cancelled";
  } else if (end.kind == AbnormalEnd::Kind::OutOfMemory) {
    t += " ran out of memory";
  } else if (end.kind == AbnormalEnd::Kind::PastExitEdge) {
    t += " was given up at the process's exit";
  } else if (end.message) {
    t += " panicked with message " + text::quoted(*end.message);
  } else {
    t += " panicked";
  }
  return t;
}

std::uint64_t next_task_id() noexcept {
  static std::atomic<std::uint64_t> n{0};
  return n.fetch_add(1, std::memory_order_relaxed) + 1;
}

void throw_if_out_of_memory(const AbnormalEnd& end) {
  if (end.kind == AbnormalEnd::Kind::OutOfMemory) throw std::bad_alloc();
}

std::string join_failure_text(const AbnormalEnd& end, std::string_view panicked,
                              std::string_view join_failed) {
  if (end.kind == AbnormalEnd::Kind::Cancelled) {
    return fmt::format("{}: {}", join_failed, describe(end));
  }
  return fmt::format("{}: {}", panicked, end.message ? std::string_view(*end.message) : panicked);
}

namespace detail {

void CallCore::cancel() {
  {
    std::lock_guard lock(mu_);
    if (done_ || cancel_requested_) return;
    cancel_requested_ = true;
  }
  request_cancel();
}

bool CallCore::done() const {
  std::lock_guard lock(mu_);
  return done_;
}

bool CallCore::cancel_requested() const {
  std::lock_guard lock(mu_);
  return cancel_requested_;
}

bool CallCore::wait_for(std::chrono::nanoseconds period) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, period, [this] { return done_; });
}

void CallCore::wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return done_; });
}

void CallCore::on_complete(std::function<void()> callback) {
  {
    std::lock_guard lock(mu_);
    if (callback_set_) return;
    callback_set_ = true;
    if (!done_) {
      callback_ = std::move(callback);
      return;
    }
  }
  dispatch_callback(std::move(callback));
}

}  // namespace detail
}  // namespace velqor::async
