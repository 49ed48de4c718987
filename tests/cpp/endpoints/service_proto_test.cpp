// The endpoint table and core/proto/service.proto are two readings of the service's message
// definitions, written apart: the table drives our encoder, the .proto the fakes and the
// cross-checks. protoc's reading of the .proto (testing/service_layouts.py) must agree with the
// table on every method, in order: its path, its request message, and each parameter field's
// name, number and kind.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/dravoq/endpoints/endpoint_table.hpp"
#include "tests/cpp/support/python_oracle.hpp"

namespace velqor::endpoints {
namespace {

using nlohmann::json;

std::string_view kind_text(proto::FieldKind k) {
  switch (k) {
    case proto::FieldKind::Text:
    case proto::FieldKind::Spare:
      return "text";
    case proto::FieldKind::OptionalText:
      return "optional text";
    case proto::FieldKind::RepeatedText:
      return "repeated text";
    case proto::FieldKind::OptionalInt32:
      return "optional int32";
    case proto::FieldKind::OptionalDouble:
      return "optional double";
    case proto::FieldKind::OptionalBool:
      return "optional bool";
    case proto::FieldKind::Contract:
      return "ContractSpec";
  }
  return "?";
}

json table_fields(const EndpointSpec& e) {
  json out = json::array();
  for (const auto& f : e.layout)
    out.push_back({{"name", f.name}, {"number", f.number}, {"kind", kind_text(f.kind)}});
  return out;
}

const json& service() {
  static const json s = [] {
    const auto r = testing::run_testing_module("testing.service_layouts");
    if (r.status != 0) return json{{"error", r.output}};
    return json::parse(r.output, nullptr, false);
  }();
  return s;
}

TEST(ServiceProto, EveryMethodAgreesWithTheEndpointTable) {
  const json& s = service();
  ASSERT_TRUE(s.contains("methods")) << s.dump();
  EXPECT_EQ(s["service"], std::string(kServicePath.substr(1, kServicePath.size() - 2)));
  ASSERT_EQ(s["methods"].size(), kEndpointCount);
  for (std::size_t i = 0; i < kEndpointCount; ++i) {
    const EndpointSpec& e = kEndpoints[i];
    const json& m = s["methods"][i];
    SCOPED_TRACE(std::string(e.name));
    EXPECT_EQ(m["method"], std::string(e.method()));
    EXPECT_EQ(m["request"], std::string(e.request_message()));
    EXPECT_EQ(m["server_streaming"], true);
    EXPECT_EQ(m["client_streaming"], false);
    EXPECT_EQ(m["response"], "ResponseData");
    EXPECT_EQ(m["envelope"],
              (json{{{"name", "query_info"}, {"number", 1}, {"kind", "QueryInfo"}},
                    {{"name", "params"}, {"number", 2}, {"kind", m["params_message"]}}}));
    EXPECT_EQ(m["params"], table_fields(e)) << m["params_message"];
  }
}

// Endpoints that share a layout in the table share one parameter message in the .proto, and
// endpoints with layouts of their own have messages of their own.
TEST(ServiceProto, SharedLayoutsAreSharedMessages) {
  const json& s = service();
  ASSERT_TRUE(s.contains("methods")) << s.dump();
  ASSERT_EQ(s["methods"].size(), kEndpointCount);
  for (std::size_t i = 0; i < kEndpointCount; ++i) {
    for (std::size_t j = i + 1; j < kEndpointCount; ++j) {
      const bool same_layout = kEndpoints[i].layout.data() == kEndpoints[j].layout.data() &&
                               kEndpoints[i].layout.size() == kEndpoints[j].layout.size();
      const bool same_message =
          s["methods"][i]["params_message"] == s["methods"][j]["params_message"];
      // An empty layout is one layout, whatever span the table holds for it.
      const bool both_empty = kEndpoints[i].layout.empty() && kEndpoints[j].layout.empty();
      EXPECT_EQ(same_layout || both_empty, same_message)
          << kEndpoints[i].name << " and " << kEndpoints[j].name;
    }
  }
}

}  // namespace
}  // namespace velqor::endpoints
