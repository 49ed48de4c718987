// The six text enumerations of request parameters (`Right`, `Venue`, `Interval`, `RateType`,
// `RequestType`, `Version`): each member's attribute and the value text it stands for wherever a
// text parameter takes one. No Python here: the classes are made from it (fluent.cpp), and the
// type information's facts tool reads the texts.
#pragma once

#include <span>
#include <string_view>

namespace velqor::py {

struct EnumMemberDef {
  std::string_view attribute;  // "M_1"
  std::string_view value;      // "1m"
};
struct EnumDef {
  std::string_view name;
  std::span<const EnumMemberDef> members;
};

namespace enum_members {
inline constexpr EnumMemberDef kRight[] = {{"CALL", "call"}, {"PUT", "put"}, {"BOTH", "both"}};
inline constexpr EnumMemberDef kVenue[] = {{"NQB", "nqb"}, {"UTP_CTA", "utp_cta"}};
inline constexpr EnumMemberDef kInterval[] = {
    {"TICK", "tick"}, {"MS_10", "10ms"}, {"MS_100", "100ms"}, {"MS_500", "500ms"}, {"S_1", "1s"},
    {"S_5", "5s"},    {"S_10", "10s"},   {"S_15", "15s"},     {"S_30", "30s"},     {"M_1", "1m"},
    {"M_5", "5m"},    {"M_10", "10m"},   {"M_15", "15m"},     {"M_30", "30m"},     {"H_1", "1h"}};
inline constexpr EnumMemberDef kRateType[] = {{"SOFR", "sofr"},
                                              {"TREASURY_M1", "treasury_m1"},
                                              {"TREASURY_M3", "treasury_m3"},
                                              {"TREASURY_M6", "treasury_m6"},
                                              {"TREASURY_Y1", "treasury_y1"},
                                              {"TREASURY_Y2", "treasury_y2"},
                                              {"TREASURY_Y3", "treasury_y3"},
                                              {"TREASURY_Y5", "treasury_y5"},
                                              {"TREASURY_Y7", "treasury_y7"},
                                              {"TREASURY_Y10", "treasury_y10"},
                                              {"TREASURY_Y20", "treasury_y20"},
                                              {"TREASURY_Y30", "treasury_y30"}};
inline constexpr EnumMemberDef kRequestType[] = {
    {"TRADE", "trade"}, {"QUOTE", "quote"}, {"EOD", "eod"}, {"OHLC", "ohlc"}};
inline constexpr EnumMemberDef kVersion[] = {{"LATEST", "latest"}, {"V1", "1"}};

}  // namespace enum_members

// In registration order.
inline constexpr EnumDef kValueEnums[] = {{"Right", enum_members::kRight},
                                          {"Venue", enum_members::kVenue},
                                          {"Interval", enum_members::kInterval},
                                          {"RateType", enum_members::kRateType},
                                          {"RequestType", enum_members::kRequestType},
                                          {"Version", enum_members::kVersion}};

}  // namespace velqor::py
