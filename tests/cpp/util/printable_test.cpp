#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <charconv>
#include <string>
#include <vector>

#include "core/util/nonprintable_table.hpp"
#include "core/util/text.hpp"
#include "tests/cpp/support/python_oracle.hpp"

namespace velqor::text {
namespace {

TEST(Quoted, EscapesEveryCharacterThatIsNotPrintable) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain ~", R"("plain ~")"},
      {"\"\\\n\r\t", R"("\"\\\n\r\t")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
      {"\u0085\u00a0\u00ad", R"("\u{85}\u{a0}\u{ad}")"},                  // Cc, Zs, Cf
      {"\u200b\u2028\u2029\u3000", R"("\u{200b}\u{2028}\u{2029}\u{3000}")"},  // Cf, Zl, Zp, Zs
      {"\ue000\U000e0001\u0378", R"("\u{e000}\u{e0001}\u{378}")"},  // Co, Cf, unassigned
      {"é\u0301€字\U0001f600", "\"é\u0301€字\U0001f600\""},         // printable, marks included
      {"\xff", R"("\xff")"},                                         // not UTF-8
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(text::quoted(in), want) << want;
  // Where the only short escapes are \n, \r and \t, a NUL is a \u{...} escape like the rest.
  EXPECT_EQ(text::quoted(std::string("a\0b\x01\n", 5), NulEscape::CodePoint),
            R"("a\u{0}b\u{1}\n")");
}

// Outside bytes quoted whole up to the bound, cut past it on a character's boundary, with the
// size they had: never a NUL, never more than the bound of them.
TEST(Quoted, AnExcerptIsBoundedAndSaysHowLongTheTextWas) {
  const std::pair<std::string, std::string> cases[] = {
      {std::string("QU\0TE", 5), R"("QU\0TE")"},
      {std::string(8, 'a'), R"("aaaaaaaa")"},
      {std::string(9, 'a'), R"("aaaaaaaa"... (9 bytes))"},
      {std::string(7, 'a') + "\u00e9", R"("aaaaaaa"... (9 bytes))"},  // é not cut in half
      {std::string(9, '\0'), R"("\0\0\0\0\0\0\0\0"... (9 bytes))"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(text::quoted_excerpt(in, 8), want) << want;
  EXPECT_EQ(text::quoted_excerpt(std::string(1000, 'x')),
            "\"" + std::string(64, 'x') + "\"... (1000 bytes)");
}

// The generated table agrees with the interpreter's own str.isprintable on every code point. An
// interpreter of another Unicode version may only differ where one of the two versions had not
// yet assigned the character (unassigned characters are never printable, and assigned ones
// never become unassigned).
TEST(Printable, AgreesWithTheInterpreterOnEveryCodePoint) {
  const testing::PythonRun run = testing::run_testing_module("testing.unicode_printable");
  ASSERT_EQ(run.status, 0) << run.output;
  const auto oracle = nlohmann::json::parse(run.output);
  std::vector<bool> refused(0x110000, false);
  for (const auto& r : oracle["ranges"]) {
    for (std::uint32_t cp = r[0]; cp <= r[1].get<std::uint32_t>(); ++cp) refused[cp] = true;
  }
  auto version = [](std::string_view v) {
    std::vector<int> parts;
    for (std::size_t i = 0; i <= v.size();) {
      const std::size_t dot = std::min(v.find('.', i), v.size());
      int n = 0;
      std::from_chars(v.data() + i, v.data() + dot, n);
      parts.push_back(n);
      i = dot + 1;
    }
    return parts;
  };
  const auto ours = version(detail::kNonPrintableUnicode);
  const auto theirs = version(oracle["unicode"].get<std::string>());
  std::size_t differ = 0;
  for (char32_t cp = 0; cp < 0x110000; ++cp) {
    const bool printable = is_printable(cp);
    if (printable != refused[cp]) continue;
    // Allowed only for a character the older of the two versions leaves unassigned.
    const bool allowed = ours < theirs ? !printable : ours > theirs && printable;
    if (!allowed && differ++ < 10) {
      ADD_FAILURE() << std::hex << "U+" << static_cast<std::uint32_t>(cp) << ": ours "
                    << printable << ", the interpreter's " << !refused[cp];
    }
  }
  EXPECT_EQ(differ, 0u) << "regenerate core/util/nonprintable_table.hpp";
}

}  // namespace
}  // namespace velqor::text
