#include "core/observability/span.hpp"

#include <atomic>

namespace velqor::obs {
namespace {

std::atomic<std::uint64_t> g_next_span_id{1};

}  // namespace

Span::Span(std::shared_ptr<Sink> sink, Level level, std::string_view target, std::string_view name,
           const std::vector<Field>& fields)
    : sink_(sink) {
  Fields redacted;
  redacted.reserve(fields.size());
  for (const Field& f : fields) redacted.emplace_back(f.name, redact_field(f.name, f.value));
  record_ = std::make_unique<SpanRecord>(
      SpanRecord{g_next_span_id.fetch_add(1, std::memory_order_relaxed), level, std::string(target),
                 std::string(name), std::move(redacted)});
  sink->span(SpanPhase::Enter, *record_);
}

Span& Span::operator=(Span&& other) noexcept {
  if (this != &other) {
    exit();
    record_ = std::move(other.record_);
    sink_ = std::move(other.sink_);
  }
  return *this;
}

void Span::exit() noexcept {
  if (!record_) return;
  const auto record = std::move(record_);
  // Only the sink that saw the entry, and only while it is still the installed one.
  if (auto sink = sink_.lock(); sink && detail::is_installed(sink.get())) {
    sink->span(SpanPhase::Exit, *record);
  }
  sink_.reset();
}

}  // namespace velqor::obs
