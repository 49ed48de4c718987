// Threads of this process by name, as /proc lists them (a thread that has ended is gone from
// there at once, joined or not).
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace velqor::testing {

// Threads of this process whose names start with `prefix`.
inline std::size_t threads_named(std::string_view prefix) {
  std::size_t n = 0;
  std::error_code ignored;  // a task that ends while it is listed
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with(prefix)) ++n;
  }
  return n;
}

}  // namespace velqor::testing
