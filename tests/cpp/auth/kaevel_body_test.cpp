/*
 * Checks the parts of the Kaevel login that need no server: reading an answer, checking a session
 * id, writing a request body, judging a login URL and shortening an email. Each test walks a table
 * of inputs and expected results and shares no state with the others. Reading and checking are
 * separate steps: the parser takes the session id as any string, and validate_session_uuid judges
 * its form. The refused rows are mostly small changes to an accepted one, so each shows a single
 * rule.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/auth/kaevel.hpp"

namespace velqor::auth::kaevel {
namespace {

// A well-formed id: 36 characters, with hyphens at offsets 8, 13, 18 and 23 counted from 0.
constexpr const char* kId = "0f4d8a52-3c1b-4e7a-9b6d-2a5e8c7f1d30";

// Puts `rest` as it stands between the id and the closing brace, so it must bring its own leading
// comma. Nothing checks the result, which lets the malformed cases use it too.
std::string with_id(const std::string& rest = "") {
  return std::string(R"({"sessionId":")") + kId + "\"" + rest + "}";
}

TEST(KaevelAnswer, AcceptsTheListedShapes) {
  {
    // Unknown keys are passed over at both levels, whatever is nested in them.
    const auto r = detail::parse_auth_response(
        with_id(R"(,"user":{"email":"a@b.c","stockSubscription":3,"optionsSubscription":0,)"
                R"("indicesSubscription":-2,"interestRateSubscription":7,"extra":[1,{"x":null}]},)"
                R"("sessionCreated":"2024-01-01T00:00:00Z","other":{"deep":[[]]})"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->session_id, kId);
    ASSERT_TRUE(r->user.has_value());
    // The tiers are given in the order stock, options, indices, interest rate. Zero and negative
    // values are kept as values and do not count as absent.
    EXPECT_EQ(*r->user, (AuthUser{"a@b.c", 3, 0, -2, 7}));
    EXPECT_EQ(r->session_created, "2024-01-01T00:00:00Z");
  }
  const struct {
    std::string body;
    // A user of null counts as no user, but an empty object is a user with nothing set. Blanks
    // around the whole body are allowed.
    bool has_user;
  } absent[] = {
      {with_id(), false},
      {with_id(R"(,"user":null,"sessionCreated":null)"), false},
      {" \n" + with_id(R"(,"user":{})") + " \t\n", true},
      {with_id(R"(,"user":{"email":null,"stockSubscription":null})"), true},
  };
  for (const auto& c : absent) {
    const auto r = detail::parse_auth_response(c.body);
    ASSERT_TRUE(r.has_value()) << c.body;
    EXPECT_EQ(r->user.has_value(), c.has_user) << c.body;
    if (r->user) {
      // A field given as null is left unset, just like one that is not there.
      EXPECT_EQ(*r->user, AuthUser{}) << c.body;
    }
    EXPECT_FALSE(r->session_created.has_value()) << c.body;
  }
}

// A key given twice is refused even when both values are equal. A tier must be written as a plain
// integer: 1.0 and 1e2 are whole numbers and still refused. One step outside 32 bits, as
// 2147483648 or -2147483649, is refused and not wrapped. Text after the closing brace spoils the
// body, although blanks there do not.
TEST(KaevelAnswer, RefusesMalformedBodies) {
  const std::string cases[] = {
      "",
      "   ",
      "not json",
      "[]",
      R"("text")",
      R"({})",
      R"({"sessionId":null})",
      R"({"sessionId":5})",
      with_id() + "x",
      with_id() + "{}",
      with_id(R"(,"sessionId":"other")"),
      with_id(R"(,"user":{},"user":null)"),
      with_id(R"(,"sessionCreated":"a","sessionCreated":"b")"),
      with_id(R"(,"user":{"stockSubscription":1,"stockSubscription":1})"),
      with_id(R"(,"user":{"stockSubscription":1.5})"),
      with_id(R"(,"user":{"stockSubscription":1e2})"),
      with_id(R"(,"user":{"stockSubscription":1.0})"),
      with_id(R"(,"user":{"stockSubscription":"1"})"),
      with_id(R"(,"user":{"stockSubscription":true})"),
      with_id(R"(,"user":{"optionsSubscription":4294967296})"),
      with_id(R"(,"user":{"indicesSubscription":2147483648})"),
      with_id(R"(,"user":{"interestRateSubscription":-2147483649})"),
      with_id(R"(,"user":{"stockSubscription":99999999999999999999999})"),
      with_id(R"(,"user":{"email":3})"),
      with_id(R"(,"user":[])"),
      with_id(R"(,"user":"me")"),
      with_id(R"(,"sessionCreated":17)"),
      R"({"sessionId":"abc)",
  };
  for (const auto& body : cases) {
    EXPECT_FALSE(detail::parse_auth_response(body).has_value()) << body;
  }
  // The extremes of a 32-bit tier still fit.
  const auto r = detail::parse_auth_response(
      with_id(R"(,"user":{"stockSubscription":2147483647,"optionsSubscription":-2147483648})"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->user->stock_subscription, 2147483647);
  EXPECT_EQ(r->user->options_subscription, -2147483648);
}

// Length is judged first. "0f4d8a521-c1b-..." still has 36 characters, but offset 8 holds a 1
// where a hyphen belongs, so it is told as a hyphen fault. Capital hex digits are accepted.
TEST(KaevelAnswer, SessionUuidCheck) {
  const struct {
    std::string id;
    const char* reason;  // nullptr: valid
  } cases[] = {
      {kId, nullptr},
      {"0F4D8A52-3C1B-4E7A-9B6D-2A5E8C7F1D30", nullptr},
      {"", "uuid length must be 36"},
      {std::string(kId) + "0", "uuid length must be 36"},
      {"gf4d8a52-3c1b-4e7a-9b6d-2a5e8c7f1d30", "uuid non-hex char"},
      {"0f4d8a521-c1b-4e7a-9b6d-2a5e8c7f1d30", "uuid hyphen offset"},
      {"0f4d8a52-3c1b-4e7a-9b6d-2a5e8c7f1d3 ", "uuid non-hex char"},
      {"0f4d8a52-3c1b-4e7a-9b6d+2a5e8c7f1d30", "uuid hyphen offset"},
  };
  for (const auto& c : cases) {
    const auto v = validate_session_uuid(c.id);
    if (c.reason) {
      ASSERT_FALSE(v.has_value()) << c.id;
      EXPECT_EQ(v.error(), c.reason) << c.id;
    } else {
      EXPECT_TRUE(v.has_value()) << c.id;
    }
  }
}

TEST(KaevelRequest, BodyKeysInOrderAndOnlyWithValues) {
  const struct {
    Credentials creds;
    // When true, the body ends with an authEnv object of envType STAGE.
    bool staging;
    std::string body;
  } cases[] = {
      {Credentials::email_password("me@x.io", "pw"), false,
       R"({"email":"me@x.io","password":"pw"})"},
      {Credentials::email_password("me@x.io", "p\"w\\\n\x01"), true,
       R"({"email":"me@x.io","password":"p\"w\\\n\u0001","authEnv":{"envType":"STAGE"}})"},
      {Credentials::api_key("k-1"), false, R"({"apiKey":"k-1"})"},
      {Credentials::api_key_with_email("me@x.io", "k-1"), true,
       R"({"apiKey":"k-1","authEnv":{"envType":"STAGE"}})"},
      {Credentials::email_password("me@x.io", "pässwörd"), false,
       R"({"email":"me@x.io","password":"pässwörd"})"},
  };
  for (const auto& c : cases) {
    const auto body = detail::encode_auth_request(c.creds, c.staging);
    ASSERT_TRUE(body.has_value()) << c.body;
    EXPECT_EQ(*body, c.body);
  }
  // The byte 0xff cannot occur in UTF-8. The error names the field and does not show the key.
  const auto bad = detail::encode_auth_request(Credentials::api_key("\xff\xfe"), false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(),
            "Authentication error (ServerError): failed to encode auth request: apiKey is not "
            "valid UTF-8");
}

TEST(KaevelUrl, HttpsOnlyButForLoopbackHosts) {
  const struct {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://auth.example.com/login", true},
      {"HTTPS://auth.example.com/login", true},
      {"http://127.0.0.1:8080/login", true},
      {"http://127.12.0.9/login", true},
      {"http://localhost:1/x", true},
      {"http://LocalHost/x", true},
      {"http://[::1]:9/x", true},
      {"http://auth.example.com/login", false},
      {"http://128.0.0.1/login", false},
      {"http://[::2]/login", false},
      {"http://localhost.example.com/x", false},
      {"ftp://auth.example.com/x", false},
      {"not a url at all", true},  // fails later as a send failure
  };
  for (const auto& c : cases) {
    const auto r = check_login_url(c.url);
    EXPECT_EQ(r.has_value(), c.allowed) << c.url;
    if (!r) {
      // The same text for each refused URL, without the URL in it. The rule stands there twice,
      // once inside the parentheses and once after them.
      EXPECT_EQ(r.error().display(),
                "configuration error (auth.kaevel_url: the login URL must use https unless its "
                "host is a loopback address (127.0.0.0/8, ::1, localhost)): auth.kaevel_url: the "
                "login URL must use https unless its host is a loopback address (127.0.0.0/8, "
                "::1, localhost)")
          << c.url;
    }
  }
}

// Keeps at most three characters before the first @ and everything after it, so "ab@c@d" becomes
// "ab...@c@d". Characters are counted, not bytes: "äöüß" is cut to "äöü", which is six bytes. If
// either side of the @ is empty, or there is no @, nothing of the input is shown.
TEST(KaevelLog, RedactEmail) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"ab@x.io", "ab...@x.io"},    {"abcdef@x.io", "abc...@x.io"}, {"@x.io", "<redacted>"},
      {"abc@", "<redacted>"},       {"no-at-sign", "<redacted>"},   {"ab@c@d", "ab...@c@d"},
      {"äöüß@x.io", "äöü...@x.io"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_email(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace velqor::auth::kaevel
