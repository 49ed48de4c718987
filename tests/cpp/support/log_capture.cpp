#include "log_capture.hpp"

namespace velqor::testing {

class LogCapture::Impl final : public obs::Sink {
 public:
  bool enabled(obs::Level, std::string_view) const override { return true; }
  void write(const obs::Event& e) override {
    std::lock_guard lock(mutex);
    events.push_back(e);
  }
  bool wants_spans() const override { return true; }
  void span(obs::SpanPhase phase, const obs::SpanRecord& record) override {
    std::lock_guard lock(mutex);
    spans.emplace_back(phase, record);
  }
  mutable std::mutex mutex;
  std::vector<obs::Event> events;
  std::vector<std::pair<obs::SpanPhase, obs::SpanRecord>> spans;
};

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
