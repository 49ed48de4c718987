// Spans: a named stretch of work with fields. The sink sees each entry and exit (Sink::span);
// when no sink takes spans of that level and target, a span is an empty object and its fields
// are never built.
//
// Two kinds: a scope span (Span::open, VELQOR_SPAN) is entered when made and exited when
// destroyed; a step span (Span::make, VELQOR_STEP_SPAN) is entered for each step of a piece of
// work that runs in many steps, possibly on different threads (a task polled once per wake-up),
// through SpanRef::enter, and is exited at the end of each step.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "core/observability/log.hpp"

namespace velqor::obs {

namespace detail {
struct SpanCore;
}

// A shared reference to a step span, for the code that runs its steps. Copies refer to the same
// span; an empty reference (a disabled span) enters nothing.
class SpanRef {
 public:
  SpanRef() noexcept = default;

  // The span entered on this thread until the end of the scope, and exited then, also when an
  // exception leaves the scope. A span that this thread has entered already is not entered again.
  class [[nodiscard]] Entered {
   public:
    explicit Entered(const SpanRef& span) noexcept;
    ~Entered();
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;

   private:
    const detail::SpanCore* core_ = nullptr;
    const detail::SpanCore* outer_ = nullptr;
  };
  Entered enter() const& noexcept { return Entered(*this); }
  // The entry points into the span this reference keeps alive: entering a temporary reference
  // would leave it pointing at a span that may be gone before the scope ends.
  Entered enter() const&& = delete;

  bool active() const noexcept { return core_ != nullptr; }
  std::uint64_t id() const noexcept;
  friend bool operator==(const SpanRef&, const SpanRef&) noexcept = default;

 private:
  friend class Span;
  explicit SpanRef(std::shared_ptr<const detail::SpanCore> core) : core_(std::move(core)) {}
  std::shared_ptr<const detail::SpanCore> core_;
};

class Span {
 public:
  // A disabled span: nothing is delivered.
  Span() noexcept = default;

  // Enters a scope span when the sink takes spans of this level and target; `make_fields()`
  // returns the fields (anything a std::vector<Field> is built from) and runs only then.
  template <class MakeFields>
  static Span open(Level level, std::string_view target, std::string_view name,
                   MakeFields&& make_fields) {
    Span s = make(level, target, name, std::forward<MakeFields>(make_fields));
    s.enter_scope();
    return s;
  }
  // A step span, not entered: its steps enter it through steps().enter().
  template <class MakeFields>
  static Span make(Level level, std::string_view target, std::string_view name,
                   MakeFields&& make_fields) {
    if (!spans_pass(level)) return Span();
    auto sink = detail::span_sink_for(level, target);
    if (!sink) return Span();
    const std::vector<Field> fields = std::forward<MakeFields>(make_fields)();
    return Span(std::move(sink), level, target, name, fields);
  }

  Span(Span&& other) noexcept
      : core_(std::move(other.core_)), scope_(std::exchange(other.scope_, false)) {}
  // Exits the scope span held before.
  Span& operator=(Span&& other) noexcept;
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  // Exits a scope span.
  ~Span() { exit_scope(); }

  bool active() const noexcept { return core_ != nullptr; }
  // The id the sink saw, 0 for a disabled span.
  std::uint64_t id() const noexcept { return steps().id(); }
  // What the steps of a step span enter.
  SpanRef steps() const { return SpanRef(core_); }

 private:
  Span(std::shared_ptr<Sink> sink, Level level, std::string_view target, std::string_view name,
       const std::vector<Field>& fields);
  void enter_scope() noexcept;
  void exit_scope() noexcept;

  std::shared_ptr<const detail::SpanCore> core_;
  bool scope_ = false;  // entered as a scope span, exited on destruction
};

}  // namespace velqor::obs

// A scope span whose fields are written like VELQOR_LOG's and evaluated only when it is taken.
#define VELQOR_SPAN(level, target, name, ...)    \
  ::velqor::obs::Span::open(level, target, name, \
                            [&] { return std::vector<::velqor::obs::Field>{__VA_ARGS__}; })
// The same for a step span.
#define VELQOR_STEP_SPAN(level, target, name, ...) \
  ::velqor::obs::Span::make(level, target, name,   \
                            [&] { return std::vector<::velqor::obs::Field>{__VA_ARGS__}; })
