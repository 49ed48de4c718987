// core/proto/service.proto is the endpoint table written as a service definition: the test
// fakes and the cross-checks compile it, so it must say exactly what the table says. Run with
// VELQOR_WRITE_SERVICE_PROTO=1 to rewrite it after a table change.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/dravoq/endpoints/endpoint_table.hpp"

namespace velqor::endpoints {
namespace {

std::string field_type(proto::FieldKind k) {
  switch (k) {
    case proto::FieldKind::Text:
    case proto::FieldKind::Spare:
      return "string";
    case proto::FieldKind::OptionalText:
      return "optional string";
    case proto::FieldKind::RepeatedText:
      return "repeated string";
    case proto::FieldKind::OptionalInt32:
      return "optional int32";
    case proto::FieldKind::OptionalDouble:
      return "optional double";
    case proto::FieldKind::OptionalBool:
      return "optional bool";
    case proto::FieldKind::Contract:
      return "ContractSpec";
  }
  return "";
}

std::string render_service_proto() {
  std::string out =
      R"(// The historical service: sixty server-streaming methods, each taking a request of two
// fields (who asks, and the endpoint's parameters) and answering with ResponseData chunks.
// Written from the endpoint table (core/dravoq/endpoints); the product never compiles it,
// the test fakes and cross-checks do.
syntax = "proto3";

package BetaEndpoints;

import "response.proto";

message AuthToken {
  string session_uuid = 1;
}

message QueryInfo {
  AuthToken auth_token = 1;
  map<string, string> query_parameters = 2;
  string client_type = 3;
  string empty_text = 4;
  string client_version = 5;
}

message ContractSpec {
  string symbol = 1;
  string expiration = 2;
  optional string strike = 3;
  optional string right = 4;
}
)";
  for (const auto& e : kEndpoints) {
    out += fmt::format("\nmessage {} {{", e.params_message());
    if (!e.layout.empty()) out += "\n";
    for (const auto& f : e.layout)
      out += fmt::format("  {} {} = {};\n", field_type(f.kind), f.name, f.number);
    out += "}\n";
    out += fmt::format("\nmessage {} {{\n  QueryInfo query_info = 1;\n  {} params = 2;\n}}\n",
                       e.request_message(), e.params_message());
  }
  out += "\nservice BetaQuorvinDesk {\n";
  for (const auto& e : kEndpoints)
    out += fmt::format("  rpc {}({}) returns (stream ResponseData);\n", e.method(),
                       e.request_message());
  out += "}\n";
  return out;
}

TEST(ServiceProto, MatchesTheEndpointTable) {
  const std::string path = std::string(VELQOR_SOURCE_DIR) + "/core/proto/service.proto";
  const std::string expected = render_service_proto();
  if (const char* w = std::getenv("VELQOR_WRITE_SERVICE_PROTO"); w && std::string(w) == "1") {
    std::ofstream(path) << expected;
  }
  std::ifstream in(path);
  std::stringstream actual;
  actual << in.rdbuf();
  EXPECT_EQ(actual.str(), expected) << "rewrite with VELQOR_WRITE_SERVICE_PROTO=1";
}

}  // namespace
}  // namespace velqor::endpoints
