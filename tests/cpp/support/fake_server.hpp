// Starts one of the Python fakes in testing/ as a child process and stops it on destruction.
// The fake prints "PORT <n>" on its first stdout line once it listens on 127.0.0.1; further
// lines and a control channel are up to each fake.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace velqor::testing {

class FakeServer {
 public:
  // module: a module of the testing package, e.g. "testing.kaevel_fake"; args follow it.
  explicit FakeServer(const std::string& module, const std::vector<std::string>& args = {});
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Writes one line to the fake's stdin (for fakes that take commands) and returns the reply
  // line it prints.
  std::string command(const std::string& line);

 private:
  pid_t pid_ = -1;
  std::FILE* out_ = nullptr;  // the child's stdout
  std::FILE* in_ = nullptr;   // the child's stdin
  std::uint16_t port_ = 0;
};

}  // namespace velqor::testing
