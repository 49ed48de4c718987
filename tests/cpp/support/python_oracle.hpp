// The Python side of the cross-checks: modules of testing/ run with the interpreter the build
// found, reading what the C++ test wrote and judging it with protoc's generated messages.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace velqor::testing {

struct PythonRun {
  int status;          // the exit status; -1 when the interpreter could not be run
  std::string output;  // stdout and stderr together
};

// Runs `python -m <module> <args...>` in the source tree.
PythonRun run_testing_module(const std::string& module, const std::vector<std::string>& args = {});

// Hands request cases to testing.check_requests: each case names the endpoint, the request
// message, the encoded request (hex), the query info and the parameter values meant (null for
// an absent field). Succeeds when every field of every case parses back as meant.
::testing::AssertionResult requests_parse_back(const nlohmann::json& cases);

}  // namespace velqor::testing
