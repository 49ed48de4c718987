// Named threads that always have an owner: like std::jthread the owner joins on destruction. A
// thread cannot join itself, so an owner released on its own thread hands the thread to the
// process-wide joiner, which joins it once it has finished. After fork() the child owns no
// thread of its parent: its handles are abandoned, never joined.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/error/error.hpp"
#include "core/util/exit_edge.hpp"
#include "core/util/process.hpp"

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

  OwnedThread(OwnedThread&&) noexcept = default;
  OwnedThread& operator=(OwnedThread&& o) noexcept;
  ~OwnedThread();

  bool joinable() const { return thread_.joinable(); }
  // The calling thread is this thread.
  bool is_current() const { return joinable() && thread_.get_id() == std::this_thread::get_id(); }
  std::thread::id id() const { return thread_.get_id(); }
  // The body has returned (or thrown), and the thread took its leave of the TLS library.
  bool finished() const { return state_ && state_->end.finished(); }
  // Nothing more of the thread will run: it has finished, or it parked for good at the exit's
  // edge (core/util/exit_edge.hpp).
  bool settled() const { return state_ && state_->end.settled(); }
  // What the thread's end is told to, for a watcher that outlives the handle.
  std::shared_ptr<const ThreadEnd> end() const {
    return state_ ? std::shared_ptr<const ThreadEnd>(state_, &state_->end) : nullptr;
  }
  // Waits until the thread has settled; the text of the fault that ended its body, if one did.
  // Called on the thread itself, it joins nothing and hands the thread to the process joiner. A
  // thread that parked, or one still running at the exit edge's deadline for such waits, is left
  // where it is.
  std::optional<std::string> join();
  // Gives the thread to the process joiner without waiting.
  void release_to_joiner();

  // Shared by the handle and its thread.
  struct State {
    ThreadEnd end;
    std::optional<std::string> fault;  // written before the thread finishes
  };

 private:
  std::thread thread_;
  std::shared_ptr<State> state_;
  pid_t pid_ = 0;

  void dispose();
  friend class ProcessJoiner;
};

// Owner of the threads no other owner can join: each is joined once its body has returned.
class ProcessJoiner {
 public:
  // Joins every adopted thread that is gone; true when none is left but those parked for good at
  // the exit's edge. Waits up to `timeout` for the rest (used at interpreter exit).
  static bool join_finished(std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
  static std::size_t adopted_count();

 private:
  friend class OwnedThread;
  static void adopt(std::thread thread, std::shared_ptr<OwnedThread::State> state);
};

}  // namespace velqor::strelq
