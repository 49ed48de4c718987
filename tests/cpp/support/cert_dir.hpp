// Test certificates and keys (testing/certs.py) in a directory of the temporary directory, one
// per test process: ctest runs the cases of a suite side by side, each process making its own.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace velqor::testing {

class CertDir {
 public:
  // `<temp dir>/<prefix><pid>`, filled by testing.certs.
  explicit CertDir(std::string_view prefix)
      : path_(::testing::TempDir() + std::string(prefix) + std::to_string(getpid())),
        owner_(getpid()) {
    const std::string cmd = std::string("cd ") + VELQOR_SOURCE_DIR + " && " + VELQOR_PYTHON +
                            " -m testing.certs " + path_;
    if (std::system(cmd.c_str()) != 0) {
      remove();
      throw std::runtime_error("testing.certs failed");
    }
  }
  CertDir(const CertDir&) = delete;
  CertDir& operator=(const CertDir&) = delete;
  // Only by the process that made it: a forked child that exits normally leaves it to its parent.
  ~CertDir() {
    if (getpid() == owner_) remove();
  }
  const std::string& path() const { return path_; }

 private:
  void remove() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string path_;
  pid_t owner_;
};

}  // namespace velqor::testing
