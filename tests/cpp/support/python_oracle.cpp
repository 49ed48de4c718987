/*
 * Runs a Python module through the shell and returns its exit status and output, which passes
 * through a file in a scratch folder made for that run. The check of request cases builds on this:
 * it writes the cases as JSON into a folder of its own, gives the module that file's path and
 * judges the result.
 */
#include "tests/cpp/support/python_oracle.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace velqor::testing {
namespace {

std::filesystem::path scratch_dir() {
  static std::atomic<int> counter{0};
  // The process id keeps test programs running side by side apart, the counter the calls within
  // one.
  auto dir = std::filesystem::temp_directory_path() /
             fmt::format("velqor-oracle-{}-{}", getpid(), counter++);
  std::filesystem::create_directories(dir);
  return dir;
}

std::string quoted_arg(const std::string& s) {
  std::string out = "'";
  // Single quotes keep all but the quote itself literal, so a quote closes the string, adds an
  // escaped one and reopens it: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

PythonRun run_testing_module(const std::string& module, const std::vector<std::string>& args) {
  const auto dir = scratch_dir();
  const auto output = dir / "output.txt";
  std::string cmd = fmt::format("cd {} && {} -m {}", quoted_arg(VELQOR_SOURCE_DIR),
                                quoted_arg(VELQOR_PYTHON), quoted_arg(module));
  for (const auto& a : args) cmd += " " + quoted_arg(a);
  cmd += fmt::format(" > {} 2>&1", quoted_arg(output.string()));
  const int rc = std::system(cmd.c_str());
  std::stringstream text;
  text << std::ifstream(output).rdbuf();
  std::filesystem::remove_all(dir);
  return {rc == -1 ? -1 : (WIFEXITED(rc) ? WEXITSTATUS(rc) : -1), text.str()};
}

::testing::AssertionResult requests_parse_back(const nlohmann::json& cases) {
  const auto dir = scratch_dir();
  const auto input = dir / "cases.json";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // Python opens it.
  std::ofstream(input) << cases.dump(1);
  const PythonRun r = run_testing_module("testing.check_requests", {input.string()});
  std::filesystem::remove_all(dir);
  // Status 0 alone is not enough: for three cases the output must also contain OK 3.
  if (r.status == 0 && r.output.find(fmt::format("OK {}", cases.size())) != std::string::npos)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "testing.check_requests exited with " << r.status << ":\n"
                                       << r.output;
}

}  // namespace velqor::testing
