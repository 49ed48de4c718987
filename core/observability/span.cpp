#include "core/observability/span.hpp"

#include <atomic>

namespace velqor::obs {

namespace detail {
struct SpanCore {
  SpanRecord record;
  // Not owning: a span that outlives its sink's installation does not keep the sink alive.
  std::weak_ptr<Sink> sink;

  // Only the sink that saw the span made, and only while it is still the installed one.
  void tell(SpanPhase phase) const noexcept {
    if (auto s = sink.lock(); s && detail::is_installed(s.get())) s->span(phase, record);
  }
};
}  // namespace detail

namespace {

std::atomic<std::uint64_t> g_next_span_id{1};

// The step span entered on this thread, innermost first.
thread_local const detail::SpanCore* t_entered = nullptr;

}  // namespace

std::uint64_t SpanRef::id() const noexcept { return core_ ? core_->record.id : 0; }

SpanRef::Entered::Entered(const SpanRef& span) noexcept {
  if (!span.core_ || span.core_.get() == t_entered) return;
  core_ = span.core_.get();
  outer_ = std::exchange(t_entered, core_);
  core_->tell(SpanPhase::Enter);
}

SpanRef::Entered::~Entered() {
  if (!core_) return;
  core_->tell(SpanPhase::Exit);
  t_entered = outer_;
}

Span::Span(std::shared_ptr<Sink> sink, Level level, std::string_view target, std::string_view name,
           const std::vector<Field>& fields) {
  Fields redacted;
  redacted.reserve(fields.size());
  for (const Field& f : fields) redacted.emplace_back(f.name, redact_field(f.name, f.value));
  core_ = std::make_shared<const detail::SpanCore>(
      detail::SpanCore{SpanRecord{g_next_span_id.fetch_add(1, std::memory_order_relaxed), level,
                                  std::string(target), std::string(name), std::move(redacted)},
                       sink});
}

Span& Span::operator=(Span&& other) noexcept {
  if (this != &other) {
    exit_scope();
    core_ = std::move(other.core_);
    scope_ = std::exchange(other.scope_, false);
  }
  return *this;
}

void Span::enter_scope() noexcept {
  if (!core_) return;
  scope_ = true;
  core_->tell(SpanPhase::Enter);
}

void Span::exit_scope() noexcept {
  if (!core_ || !scope_) return;
  scope_ = false;
  core_->tell(SpanPhase::Exit);
  core_.reset();
}

}  // namespace velqor::obs
