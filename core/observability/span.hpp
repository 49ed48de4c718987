// Spans: a named stretch of work with fields, entered when made and exited when destroyed. The
// sink sees both ends (Sink::span); when no sink takes spans of that level and target, a span
// is an empty object and its fields are never built.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "core/observability/log.hpp"

namespace velqor::obs {

class Span {
 public:
  // A disabled span: nothing is delivered.
  Span() noexcept = default;

  // Enters a span when the sink takes spans of this level and target; `make_fields()` returns
  // the fields (anything a std::vector<Field> is built from) and runs only then.
  template <class MakeFields>
  static Span open(Level level, std::string_view target, std::string_view name,
                   MakeFields&& make_fields) {
    if (!spans_pass(level)) return Span();
    auto sink = detail::span_sink_for(level, target);
    if (!sink) return Span();
    const std::vector<Field> fields = std::forward<MakeFields>(make_fields)();
    return Span(std::move(sink), level, target, name, fields);
  }

  Span(Span&& other) noexcept = default;
  // Exits the span held before.
  Span& operator=(Span&& other) noexcept;
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  // Exits the span.
  ~Span() { exit(); }

  bool active() const noexcept { return record_ != nullptr; }
  // The id the sink saw, 0 for a disabled span.
  std::uint64_t id() const noexcept { return record_ ? record_->id : 0; }

 private:
  Span(std::shared_ptr<Sink> sink, Level level, std::string_view target, std::string_view name,
       const std::vector<Field>& fields);
  void exit() noexcept;

  std::unique_ptr<SpanRecord> record_;
  // Not owning: a span that outlives its sink's installation does not keep the sink alive.
  std::weak_ptr<Sink> sink_;
};

}  // namespace velqor::obs

// A span whose fields are written like VELQOR_LOG's and evaluated only when it is taken.
#define VELQOR_SPAN(level, target, name, ...)    \
  ::velqor::obs::Span::open(level, target, name, \
                            [&] { return std::vector<::velqor::obs::Field>{__VA_ARGS__}; })
