// Events come from hot paths on many threads. An event that Python would discard is dropped in
// enabled() from a per-target cache of the logger's effective level, refreshed at most 250 ms
// ago, without the interpreter lock and without formatting anything. Everything else is
// write(): take the lock, re-read the level (which refreshes the cache), format and log.
#include "logging_bridge.hpp"

#include <Python.h>
#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "binding/fault.hpp"
#include "binding/gil.hpp"
#include "binding/ref.hpp"
#include "core/observability/log.hpp"

namespace velqor::py {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kLevelTtl = std::chrono::milliseconds(250);

struct CachedLevel {
  std::int64_t level;
  Clock::time_point read_at;
};

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Held only for one look-up or one update, never while Python code runs.
std::mutex g_cache_mutex;
std::unordered_map<std::string, CachedLevel, TextHash, std::equal_to<>> g_cache;

void lock_cache_for_fork() { g_cache_mutex.lock(); }
void unlock_cache_after_fork() { g_cache_mutex.unlock(); }

std::int64_t python_level(obs::Level level) {
  switch (level) {
    case obs::Level::Trace:
      return 5;
    case obs::Level::Debug:
      return 10;
    case obs::Level::Info:
      return 20;
    case obs::Level::Warn:
      return 30;
    case obs::Level::Error:
      return 40;
  }
  return 40;
}

std::string logger_name(std::string_view target) {
  std::string out;
  out.reserve(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target[i] == ':' && i + 1 < target.size() && target[i + 1] == ':') {
      out += '.';
      ++i;
    } else {
      out += target[i];
    }
  }
  return out;
}

std::string message_of(const obs::Event& e) {
  std::string out = e.message;
  for (const auto& [name, value] : e.fields) {
    out += ' ';
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

class PyLoggingSink final : public obs::Sink {
 public:
  bool enabled(obs::Level level, std::string_view target) const override {
    const std::int64_t wanted = python_level(level);
    std::lock_guard lock(g_cache_mutex);
    auto it = g_cache.find(target);
    if (it == g_cache.end()) return true;
    if (Clock::now() - it->second.read_at >= kLevelTtl) return true;
    return wanted >= it->second.level;
  }

  void write(const obs::Event& event) override {
    const std::int64_t wanted = python_level(event.level);
    const std::string name = logger_name(event.target);
    gil::Acquire gil;
    if (!gil) return;
    // An exception pending on this thread belongs to the caller; keep it untouched.
    Ref pending = take_exception();
    write_locked(event.target, name, wanted, event);
    restore_exception(std::move(pending));
  }

 private:
  static void write_locked(const std::string& target, const std::string& name, std::int64_t wanted,
                           const obs::Event& event) {
    const std::int64_t effective = effective_level(name);
    if (effective < 0) return;
    {
      std::lock_guard lock(g_cache_mutex);
      g_cache.insert_or_assign(target, CachedLevel{effective, Clock::now()});
    }
    if (wanted < effective) return;
    forward(name, wanted, message_of(event));
  }

  static Ref logger(const std::string& name) {
    Ref logging = Ref::steal(PyImport_ImportModule("logging"));
    if (!logging) return {};
    return Ref::steal(PyObject_CallMethod(logging.get(), "getLogger", "s", name.c_str()));
  }

  // The logger's effective level, or -1 (the Python error discarded) when it cannot be read.
  static std::int64_t effective_level(const std::string& name) {
    Ref log = logger(name);
    Ref level =
        log ? Ref::steal(PyObject_CallMethod(log.get(), "getEffectiveLevel", nullptr)) : Ref();
    long long v = -1;
    if (level) v = PyLong_AsLongLong(level.get());
    if (!level || (v == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return -1;
    }
    return v < 0 ? 0 : v;
  }

  static void forward(const std::string& name, std::int64_t level, const std::string& message) {
    Ref log = logger(name);
    Ref number = Ref::steal(PyLong_FromLongLong(level));
    Ref text = to_str(message);
    if (log && number && text) {
      Ref r = Ref::steal(PyObject_CallMethod(log.get(), "log", "OO", number.get(), text.get()));
    }
    // A logger that raises loses this one event; the library call goes on.
    PyErr_Clear();
  }
};

}  // namespace

void install_py_logging_bridge() {
  static std::once_flag fork_handlers;
  std::call_once(fork_handlers, [] {
    pthread_atfork(lock_cache_for_fork, unlock_cache_after_fork, unlock_cache_after_fork);
  });
  obs::install_sink_if_none(std::make_shared<PyLoggingSink>());
}

}  // namespace velqor::py
