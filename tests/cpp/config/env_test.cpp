/*
 * Checks how text from the process environment or a .env file becomes configuration. The first
 * tests take the small steps alone: splitting .env lines, reading a port, reading one variable.
 * The OverridePass tests then run the same cases through both sources, starting from the
 * production defaults, and look at the resulting Config, the warnings and the status. The last
 * tests load whole presets and files, where the order of overrides and the preset's own switch
 * matters. Variables are process-wide state, so the fixture clears the library's own before each
 * test that uses it.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/config/config.hpp"
#include "core/config/dotenv.hpp"
#include "core/config/env.hpp"
#include "core/config/keys.hpp"
#include "core/util/text.hpp"
#include "tests/cpp/support/log_capture.hpp"
#include "tests/cpp/support/scoped_env.hpp"

namespace velqor::config {
namespace {

using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempFile;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The two sources report a skipped value in different words; OverridePass::warning() picks the one
// that fits the source under test.
constexpr std::string_view kEnvWarning = "ignoring malformed env var; keeping hardcoded default";
constexpr std::string_view kDotEnvWarning =
    "ignoring malformed .env value; keeping hardcoded default";

// Starts every test from an environment without any of the library's variables.
class EnvTest : public ::testing::Test {
 protected:
  // Walks the key table and not a list of its own, so a variable added to the table is cleared as
  // well. Keys without a variable have an empty name and are passed over.
  EnvTest() {
    for (const Key& k : keys()) {
      if (!k.env.empty()) env_.unset(k.env);
    }
  }
  ScopedEnv env_;
};

// Keeps the parser's order, so the cases check that too: for A=1, B=2, A=3 the result is A=3 then
// B=2, as a repeated key replaces the value in its first place.
Pairs entries_of(std::string_view text) {
  Pairs out;
  for (const auto& e : parse_dotenv(text)) out.emplace_back(e.key, e.value);
  return out;
}

TEST(DotEnvGrammar, ParsesLinesAsWritten) {
  struct Case {
    std::string_view text;
    Pairs entries;
  };
  // Quotes come off when the same mark stands at both ends, so an unmatched or a single one stays
  // part of the value. A # after the value is text, not a comment, and neither $HOME nor \n is
  // expanded. The word export is dropped when a space and a key follow it; exportA and a bare
  // export are keys themselves. Lines with no equals sign or no key yield nothing.
  const Case cases[] = {
      {"", {}},
      {"A=1\nB=2", {{"A", "1"}, {"B", "2"}}},
      {"A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"export QUORVIN_CLIENT_TYPE = 'abc' ", {{"QUORVIN_CLIENT_TYPE", "abc"}}},
      {"  export   A=1  ", {{"A", "1"}}},
      {"exportA=1\nexport=2", {{"exportA", "1"}, {"export", "2"}}},
      {"# comment\n  # indented comment\nno equals sign\n=value\n   \n\nK=v", {{"K", "v"}}},
      {"K=\"abc", {{"K", "\"abc"}}},
      {"K='abc\"", {{"K", "'abc\""}}},
      {"K=\"", {{"K", "\""}}},
      {"K=\"\"", {{"K", ""}}},
      {"K=\" spaced \"", {{"K", " spaced "}}},
      {"K=x # note", {{"K", "x # note"}}},
      {"K=a=b", {{"K", "a=b"}}},
      {"K=$HOME\\n", {{"K", "$HOME\\n"}}},
      {"A=1\nB=2\nA=3", {{"A", "3"}, {"B", "2"}}},
      {"\u00a0K\u2003=\u3000v\u00a0", {{"K", "v"}}},
      {"K=", {{"K", ""}}},
  };
  for (const Case& c : cases) EXPECT_EQ(entries_of(c.text), c.entries) << c.text;
}

TEST(DotEnvGrammar, FindSkipsValuesThatAreBlank) {
  // Blankness is judged after the quotes are gone: B holds one space and counts as absent. D is
  // not blank, so it comes back with its quoted spaces, while C was trimmed by the parser because
  // it has no quotes.
  const auto entries = parse_dotenv("A=  \nB=' '\nC= x \nD=\" y \"");
  EXPECT_EQ(find_dotenv_value(entries, "A"), std::nullopt);
  EXPECT_EQ(find_dotenv_value(entries, "B"), std::nullopt);
  EXPECT_EQ(find_dotenv_value(entries, "C"), "x");
  EXPECT_EQ(find_dotenv_value(entries, "D"), " y ");
  EXPECT_EQ(find_dotenv_value(entries, "c"), std::nullopt);  // keys match exactly
  EXPECT_EQ(find_dotenv_value(entries, "E"), std::nullopt);
}

TEST(PortNumbers, AcceptOnlyPlainDecimalsFrom1To65535) {
  // The range has to be checked before narrowing to 16 bits, where 65536 would turn into 0 and
  // 70000 into 4464. The twenty nines do not fit even 64 bits. One leading plus and leading zeros
  // are accepted, so 008443 reads as 8443.
  const std::pair<std::string_view, std::optional<std::uint16_t>> cases[] = {
      {"8443", 8443},
      {" 8443 ", 8443},
      {"+8443", 8443},
      {"008443", 8443},
      {"1", 1},
      {"65535", 65535},
      {"0", std::nullopt},
      {"000", std::nullopt},
      {"-1", std::nullopt},
      {"70000", std::nullopt},
      {"65536", std::nullopt},
      {"84 43", std::nullopt},
      {"abc", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"++1", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& [text, port] : cases) EXPECT_EQ(parse_port(text), port) << text;
}

TEST_F(EnvTest, ReadEnvVarTrimsAndTreatsBlankOrNonUtf8AsAbsent) {
  // The padding includes a no-break space and an em space, so trimming has to know Unicode spaces
  // and not just ASCII ones.
  env_.set("QUORVIN_CLIENT_TYPE", "\u00a0 abc \u2003\t");
  EXPECT_EQ(read_env_var("QUORVIN_CLIENT_TYPE"), "abc");
  env_.set("QUORVIN_CLIENT_TYPE", " \t ");
  EXPECT_EQ(read_env_var("QUORVIN_CLIENT_TYPE"), std::nullopt);
  // The byte 0xff occurs nowhere in UTF-8. The whole value is dropped, not cut down to its
  // readable start.
  env_.set("QUORVIN_CLIENT_TYPE", "ab\xff");
  EXPECT_EQ(read_env_var("QUORVIN_CLIENT_TYPE"), std::nullopt);
  env_.unset("QUORVIN_CLIENT_TYPE");
  EXPECT_EQ(read_env_var("QUORVIN_CLIENT_TYPE"), std::nullopt);
}

// The two override passes differ only in where values come from and in their texts; every
// case below runs through both.
enum class From { Env, DotEnv };

// Holds copies of the events and the text, because the capture they come from ends with run().
struct PassResult {
  Status status;
  Config config;
  std::vector<obs::Event> warnings;
  std::string log_text;  // every event of the pass, all levels
};

// Takes the cleared environment from EnvTest and the source from the test parameter, so a test
// body is written once and does not need to know which source it runs on.
class OverridePass : public EnvTest, public ::testing::WithParamInterface<From> {
 protected:
  // Each call starts from fresh production defaults, so cases in a loop do not affect one another.
  // The result carries the status as well, since a pass may fail.
  PassResult run(const Pairs& vars) {
    LogCapture logs;
    Config c = Config::production();
    Status s;
    if (GetParam() == From::Env) {
      // The fixture cleared these once per test, but a test calls run() several times, and a
      // variable set by the previous case would otherwise still apply.
      for (const Key& k : keys()) {
        if (!k.env.empty()) env_.unset(k.env);
      }
      for (const auto& [k, v] : vars) env_.set(k, v);
      s = apply_env_overrides(c);
    } else {
      std::string text;
      // Values are written without quotes, so the .env parser trims them just as the environment
      // pass trims its variables. A value with a line break in it, or wrapped in matching quotes,
      // would not arrive as given.
      for (const auto& [k, v] : vars) text += k + "=" + v + "\n";
      s = apply_dotenv_overrides(c, DotEnvFile::from_text(text));
    }
    std::vector<obs::Event> warnings;
    for (const auto& e : logs.events()) {
      if (e.level == obs::Level::Warn) warnings.push_back(e);
    }
    return {std::move(s), std::move(c), std::move(warnings), logs.all_text()};
  }
  std::string_view warning() const {
    return GetParam() == From::Env ? kEnvWarning : kDotEnvWarning;
  }
  std::string_view origin() const { return GetParam() == From::Env ? "env var" : ".env value"; }
};

TEST_P(OverridePass, PortsAndUrlsAreStoredOrSkippedWithOneWarning) {
  struct Case {
    std::string var, value;
    std::uint16_t port;
    std::string url;
    bool warns;
  };
  const std::string url = std::string(kProdKaevelUrl);
  const std::vector<Case> cases = {
      {"QUORVIN_MARKET_DATA_PORT", " 8443 ", 8443, url, false},
      {"QUORVIN_MARKET_DATA_PORT", "+8443", 8443, url, false},
      {"QUORVIN_MARKET_DATA_PORT", "0", 443, url, true},
      {"QUORVIN_MARKET_DATA_PORT", "-1", 443, url, true},
      {"QUORVIN_MARKET_DATA_PORT", "70000", 443, url, true},
      {"QUORVIN_MARKET_DATA_PORT", "84 43", 443, url, true},
      {"QUORVIN_MARKET_DATA_PORT", "abc", 443, url, true},
      {"QUORVIN_MARKET_DATA_PORT", "   ", 443, url, false},
      {"QUORVIN_KAEVEL_URL", "http://127.0.0.1:9/login", 443, "http://127.0.0.1:9/login", false},
      {"QUORVIN_KAEVEL_URL", "https://auth.test/x", 443, "https://auth.test/x", false},
      {"QUORVIN_KAEVEL_URL", "HTTPS://auth.test/x", 443, url, true},
      {"QUORVIN_KAEVEL_URL", "ftp://auth.test/x", 443, url, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.var + "=" + c.value);
    PassResult r = run({{c.var, c.value}});
    ASSERT_TRUE(r.status);
    EXPECT_EQ(r.config.market_data.port, c.port);
    EXPECT_EQ(r.config.auth.kaevel_url, c.url);
    // Stops the test on a wrong count, because the first warning is read by index below.
    ASSERT_EQ(r.warnings.size(), c.warns ? 1u : 0u);
    if (c.warns) {
      const obs::Event& w = r.warnings[0];
      EXPECT_EQ(w.target, "velqor::config::env");
      EXPECT_EQ(w.message, warning());
      const std::string trimmed(text::trim(c.value));
      EXPECT_EQ(w.fields, (std::vector<std::pair<std::string, std::string>>{{"env", c.var},
                                                                            {"value", trimmed}}));
    }
  }
}

TEST_P(OverridePass, MarketDataTlsTakesOnlyTheFourFlagTexts) {
  struct Case {
    std::string value;
    bool tls;
    bool warns;
  };
  // The default is true, so a text that is not understood, such as no or 00, leaves TLS on and
  // warns. Case and outer spaces do not matter for the accepted ones.
  const std::vector<Case> cases = {{"0", false, false}, {" FALSE ", false, false},
                                   {"1", true, false},  {"True", true, false},
                                   {"no", true, true},  {"00", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    PassResult r = run({{"QUORVIN_MARKET_DATA_TLS", c.value}, {"QUORVIN_MARKET_DATA_HOST", "::1"}});
    ASSERT_TRUE(r.status);
    EXPECT_EQ(r.config.market_data.tls, c.tls);
    EXPECT_EQ(r.warnings.size(), c.warns ? 1u : 0u);
  }
}

// A time-out of every request of the process's clients (a nightly job's long pulls) set once:
// a whole number of seconds, 0 included (read as the default when a call starts); anything else
// keeps the default with one warning.
TEST_P(OverridePass, RequestTimeoutTakesAWholeNumberOfSeconds) {
  struct Case {
    std::string value;
    std::uint64_t secs;
    bool warns;
  };
  // 18446744073709551615 is the largest unsigned 64-bit number. One more must keep the default of
  // 300; wrapped around it would become 0, which is itself an accepted value.
  const std::vector<Case> cases = {
      {" 3600 ", 3600, false}, {"+900", 900, false}, {"0", 0, false},
      {"18446744073709551615", 18'446'744'073'709'551'615u, false},
      {"18446744073709551616", 300, true}, {"-5", 300, true}, {"60s", 300, true},
      {"1e3", 300, true}, {"1 0", 300, true}, {"+", 300, true}, {"   ", 300, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    PassResult r = run({{"QUORVIN_REQUEST_TIMEOUT_SECS", c.value}});
    ASSERT_TRUE(r.status);
    EXPECT_EQ(r.config.market_data.request_timeout_secs, c.secs);
    ASSERT_EQ(r.warnings.size(), c.warns ? 1u : 0u);
    if (c.warns) {
      EXPECT_EQ(r.warnings[0].message, warning());
      EXPECT_EQ(r.warnings[0].fields,
                (std::vector<std::pair<std::string, std::string>>{
                    {"env", "QUORVIN_REQUEST_TIMEOUT_SECS"}, {"value", std::string(text::trim(c.value))}}));
    }
  }
}

TEST_P(OverridePass, HostsClientTypeAndEnvironments) {
  // The host and the environment are given in one pass, as are the streaming host and port, to
  // show how they combine.
  PassResult r = run({{"QUORVIN_MARKET_DATA_HOST", " md.test "},
                      {"QUORVIN_CLIENT_TYPE", "  my-client "},
                      {"QUORVIN_STREAMING_HOST", "feed.test"},
                      {"QUORVIN_STREAMING_PORT", "30000"},
                      {"QUORVIN_MARKET_DATA_TYPE", " stage "}});
  ASSERT_TRUE(r.status) << r.status.error().display();
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_EQ(r.config.market_data_environment, MarketDataEnvironment::STAGE);
  EXPECT_EQ(r.config.market_data.host, "md.test");  // the override wins over STAGE's host
  EXPECT_EQ(r.config.auth.client_type, "my-client");
  // The production list has four servers, and the single host and port variables replace the first
  // entry alone; the others keep their own host and port 20001.
  ASSERT_EQ(r.config.streaming.hosts.size(), 4u);
  EXPECT_EQ(r.config.streaming.hosts[0], (StreamingHost{"feed.test", 30000}));
  EXPECT_EQ(r.config.streaming.hosts[1], (StreamingHost{std::string(kStreamingHost1), 20001}));
  EXPECT_EQ(r.config.streaming.hosts[3], (StreamingHost{std::string(kStreamingHost2), 20001}));

  // Without a host override the switch brings in the environment's own host, and DEV replaces the
  // four streaming servers with one. The names are matched without regard to case.
  PassResult stage =
      run({{"QUORVIN_MARKET_DATA_TYPE", "Stage"}, {"QUORVIN_STREAMING_TYPE", "dev"}});
  ASSERT_TRUE(stage.status);
  EXPECT_EQ(stage.config.market_data.host, kStageMarketDataHost);
  EXPECT_EQ(stage.config.market_data.port, 443);
  EXPECT_EQ(stage.config.streaming_environment, StreamingEnvironment::DEV);
  EXPECT_EQ(stage.config.streaming.hosts,
            (std::vector<StreamingHost>{{std::string(kStreamingHost1), 20200}}));
}

TEST_P(OverridePass, ServerListAndPinsAreCommaSeparated) {
  const std::string pin(64, 'b');
  PassResult r = run({{"QUORVIN_STREAMING_HOSTS", "a.test:1, b.test:2"},
                      {"QUORVIN_STREAMING_PORT", "30000"},
                      {"QUORVIN_STREAMING_SPKI_PINS", std::string(kBuiltInSpkiPin) + "," + pin},
                      {"QUORVIN_STREAMING_TYPE", "dev"}});
  ASSERT_TRUE(r.status) << r.status.error().display();
  // The list wins over the DEV preset; the port override still redirects its first entry.
  EXPECT_EQ(r.config.streaming.hosts,
            (std::vector<StreamingHost>{{"a.test", 30000}, {"b.test", 2}}));
  EXPECT_EQ(r.config.streaming.spki_pins, std::string(kBuiltInSpkiPin) + "," + pin);
  // The key returns the list text as it was given, not one rebuilt from the hosts: it still reads
  // a.test:1 although that entry now has port 30000, and the space after the comma is kept. On
  // plain production settings no list was given, so the key has no value.
  const Key* hosts = find_key("streaming.hosts");
  ASSERT_NE(hosts, nullptr);
  EXPECT_EQ(std::get<std::string_view>(hosts->get(r.config)), "a.test:1, b.test:2");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(hosts->get(Config::production())));
}

TEST_P(OverridePass, UnknownEnvironmentNamesFailWithTheVariableAndTheQuotedValue) {
  struct Case {
    std::string var, value, detail;
  };
  const std::string o(origin());
  const Case cases[] = {
      {"QUORVIN_MARKET_DATA_TYPE", " staging ",
       o + " QUORVIN_MARKET_DATA_TYPE=\"staging\" is not a market-data environment; expected "
           "\"PROD\" or \"STAGE\""},
      {"QUORVIN_MARKET_DATA_TYPE", "dev",
       o + " QUORVIN_MARKET_DATA_TYPE=\"dev\" is not a market-data environment; expected "
           "\"PROD\" or \"STAGE\""},
      {"QUORVIN_STREAMING_TYPE", "a\"b\\c\x01",
       o + " QUORVIN_STREAMING_TYPE=\"a\\\"b\\\\c\\u{1}\" is not a streaming environment; "
           "expected \"PROD\", \"STAGE\" or \"DEV\""},
  };
  for (const Case& c : cases) {
    PassResult r = run({{c.var, c.value}});
    // A bad port or URL is skipped with a warning, but an unknown environment name ends the pass
    // with an error.
    ASSERT_FALSE(r.status) << c.value;
    // The detail stands twice, once inside the parentheses from the error's kind and once after
    // them as its message.
    EXPECT_EQ(r.status.error().display(),
              "configuration error (" + c.var + ": " + c.detail + "): " + c.var + ": " + c.detail);
    const auto* kind =
        std::get_if<ConfigErrorKind::InvalidValue>(&r.status.error().get<Error::Config>()->kind.v);
    ASSERT_NE(kind, nullptr);
    EXPECT_EQ(kind->field, c.var);
  }
}

// The console key is a client secret: it overrides like any text but appears in no event.
TEST_P(OverridePass, ConsoleKeyOverridesAndIsNeverLogged) {
  constexpr std::string_view kKey = "console-key-under-test-4711";
  // The bad port and URL are there to cause warnings that print their values, which gives the
  // search for the key some text to look through.
  PassResult r = run({{"QUORVIN_CONSOLE_KEY", "  " + std::string(kKey) + " "},
                      {"QUORVIN_MARKET_DATA_PORT", "bad"},
                      {"QUORVIN_KAEVEL_URL", "nope"}});
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.config.auth.console_key, kKey);
  // One for the port and one for the URL; the key adds none.
  EXPECT_EQ(r.warnings.size(), 2u);
  EXPECT_NE(r.log_text.find("bad"), std::string::npos);  // the capture did see the pass
  EXPECT_EQ(r.log_text.find(kKey), std::string::npos) << r.log_text;

  // Blank means not given, so the built-in key stays and is not replaced by an empty one.
  PassResult blank = run({{"QUORVIN_CONSOLE_KEY", "   "}});
  EXPECT_EQ(blank.config.auth.console_key, "c7e24b91-0a5f-4d38-b6e2-91f07d3a5c84");
}

// Runs each OverridePass test once per source. The function names the runs, which would otherwise
// end in 0 and 1; GoogleTest wants these names unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(BothSources, OverridePass, ::testing::Values(From::Env, From::DotEnv),
                         [](const auto& info) {
                           return info.param == From::Env ? "Environment" : "DotEnv";
                         });

TEST_F(EnvTest, NonUtf8VariablesAreIgnored) {
  // 0xc3 opens a two-byte sequence, but 0x28 cannot continue it, so the value is not UTF-8.
  env_.set("QUORVIN_CLIENT_TYPE", "\xc3\x28");
  // Read as text this would be an unknown environment name and the load would fail, so a
  // successful load shows that the variable was ignored.
  env_.set("QUORVIN_MARKET_DATA_TYPE", "\xff");
  auto c = Config::production_from_env();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->auth.client_type, "core-velqor");
  EXPECT_EQ(c->market_data_environment, MarketDataEnvironment::PROD);
}

TEST_F(EnvTest, PresetsTakeExactlyOneOverrideSourceThenTheirOwnSwitch) {
  // These stay set for the presets below, so each preset meets the same variables and differs just
  // in its own switch.
  env_.set("QUORVIN_CLIENT_TYPE", "from-env");
  env_.set("QUORVIN_MARKET_DATA_TYPE", "PROD");
  env_.set("QUORVIN_STREAMING_TYPE", "STAGE");

  auto prod = Config::production_from_env();
  ASSERT_TRUE(prod);
  EXPECT_EQ(prod->auth.client_type, "from-env");
  EXPECT_EQ(prod->streaming_environment, StreamingEnvironment::STAGE);

  auto stage = Config::stage_from_env();  // forces STAGE although the variable says PROD
  ASSERT_TRUE(stage);
  EXPECT_EQ(stage->market_data_environment, MarketDataEnvironment::STAGE);
  EXPECT_EQ(stage->market_data.host, kStageMarketDataHost);
  EXPECT_EQ(stage->streaming_environment, StreamingEnvironment::STAGE);

  auto dev = Config::dev_from_env();  // forces DEV although the variable says STAGE
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->streaming_environment, StreamingEnvironment::DEV);
  // The dev switch touches the streaming side alone; market data stays on PROD.
  EXPECT_EQ(dev->market_data_environment, MarketDataEnvironment::PROD);

  // A .env preset never reads the process environment.
  TempFile file("QUORVIN_MARKET_DATA_PORT=9443\n");
  auto dotenv = Config::from_dotenv(file.path());
  ASSERT_TRUE(dotenv) << dotenv.error().display();
  // The environment still holds from-env and STAGE at this point, so the defaults seen in these
  // two checks prove that neither was read.
  EXPECT_EQ(dotenv->auth.client_type, "core-velqor");
  EXPECT_EQ(dotenv->streaming_environment, StreamingEnvironment::PROD);
  EXPECT_EQ(dotenv->market_data.port, 9443);

  env_.set("QUORVIN_MARKET_DATA_HOST", "md.test");
  auto pinned = Config::stage_from_env();  // a host override survives the preset's switch
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->market_data.host, "md.test");

  // The preset would force DEV anyway, yet the unknown name is still refused: the overrides are
  // applied first, and their error ends the load before the switch.
  env_.set("QUORVIN_STREAMING_TYPE", "qa");
  auto bad = Config::dev_from_env();
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().display().find("QUORVIN_STREAMING_TYPE=\"qa\""), std::string::npos);
}

TEST_F(EnvTest, FromDotEnvFile) {
  // Mixes CRLF line ends, a comment, export and both kinds of quotes in one file. The password
  // line does not stop the load.
  TempFile file(
      "# deployment settings\r\n"
      "export QUORVIN_MARKET_DATA_HOST=\"md.test\"\r\n"
      "QUORVIN_STREAMING_TYPE='STAGE'\r\n"
      "QUORVIN_CONSOLE_KEY=k-from-file\r\n"
      "QUORVIN_PASSWORD=unused-here\r\n");
  auto c = Config::from_dotenv(file.path());
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(c->market_data.host, "md.test");
  EXPECT_EQ(c->auth.console_key, "k-from-file");
  EXPECT_EQ(c->streaming.hosts,
            (std::vector<StreamingHost>{{std::string(kStreamingHost1), 20100}}));

  // An empty file is valid and leaves the production defaults as they are.
  TempFile empty("");
  auto defaults = Config::from_dotenv(empty.path());
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->market_data.host, kProdMarketDataHost);

  TempFile bad_env("QUORVIN_MARKET_DATA_TYPE=qa\n");
  auto bad = Config::from_dotenv(bad_env.path());
  ASSERT_FALSE(bad);
  // The message field holds the detail alone, without the prefix that display() puts before it.
  EXPECT_EQ(bad.error().get<Error::Config>()->message,
            "QUORVIN_MARKET_DATA_TYPE: .env value QUORVIN_MARKET_DATA_TYPE=\"qa\" is not a "
            "market-data environment; expected \"PROD\" or \"STAGE\"");
}

TEST_F(EnvTest, UnreadableDotEnvFileIsAConfigIoError) {
  const std::string missing = "/nonexistent-velqor-dir/settings.env";
  auto r = Config::from_dotenv(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "configuration error (config file I/O: failed to read .env file " + missing +
                ": No such file or directory (os error 2)): .env file unreadable");
  const auto* e = r.error().get<Error::Config>();
  // The system's own error is kept as the source, so a caller can get at it without taking the
  // longer text apart.
  ASSERT_NE(e->source, nullptr);
  EXPECT_EQ(e->source->display(), "No such file or directory (os error 2)");

  // The file can be opened but is not UTF-8, and it fails with the same message as a missing one.
  // A single environment variable with such bytes is merely ignored, whereas here the whole file
  // is refused.
  TempFile not_utf8("QUORVIN_CLIENT_TYPE=\xff\xfe\n");
  auto bad = Config::from_dotenv(not_utf8.path());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().get<Error::Config>()->message, ".env file unreadable");
}

}  // namespace
}  // namespace velqor::config
