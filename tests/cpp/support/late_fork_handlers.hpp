// Fork handlers registered late. A program that links this gets a pthread_atfork of its own, which
// hands every registration on to the C library; while late_fork_handlers() runs, it also forks
// the process at the moment of each registration, from another thread, as a program's other
// thread may: the registering thread may then hold a lock whose handler is the one it registers,
// or be inside a function-local static's making, and the child inherits that as it is. It keeps
// every registration of the program's own handlers too, in order, for a test of that order.
#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace velqor::testing {

// A first use of some state of the library, by name.
struct FirstUse {
  const char* name;
  std::function<void()> run;
};

// A fork handler of this program registered during a first use, and how the child forked at
// that moment ended.
struct LateFork {
  std::string during;     // the name of the first use
  std::string child_end;  // "exited with 0", "was killed by signal 14 (Alarm clock)", ...
};

// One registration of fork handlers by this program's own code.
struct ForkHandlers {
  void (*prepare)();
  void (*parent)();
  void (*child)();
};

// Every registration of this program's fork handlers so far, in the order the C library keeps
// them (a fork runs the prepare handlers in the reverse order, the others in this one), those of
// the static initialisation before main() included.
std::vector<ForkHandlers> registered_fork_handlers();

// Runs the uses in order. Each registration of a fork handler of this program made meanwhile
// forks a child, which runs `probe` (its exit status) and is ended by SIGALRM after `bound`.
// Returns once every such child has ended.
std::vector<LateFork> late_fork_handlers(std::span<const FirstUse> uses, int (*probe)(),
                                         std::chrono::seconds bound);

// One line per late registration, for a failure's message.
std::string describe(const std::vector<LateFork>& late);

// Fails unless the uses, run in a fresh process of this program (a death test's, made by
// executing it anew, so that no earlier test made the state first), register no fork handler.
void expect_no_late_fork_handlers(std::span<const FirstUse> uses, int (*probe)());

}  // namespace velqor::testing
