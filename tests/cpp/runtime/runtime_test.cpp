#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "core/async/runtime.hpp"

namespace velqor::runtime {
namespace {

TEST(Runtime, WorkerCountRule) {
  const unsigned hw = std::thread::hardware_concurrency();
  const struct {
    std::optional<std::size_t> setting;
    std::size_t workers;
  } cases[] = {{0, 1}, {1, 1}, {7, 7}, {std::nullopt, hw == 0 ? 1 : hw}};
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_worker_count(c.setting), c.workers)
        << (c.setting ? std::to_string(*c.setting) : "absent");
  }
}

// Runtime worker threads of this process, found by their thread names.
std::size_t running_workers() {
  std::size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with("velqor-rt-")) ++n;
  }
  return n;
}

// The runtime is process-wide: this test must be the first to create it in its process (ctest
// runs every test in a process of its own).
TEST(Runtime, ZeroWorkersBuildsOneAndALaterEnsureNeverResizes) {
  ASSERT_EQ(worker_count(), 0u);
  ASSERT_TRUE(ensure(0).has_value());
  EXPECT_EQ(worker_count(), 1u);
  EXPECT_EQ(running_workers(), 1u);  // named before ensure returned

  ASSERT_TRUE(ensure(5).has_value());
  ASSERT_TRUE(ensure().has_value());
  EXPECT_EQ(worker_count(), 1u);
  EXPECT_EQ(running_workers(), 1u);  // named before ensure returned
}

}  // namespace
}  // namespace velqor::runtime
