// Threads of this process by name, as /proc lists them, less those whose exit has begun. A
// thread stays listed a little after its join has returned: the join returns when the kernel
// clears the thread's id word, early in the thread's exit, and the kernel takes the thread off the
// list only at the exit's end, a moment that a loaded machine stretches. The kernel flags the
// thread as exiting before either (PF_EXITING in its stat), so a thread that has been joined, or
// has ended unjoined, is never counted as running.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace velqor::testing {

// The kernel's flag of a task whose exit has begun (include/linux/sched.h).
inline constexpr unsigned long kTaskExiting = 0x4;

// Whether the task of `task_dir` (a /proc/<pid>/task/<tid>) is still listed and has not begun to
// exit.
inline bool task_lives(const std::filesystem::path& task_dir) {
  std::ifstream stat_file(task_dir / "stat");
  std::string stat;
  if (!std::getline(stat_file, stat)) return false;  // gone meanwhile
  // "tid (name) state ppid pgrp session tty tpgid flags ...": the name may hold anything, a
  // closing parenthesis too, so the fields are read after the last one.
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos) return false;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string skipped;
  for (int i = 0; i < 6; ++i) fields >> skipped;  // state .. tpgid
  unsigned long flags = 0;
  if (!(fields >> flags)) return false;
  return (flags & kTaskExiting) == 0;
}

// Threads of this process whose names start with `prefix`: those whose exit has not begun, or
// (`listed`) every one /proc lists.
inline std::size_t threads_named(std::string_view prefix, bool listed = false) {
  std::size_t n = 0;
  std::error_code ignored;  // a task that ends while it is listed
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with(prefix) && (listed || task_lives(task.path()))) ++n;
  }
  return n;
}

}  // namespace velqor::testing
