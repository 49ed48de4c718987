/*
 * Puts a recording sink in place for as long as a LogCapture lives and restores the previous one
 * afterwards. The sink appends events and span records under one mutex and keeps a stack of open
 * spans per thread; a copy of the writing thread's stack is stored beside each event. The
 * accessors take the same mutex and return copies, so other threads may go on logging while a test
 * looks at the result.
 */
#include "log_capture.hpp"

#include <map>

namespace velqor::testing {

class LogCapture::Impl final : public obs::Sink {
 public:
  bool enabled(obs::Level, std::string_view) const override { return true; }
  void write(const obs::Event& e) override {
    std::lock_guard lock(mutex);
    events.push_back(e);
    // A thread not seen before gets an empty stack here, so active_at grows by one with each event
    // and shares its indexes with events.
    active_at.push_back(entered[std::this_thread::get_id()]);
  }
  bool wants_spans() const override { return true; }
  void span(obs::SpanPhase phase, const obs::SpanRecord& record) override {
    std::lock_guard lock(mutex);
    spans.emplace_back(phase, record);
    auto& stack = entered[std::this_thread::get_id()];
    if (phase == obs::SpanPhase::Enter) {
      stack.push_back(record);
    } else if (!stack.empty() && stack.back().id == record.id) {
      stack.pop_back();
    } else {
      // Reached when an exit does not name the innermost open span: after entering 1 and then 2,
      // an exit of 1 pops nothing and sets this for good.
      unbalanced = true;
    }
  }
  mutable std::mutex mutex;
  std::vector<obs::Event> events;
  std::vector<std::vector<obs::SpanRecord>> active_at;  // one per event
  std::vector<std::pair<obs::SpanPhase, obs::SpanRecord>> spans;
  std::map<std::thread::id, std::vector<obs::SpanRecord>> entered;
  bool unbalanced = false;
};

// Captures that overlap must end in reverse order, since each destructor puts back the sink its
// own constructor replaced.
LogCapture::LogCapture() : impl_(std::make_shared<Impl>()) { previous_ = obs::set_sink(impl_); }
LogCapture::~LogCapture() { obs::set_sink(previous_); }

std::vector<obs::Event> LogCapture::events() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->events;
}

std::vector<std::pair<obs::SpanPhase, obs::SpanRecord>> LogCapture::spans() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->spans;
}

std::vector<LogCapture::InSpans> LogCapture::events_in_spans() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<InSpans> out;
  for (std::size_t i = 0; i < impl_->events.size(); ++i) {
    out.push_back({impl_->events[i], impl_->active_at[i]});
  }
  return out;
}

bool LogCapture::spans_balanced() const {
  std::lock_guard lock(impl_->mutex);
  // An exit with no matching entry leaves the stacks as they were, possibly all empty, so the
  // stacks alone would not show it.
  if (impl_->unbalanced) return false;
  for (const auto& [thread, stack] : impl_->entered) {
    if (!stack.empty()) return false;
  }
  return true;
}

std::vector<obs::Event> LogCapture::with_message(std::string_view message) const {
  std::vector<obs::Event> out;
  for (auto& e : events()) {
    if (e.message == message) out.push_back(e);
  }
  return out;
}

std::string LogCapture::all_text() const {
  std::string out;
  for (auto& e : events()) {
    out += e.target + " " + e.message + "\n";
    for (auto& [k, v] : e.fields) out += k + "=" + v + "\n";
  }
  return out;
}

}  // namespace velqor::testing
