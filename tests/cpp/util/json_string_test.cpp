#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "core/util/text.hpp"

namespace velqor::text {
namespace {

using namespace std::string_view_literals;

TEST(JsonString, QuotesAndEscapesOnlyWhatJsonRequires) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},  // the five short escapes
      {"\0\x01\x0b\x1f"sv, R"("\u0000\u0001\u000b\u001f")"},  // other controls, lower-case hex
      {"\x20\x7f/", "\"\x20\x7f/\""},  // space, DEL and the solidus as they are
      {"caf\xc3\xa9 \xff", "\"caf\xc3\xa9 \xff\""},  // bytes from 0x80 on copied unchanged
  };
  for (const auto& [in, want] : cases) {
    std::string out = "x=";
    append_json_string(out, in);
    EXPECT_EQ(out, "x=" + std::string(want)) << want;  // appended after what the buffer held
  }
}

}  // namespace
}  // namespace velqor::text
