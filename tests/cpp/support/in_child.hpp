// A case that ends its process (the exit's edge closes for good): run in a forked child.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

namespace velqor::testing {

// Runs `body` in a forked child, which ends with its result (0 for a pass) within 30 s; the
// child's exit status, or -1 when it ended otherwise.
template <class Body>
int in_child(Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(30);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace velqor::testing
