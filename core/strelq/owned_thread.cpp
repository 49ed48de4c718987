/*
 * Runs a body on a named thread and carries the text of what it throws to the joiner. spawn()
 * shares one optional string between the handle and the thread's lambda. The lambda fills it
 * through fault_text(), and join() reads it only after a completed join, so the string needs no
 * lock.
 */
#include "core/strelq/owned_thread.hpp"

#include <cerrno>
#include <new>
#include <system_error>

#include "core/util/fault_points.hpp"
#include "core/util/forced_unwind.hpp"

namespace velqor::strelq {

std::string fault_text(std::exception_ptr fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const char* s) {
    return s;
  } catch (const std::string& s) {
    return s;
  } catch (...) {
  }
  return "dispatcher panicked with non-string payload";
}

Result<OwnedThread> OwnedThread::spawn(std::string_view name,
                                       std::move_only_function<void()> body) {
  const auto failed = [](int code) {
    return std::unexpected(Error::Io{code, std::generic_category().message(code)});
  };
  if (fault_points::fires(fault_points::Point::ThreadSpawn)) return failed(EAGAIN);
  OwnedThread t;
  try {
    // Made before the thread starts, so running out of memory here leaves no thread to undo.
    t.fault_ = std::make_shared<std::optional<std::string>>();
  } catch (const std::bad_alloc&) {
    return failed(ENOMEM);
  }
  auto started = LibraryThread::start(
      name, [fault = t.fault_, body = std::move(body)]() mutable VELQOR_CATCHES_FORCED_UNWIND {
        try {
          body();
        } catch (const abi::__forced_unwind&) {
          throw;  // a thread being ended unwinds to its end
        } catch (...) {
          *fault = fault_text(std::current_exception());
        }
        body = nullptr;  // what the body captured is released before its fault is read
      });
  if (!started) {
    return std::unexpected(
        Error::Io{started.error().code().value(), started.error().code().message()});
  }
  t.thread_ = std::move(*started);
  return t;
}

std::optional<std::string> OwnedThread::join() {
  // Without a completed join the thread may still write the string, so it is left unread.
  if (!thread_.join()) return std::nullopt;
  return *fault_;
}

}  // namespace velqor::strelq
