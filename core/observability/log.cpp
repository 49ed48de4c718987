#include "core/observability/log.hpp"

#include <pthread.h>

#include <atomic>
#include <mutex>

#include "core/util/text.hpp"
#include "core/util/tls_threads.hpp"

namespace velqor::obs {
namespace {

// The installed sink and its lock. Never destroyed: library threads log until the process is
// gone (a feed thread ending while the exit handlers run, a pool thread still at work), and a
// holder those handlers had destroyed would be read after it was freed. The lock is taken only by
// events that passed the level floor, for a pointer copy, never while a sink method runs.
struct Installed {
  std::mutex mutex;
  std::shared_ptr<Sink> sink;  // guarded by mutex
};

Installed& installed() {
  static Installed* const made = new Installed;
  return *made;
}

// A fork while another thread holds the lock would leave it held for good in the child, whose
// first event would wait for it forever: it is held across fork().
void lock_sink_for_fork() { installed().mutex.lock(); }
void unlock_sink_after_fork() { installed().mutex.unlock(); }

}  // namespace

namespace detail {

// After the TLS fence's, before the other locks of the load: a fork takes this lock after theirs
// and before the fence. Nothing waits while holding it (a pointer copy); that gives no holder of
// another fork-held lock leave to log, since an event the Python logging bridge lets through also
// takes its level cache's lock (which a fork takes before every lock of the load) and may take
// the interpreter lock (which the forking thread may hold).
void register_sink_fork_handlers() {
  static const int registered = [] {
    velqor::detail::register_tls_fork_handlers();
    (void)installed();  // made before any fork can need it
    return pthread_atfork(&lock_sink_for_fork, &unlock_sink_after_fork, &unlock_sink_after_fork);
  }();
  (void)registered;
}

}  // namespace detail

namespace {

[[maybe_unused]] const bool g_registered_at_load = (detail::register_sink_fork_handlers(), true);

std::shared_ptr<Sink> current_sink() {
  Installed& i = installed();
  std::lock_guard lock(i.mutex);
  return i.sink;
}

struct CachedLevels {
  std::uint8_t floor = detail::kLevelOff;
  bool spans = false;
};

// Asked outside the sink's lock: a sink may take locks of its own to answer.
CachedLevels levels_of(const Sink* sink) {
  if (!sink) return {};
  return {static_cast<std::uint8_t>(sink->min_level()), sink->wants_spans()};
}

// Under the sink's lock, so the cached levels always belong to the installed sink.
void store_levels(CachedLevels levels) {
  detail::g_sink_wants_spans.store(levels.spans, std::memory_order_relaxed);
  detail::g_level_floor.store(levels.floor, std::memory_order_relaxed);
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool uuid_at(std::string_view s, std::size_t i) {
  if (i + 36 > s.size()) return false;
  for (std::size_t k = 0; k < 36; ++k) {
    const char c = s[i + k];
    if (k == 8 || k == 13 || k == 18 || k == 23) {
      if (c != '-') return false;
    } else if (!is_hex(c)) {
      return false;
    }
  }
  return true;
}

bool secret_field(std::string_view name) {
  static constexpr std::string_view secrets[] = {"password", "api_key", "apikey",      "session_id",
                                                 "session",  "token",   "console_key", "secret"};
  for (auto s : secrets) {
    if (name == s) return true;
  }
  return false;
}

}  // namespace

namespace detail {
std::atomic<std::uint8_t> g_level_floor{kLevelOff};
std::atomic<bool> g_sink_wants_spans{false};

std::string quoted_text(std::string_view text) { return text::quoted(text); }

std::shared_ptr<Sink> sink_for(Level level, std::string_view target) {
  auto sink = current_sink();
  if (!sink || !sink->enabled(level, target)) return nullptr;
  return sink;
}

std::shared_ptr<Sink> span_sink_for(Level level, std::string_view target) {
  auto sink = current_sink();
  if (!sink || !sink->wants_spans() || !sink->enabled(level, target)) return nullptr;
  return sink;
}

bool is_installed(const Sink* sink) {
  Installed& i = installed();
  std::lock_guard lock(i.mutex);
  return i.sink.get() == sink;
}

void write(Sink& sink, Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  Event ev{level, std::string(target), scrub_uuids(message), {}};
  ev.fields.reserve(fields.size());
  for (const Field& f : fields) ev.fields.emplace_back(f.name, redact_field(f.name, f.value));
  sink.write(ev);
}
}  // namespace detail

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
  const CachedLevels levels = levels_of(sink.get());
  Installed& i = installed();
  std::lock_guard lock(i.mutex);
  std::swap(i.sink, sink);
  store_levels(levels);
  return sink;
}

bool install_sink_if_none(std::shared_ptr<Sink> sink) {
  if (sink == nullptr) return false;
  const CachedLevels levels = levels_of(sink.get());
  Installed& i = installed();
  std::lock_guard lock(i.mutex);
  if (i.sink != nullptr) return false;
  i.sink = std::move(sink);
  store_levels(levels);
  return true;
}

void refresh_level() {
  const auto sink = current_sink();
  const CachedLevels levels = levels_of(sink.get());
  Installed& i = installed();
  std::lock_guard lock(i.mutex);
  if (i.sink == sink) store_levels(levels);  // else the newer set_sink stored its own
}

std::string scrub_uuids(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (uuid_at(text, i)) {
      out += "<redacted>";
      i += 36;
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string redact_email(std::string_view email) {
  const auto at = email.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == email.size()) return "<redacted>";
  const std::string_view local = email.substr(0, at);
  // The first three Unicode scalars, never a broken one.
  std::size_t end = 0;
  for (int n = 0; n < 3 && end < local.size(); ++n) {
    ++end;
    while (end < local.size() && (static_cast<unsigned char>(local[end]) & 0xC0) == 0x80) ++end;
  }
  std::string out(local.substr(0, end));
  out += "...@";
  out += email.substr(at + 1);
  return out;
}

std::string redact_field(std::string_view name, std::string_view value) {
  if (secret_field(name)) return "<redacted>";
  if (name == "email") return redact_email(value);
  return scrub_uuids(value);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  if (!level_passes(level)) return;
  if (auto sink = detail::sink_for(level, target)) {
    detail::write(*sink, level, target, message, fields);
  }
}

}  // namespace velqor::obs
