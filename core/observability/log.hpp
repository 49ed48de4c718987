// Structured log events: a level, a target (a module path such as "velqor::auth::kaevel"), a
// message and named fields. Events go to one process-wide sink (the Python logging bridge, or
// a test's capture); with no sink installed they are dropped before any formatting.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace velqor::obs {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

struct Event {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Cheap check made before an event is formatted.
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(const Event& event) = 0;
};

// Installs the process-wide sink (nullptr removes it); returns the previous one.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);
// Installs the sink only when none is installed; false (and the sink unused) otherwise.
bool install_sink_if_none(std::shared_ptr<Sink> sink);
bool enabled(Level level, std::string_view target);

struct Field {
  std::string_view name;
  std::string value;
  template <class T>
  Field(std::string_view n, const T& v) : name(n), value(fmt::format("{}", v)) {}
  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const char* v) : name(n), value(v) {}
  Field(std::string_view n, const std::string& v) : name(n), value(v) {}
};

// Writes one event. Field values pass through the redaction of redact_field first.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

// Redaction applied to every event: values of fields that name a secret become "<redacted>",
// an "email" field shows only its masked form, and any session-identifier-shaped text (a
// 36-character UUID) inside a value or message is replaced by "<redacted>".
std::string redact_field(std::string_view name, std::string_view value);
std::string scrub_uuids(std::string_view text);
// "abc...@example.com"; "<redacted>" when there is no local part or domain.
std::string redact_email(std::string_view email);

#define VELQOR_LOG(level, target, message, ...)                   \
  do {                                                            \
    if (::velqor::obs::enabled(level, target))                    \
      ::velqor::obs::emit(level, target, message, {__VA_ARGS__}); \
  } while (0)

}  // namespace velqor::obs
