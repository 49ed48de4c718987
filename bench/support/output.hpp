// The standard output of the bench programs. What they print is what they are run for, so a
// write the system refuses (a full disk, a quota) must end them with a failure status and a line
// saying why, never with status 0 and the output lost. A header only: bench/CMakeLists.txt makes a
// program of every directory with C++ sources, and each program links only what it needs.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace velqor::bench {

// Standard output, written through stdio; the first failure is kept until finish() reports it.
class Output {
 public:
  // `program` starts the line that reports a failure.
  explicit Output(const char* program) : program_(program) {}

  // All of `text`, unless an earlier write failed (the output is lost by then).
  void write(std::string_view text) {
    if (error_ != 0 || text.empty()) return;
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) failed();
  }

  // Flushes and closes standard output (some file systems report a lost write only at the close).
  // On a failure of that or of an earlier write, prints "<program>: writing the output failed:
  // <the system's reason>" to stderr and returns false: the caller exits with a failure status.
  [[nodiscard]] bool finish() {
    errno = 0;
    if (error_ == 0 && std::fflush(stdout) != 0) failed();
    errno = 0;
    if (std::fclose(stdout) != 0 && error_ == 0) failed();
    if (error_ == 0) return true;
    std::fprintf(stderr, "%s: writing the output failed: %s\n", program_, std::strerror(error_));
    std::fflush(stderr);
    return false;
  }

 private:
  void failed() { error_ = errno != 0 ? errno : EIO; }

  const char* program_;
  int error_ = 0;
};

}  // namespace velqor::bench
