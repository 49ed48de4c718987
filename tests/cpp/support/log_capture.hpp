// Captures every log event and span while alive (all levels, all targets).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/observability/log.hpp"

namespace velqor::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<obs::Event> events() const;
  // Events with the given message.
  std::vector<obs::Event> with_message(std::string_view message) const;
  // Every message, field name and field value, one per line, for searching.
  std::string all_text() const;
  // Span entries and exits in the order they arrived.
  std::vector<std::pair<obs::SpanPhase, obs::SpanRecord>> spans() const;
  // Each event with the spans entered on its thread when it was written, outermost first.
  struct InSpans {
    obs::Event event;
    std::vector<obs::SpanRecord> spans;
  };
  std::vector<InSpans> events_in_spans() const;
  // Whether every span entered on a thread was exited on it, innermost first.
  bool spans_balanced() const;

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
  std::shared_ptr<obs::Sink> previous_;
};

}  // namespace velqor::testing
