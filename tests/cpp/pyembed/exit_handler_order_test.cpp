// What the library leaves to the process's exit handlers. Its own work at the exit hangs off one
// C exit handler, the exit edge's, which runs it at the edge (core/util/exit_edge.hpp):
// the later of that handler and the interpreter's end, since a host may finalize the interpreter
// from an exit handler of its own, registered before or after the library's. An exit handler of
// the library's elsewhere would run where the registration order puts it instead: before such a
// host's teardown, with the interpreter still running (whose lock the threads it joins may wait
// for), or after the TLS library's own clean-up. And no static object of the module's code,
// asio's included, is destroyed at exit (python/src/binding/static_destructors.cpp): such a
// host's teardown comes after the static destructors, and the library's threads run beside them.
// A static plain array is the one object whose destructor the compiler registers as an exit
// handler, without the object: it shows among the handlers.
//
// This program links the module's code: the registrations of its load and of its import (which
// the test environment makes before any test) are all in it.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/util/exit_edge.hpp"
#include "tests/cpp/support/exit_handlers.hpp"
#include "tests/cpp/support/symbol_names.hpp"

namespace velqor::py {
namespace {

std::string named(const velqor::testing::CodeName& name) {
  return name.file + ": " + name.function;
}

std::string code(const void* function) { return named(velqor::testing::code_name(function)); }

// A static object of the module's own code: of its namespace or asio's, or of a file's anonymous
// one, and not of this test program.
bool of_the_module(const velqor::testing::CodeName& object) {
  const std::string_view name = object.function;
  if (name.starts_with("velqor::testing::") || name.starts_with("velqor::py::testing::")) {
    return false;
  }
  if (name.starts_with("velqor::") || name.starts_with("asio::")) return true;
  return name.starts_with("(anonymous namespace)::") && !object.file.empty() &&
         !object.file.ends_with("_test.cpp");
}

TEST(ExitHandlers, TheLibrarysExitWorkHangsOffTheFencesHandlerAndNoStaticIsDestroyed) {
  std::vector<std::string> handlers;
  std::vector<std::string> destroyed;
  for (const auto& h : velqor::testing::registered_exit_handlers()) {
    const auto* function = reinterpret_cast<const void*>(h.function);
    if (h.arg == nullptr) {
      // Registered with atexit(), or a static plain array's destructor: either is the module's
      // when its code is.
      const auto name = velqor::testing::code_name(function);
      if (!name.file.ends_with("_test.cpp")) handlers.push_back(named(name));
      continue;
    }
    const auto object = velqor::testing::data_name(h.arg);
    if (of_the_module(object)) destroyed.push_back(object.function + " by " + code(function));
  }
  EXPECT_EQ(handlers, std::vector<std::string>{
                          "exit_edge.cpp: velqor::(anonymous namespace)::on_exit_handlers()"});
  EXPECT_EQ(destroyed, std::vector<std::string>{});

  using velqor::detail::EdgeAction;
  std::vector<std::string> before, before_without_interpreter, after;
  for (const auto& [when, action] : velqor::detail::exit_edge_actions()) {
    if (action == nullptr) continue;
    const std::string name = code(reinterpret_cast<const void*>(action));
    switch (when) {
      case EdgeAction::BeforeClose:
        before.push_back(name);
        break;
      case EdgeAction::BeforeCloseWithoutInterpreter:
        before_without_interpreter.push_back(name);
        break;
      case EdgeAction::AfterClose:
        after.push_back(name);
        break;
    }
  }
  // The feed sessions' STOP goes out while every library thread still steps, whatever brings the
  // edge; it needs no Python. Before it, the log events in flight when the close began get the
  // interpreter's lock: they hold up their threads, a session's I/O thread among them.
  EXPECT_EQ(before,
            (std::vector<std::string>{
                "logging_bridge.cpp: velqor::py::(anonymous namespace)::let_events_in_flight_through()",
                "session.cpp: velqor::strelq::(anonymous namespace)::stop_at_exit_edge()"}));
  // The handler pool's threads are joined while every library thread still steps, and once no
  // interpreter runs any more whose lock an ending thread would wait for.
  EXPECT_EQ(before_without_interpreter,
            std::vector<std::string>{
                "handler_pool.cpp: velqor::py::(anonymous namespace)::shut_down_at_exit()"});
  // The calls in flight end as the fence closes: no parked thread will end them.
  EXPECT_EQ(after, std::vector<std::string>{
                       "runtime.cpp: velqor::runtime::(anonymous namespace)::end_calls_past_edge()"});
}

}  // namespace
}  // namespace velqor::py
