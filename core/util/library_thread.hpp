// A thread of the library: every thread the library starts is one (DESIGN.md, "Threads"). Like
// std::jthread its handle joins it on destruction; unlike it, it knows the exit's edge
// (core/util/exit_edge.hpp), where a library thread may park for good: a join waits until the
// thread has ended or parked, and lets a parked one go (detached), as it does one still running at
// the edge's deadline. The thread's end record (ThreadEnd) is shared by the handle and the thread
// until the thread's last step, a park in a thread-local destructor included, so neither side
// writes it after the other freed it. After fork() the child owns no thread of its parent: a handle
// it inherited is abandoned, neither joined nor detached (the thread does not exist there).
#pragma once

#include <sys/types.h>

#include <expected>
#include <functional>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>

#include "core/util/exit_edge.hpp"

namespace velqor {

class LibraryThread {
 public:
  LibraryThread() noexcept = default;
  // Starts `body` on a thread that takes its thread-local blocks (core/util/thread_blocks.hpp),
  // names itself `name` (cut to the platform's 15 characters), then makes its TlsThreadLife
  // (core/util/tls_threads.hpp), runs `body` and destroys it, all inside that life. `body` must not
  // throw; a forced unwind (code the body runs ending the thread by pthread_exit) goes through to
  // the thread's end. The thread acts on no cancellation (pthread_cancel). The start is made under
  // the fork fence (ThreadStart), and returns once the thread has its blocks. The error when no
  // thread can start: the system's, EAGAIN past the exit's edge, ENOMEM when there is no memory for
  // the thread's state or its blocks; nothing of `body` runs then, and it is destroyed on the
  // calling thread.
  static std::expected<LibraryThread, std::system_error> start(
      std::string_view name, std::move_only_function<void()> body) noexcept;

  LibraryThread(LibraryThread&& other) noexcept = default;
  // Joins the thread it held first (join()).
  LibraryThread& operator=(LibraryThread&& other) noexcept;
  ~LibraryThread() { (void)join(); }

  bool joinable() const noexcept { return thread_.joinable(); }
  // The calling thread is this thread.
  bool is_current() const noexcept {
    return joinable() && thread_.get_id() == std::this_thread::get_id();
  }
  std::thread::id id() const noexcept { return thread_.get_id(); }
  // The thread's end record, for a watcher that outlives the handle; null for an empty handle.
  std::shared_ptr<const ThreadEnd> end() const noexcept { return end_; }
  // The body has returned and the thread took its leave of the TLS library.
  bool finished() const noexcept { return end_ && end_->finished(); }
  // Nothing more of its body will run: it finished, or parked for good at the exit's edge.
  bool settled() const noexcept { return end_ && end_->settled(); }

  // Waits until the thread has ended, then joins it: true. False when it was let go instead: it
  // parked for good (at any point, its thread-local destructors included, which a park ends the
  // wait for at once), or still ran at the exit edge's deadline for such waits (it is detached);
  // on the thread itself, it is handed to the process joiner; in a forked child, abandoned. The
  // handle is empty afterwards either way.
  bool join() noexcept;
  // Hands the thread to the process joiner (core/util/process_joiner.hpp) without waiting; in a
  // forked child, abandons it.
  void release_to_joiner() noexcept;

 private:
  friend class ProcessJoiner;
  // Joins the thread if it is gone, without waiting; true once joined.
  bool try_join() noexcept;
  // A forked child's copy: neither joined nor detached, never destroyed.
  void abandon() noexcept;

  std::thread thread_;
  std::shared_ptr<ThreadEnd> end_;
  pid_t pid_ = 0;  // the process that started it
};

}  // namespace velqor
