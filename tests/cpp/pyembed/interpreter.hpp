// An embedded interpreter with the velqor module built in, for the parts of the binding that
// no Python-level test reaches (every core error variant, Python values built from C++,
// events emitted on threads of our own). Tests run on the main thread holding the lock.
#pragma once

#include <Python.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "binding/gil.hpp"
#include "binding/ref.hpp"

namespace velqor::py::testing {

// exec(code) in the test's globals, which hold the imported `velqor` module.
void run(std::string_view code);
// eval(expr) in the test's globals; the new object.
Ref eval(std::string_view expr);
// The globals dict of the running test.
PyObject* globals();
// The pending exception's class name and str(), cleared; "" and "" when none.
std::pair<std::string, std::string> take_error();
std::string str_of(PyObject* o);

// Opens a fresh globals dict per test, inside an interpreter entry.
class PyTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

 private:
  gil::Entry* entry_ = nullptr;
};

}  // namespace velqor::py::testing
