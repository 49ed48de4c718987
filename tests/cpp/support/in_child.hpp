// A case that ends its process (the exit's edge closes for good): run in a forked child.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace velqor::testing {

namespace detail {
inline int g_verdict_fd = -1;  // the child's end of its pipe to the parent
}  // namespace detail

// Tells the parent the child's verdict: "" for a pass, else what failed. For code that ends the
// child itself (an exit handler); a later verdict replaces an earlier one.
inline void child_verdict(std::string_view verdict) {
  const std::string line = "verdict:" + std::string(verdict) + '\n';
  (void)!::write(detail::g_verdict_fd, line.data(), line.size());
}

// Runs `body` in a forked child, which ends within 30 s. `body` returns its verdict: "" for a
// pass, else the check that failed, in words (or it ends the child itself after child_verdict).
// The child's last verdict, or what the child did instead of giving one.
template <class Body>
std::string in_child(Body body) {
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe to the child";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    detail::g_verdict_fd = fds[1];
    ::alarm(30);
    child_verdict(body());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string said;
  char buffer[512];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (n > 0) {
      said.append(buffer, static_cast<std::size_t>(n));
    } else if (errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const auto last = said.rfind("verdict:");
  if (last != std::string::npos) {
    std::string verdict = said.substr(last + std::strlen("verdict:"));
    if (!verdict.empty() && verdict.back() == '\n') verdict.pop_back();
    return verdict;
  }
  if (WIFSIGNALED(status)) {
    return "the child was killed by signal " + std::to_string(WTERMSIG(status));
  }
  return "the child ended with status " + std::to_string(WEXITSTATUS(status)) + " and no verdict";
}

}  // namespace velqor::testing
