// The feed's named threads: library threads (core/util/library_thread.hpp) with the core's error
// face. A thread cannot join itself, so an owner released on its own thread hands the thread to
// the process joiner (core/util/process_joiner.hpp), which joins it once it has finished.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/error/error.hpp"
#include "core/util/exit_edge.hpp"
#include "core/util/library_thread.hpp"
#include "core/util/process_joiner.hpp"

namespace velqor::strelq {

// The text of a caught fault: an exception's message, a thrown text, or
// "dispatcher panicked with non-string payload".
std::string fault_text(std::exception_ptr fault);

class OwnedThread {
 public:
  OwnedThread() = default;
  // Starts `body` on a thread named `name` (cut to the platform's 15 characters). A body that
  // throws ends the thread normally; join() reports the fault's text. A thread that cannot start
  // (or no memory for its state) is an Error::Io with the system's text, never an exception.
  static Result<OwnedThread> spawn(std::string_view name, std::move_only_function<void()> body);

  bool joinable() const { return thread_.joinable(); }
  // The calling thread is this thread.
  bool is_current() const { return thread_.is_current(); }
  std::thread::id id() const { return thread_.id(); }
  // The body has returned (or thrown), and the thread took its leave of the TLS library.
  bool finished() const { return thread_.finished(); }
  // Nothing more of the thread will run: it has finished, or it parked for good at the exit's
  // edge (core/util/exit_edge.hpp).
  bool settled() const { return thread_.settled(); }
  // What the thread's end is told to, for a watcher that outlives the handle.
  std::shared_ptr<const ThreadEnd> end() const { return thread_.end(); }
  // Waits until the thread has settled (LibraryThread::join); the text of the fault that ended
  // its body, if one did and the thread was joined.
  std::optional<std::string> join();
  // Gives the thread to the process joiner without waiting.
  void release_to_joiner() { thread_.release_to_joiner(); }

 private:
  LibraryThread thread_;
  std::shared_ptr<std::optional<std::string>> fault_;  // written before the thread finishes
};

}  // namespace velqor::strelq
