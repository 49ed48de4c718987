// Exit handlers as the C library keeps them. A program that links this gets a __cxa_atexit of its
// own (the registration that atexit() and every static object's destructor go through), which
// hands each registration on to the C library and keeps those of the program's own code, in
// order, for a test of which exit handlers the program has.
#pragma once

#include <vector>

namespace velqor::testing {

struct ExitHandler {
  void (*function)(void*);
  void* arg;  // null for a handler registered with atexit(); a static object's destructor has it
};

// Every registration of this program's own code so far, in order (the exit runs them in the
// reverse order), those of the static initialisation before main() included.
std::vector<ExitHandler> registered_exit_handlers();

}  // namespace velqor::testing
