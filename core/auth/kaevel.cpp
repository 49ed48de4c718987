/*
 * Turns credentials into the login's JSON request and the JSON answer into an AuthResponse, and
 * checks the login URL and the session identifier; nothing here touches the network.
 * parse_auth_response drives AnswerSax, a state machine fed by the parser's events, whose first
 * false return ends the parse. Only after a complete parse does take() hand the fields over. The
 * identifier's form is not judged during the parse, so validate_session_uuid has to be run on the
 * result.
 */
#include "core/auth/kaevel.hpp"

#include <curl/curl.h>

#include <array>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/observability/log.hpp"
#include "core/util/host.hpp"
#include "core/util/overloaded.hpp"
#include "core/util/text.hpp"

namespace velqor::auth::kaevel {
namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
// Strings that the URL calls hand out belong to libcurl's allocator and must go back through
// curl_free.
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};
using CurlText = std::unique_ptr<char, CurlFree>;

// SAX handler of the answer: tracks where it is (top object, "user" object, or inside a value
// that is ignored) and fails on the first violation.
class AnswerSax : public nlohmann::json_sax<nlohmann::json> {
 public:
  using json = nlohmann::json;

  // Moves the fields out, so it can be called only once. A complete object without a "sessionId"
  // still gives nullopt.
  std::optional<AuthResponse> take() {
    if (!done_ || !session_id_) return std::nullopt;
    AuthResponse r;
    r.session_id = std::move(*session_id_);
    r.user = std::move(user_);
    r.session_created = std::move(created_);
    return r;
  }

  bool null() override { return value(Null{}); }
  bool boolean(bool) override { return value(Other{}); }
  bool number_integer(json::number_integer_t v) override { return value(Int{v}); }
  // The parser reports integers without a minus sign here, so a tier of 3 arrives this way. Above
  // INT64_MAX the cast would turn negative; such a number is passed as Other, which only an
  // ignored key accepts.
  bool number_unsigned(json::number_unsigned_t v) override {
    if (v > static_cast<json::number_unsigned_t>(INT64_MAX)) return value(Other{});
    return value(Int{static_cast<std::int64_t>(v)});
  }
  // A tier written 3.0 arrives here and is refused, though its value is whole.
  bool number_float(json::number_float_t, const json::string_t&) override { return value(Other{}); }
  bool string(json::string_t& s) override { return value(Str{&s}); }
  bool binary(json::binary_t&) override { return false; }

  bool start_object(std::size_t) override {
    // Inside an ignored value only the nesting is counted. For {"x":{"y":[1]}} the depth goes 1,
    // 2, 1, 0, and where_ stays TopValue until the last step.
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    switch (where_) {
      case Where::Start:
        where_ = Where::Top;
        return true;
      case Where::TopValue:
        if (key_ == Key::User) {
          where_ = Where::User;
          // Created before any key of the object is read, because value() and tier_slot()
          // dereference user_ without a test.
          user_.emplace();
          return true;
        }
        if (key_ == Key::Ignored) {
          skip_depth_ = 1;
          return true;
        }
        return false;
      case Where::UserValue:
        if (key_ == Key::Ignored) {
          skip_depth_ = 1;
          return true;
        }
        return false;
      default:
        return false;
    }
  }
  bool end_object() override {
    if (skip_depth_ > 0) return end_skipped();
    if (where_ == Where::User) {
      where_ = Where::Top;
      return true;
    }
    if (where_ == Where::Top) {
      where_ = Where::End;
      done_ = true;
      return true;
    }
    return false;
  }
  bool start_array(std::size_t) override {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    if ((where_ == Where::TopValue || where_ == Where::UserValue) && key_ == Key::Ignored) {
      skip_depth_ = 1;
      return true;
    }
    return false;
  }
  bool end_array() override { return skip_depth_ > 0 && end_skipped(); }

  bool key(json::string_t& k) override {
    if (skip_depth_ > 0) return true;
    if (where_ == Where::Top) {
      // Names are matched by level: "email" beside "user", or "sessionId" inside it, is an ignored
      // key.
      key_ = k == "sessionId"        ? Key::SessionId
             : k == "user"           ? Key::User
             : k == "sessionCreated" ? Key::Created
                                     : Key::Ignored;
      where_ = Where::TopValue;
    } else if (where_ == Where::User) {
      key_ = k == "email"                      ? Key::Email
             : k == "stockSubscription"        ? Key::Stock
             : k == "optionsSubscription"      ? Key::Options
             : k == "indicesSubscription"      ? Key::Indices
             : k == "interestRateSubscription" ? Key::InterestRate
                                               : Key::Ignored;
      where_ = Where::UserValue;
    } else {
      return false;
    }
    // Ignored keys take no bit, so they may repeat.
    if (key_ == Key::Ignored) return true;
    // Key::Email is 3, so its bit is 8. The bits are not cleared when "user" closes; a second
    // "user" is refused by its own bit, even when the first was null.
    const auto bit = 1u << static_cast<unsigned>(key_);
    if (seen_ & bit) return false;  // a listed key given twice
    seen_ |= bit;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // TopValue and UserValue mean that a key was read and its value is due; Top and User, that a key
  // or the closing brace is due.
  enum class Where { Start, Top, TopValue, User, UserValue, End };
  enum class Key : unsigned {
    SessionId,
    User,
    Created,
    Email,
    Stock,
    Options,
    Indices,
    InterestRate,
    Ignored
  };
  struct Null {};
  struct Other {};
  struct Int {
    std::int64_t n;
  };
  struct Str {
    json::string_t* s;
  };

  bool end_skipped() {
    // where_ was left alone during the skip, so it still tells which object the ignored value
    // belonged to.
    if (--skip_depth_ == 0) where_ = where_ == Where::TopValue ? Where::Top : Where::User;
    return true;
  }

  // Takes scalars of every type, told apart at compile time by the wrapper. The state steps back
  // to the enclosing object first, since the value is consumed whether it is stored or ignored.
  template <class V>
  bool value(V v) {
    if (skip_depth_ > 0) return true;
    const bool top = where_ == Where::TopValue;
    if (!top && where_ != Where::UserValue) return false;  // a scalar where an object belongs
    where_ = top ? Where::Top : Where::User;
    if (key_ == Key::Ignored) return true;
    constexpr bool is_null = std::is_same_v<V, Null>;
    if constexpr (std::is_same_v<V, Str>) {
      switch (key_) {
        case Key::SessionId:
          session_id_ = std::move(*v.s);
          return true;
        case Key::Created:
          created_ = std::move(*v.s);
          return true;
        case Key::Email:
          user_->email = std::move(*v.s);
          return true;
        // A string given for a tier or for "user" is refused.
        default:
          return false;
      }
    } else if constexpr (std::is_same_v<V, Int>) {
      const std::int64_t n = v.n;
      // Tested before the narrowing cast: 2147483648 is refused rather than wrapped.
      if (n < INT32_MIN || n > INT32_MAX) return false;
      if (auto* tier = tier_slot()) {
        *tier = static_cast<std::int32_t>(n);
        return true;
      }
      return false;
    } else if constexpr (is_null) {
      // Null stands for absent everywhere but the session identifier.
      return key_ != Key::SessionId;
    } else {
      return false;
    }
  }

  std::optional<std::int32_t>* tier_slot() {
    switch (key_) {
      case Key::Stock:
        return &user_->stock_subscription;
      case Key::Options:
        return &user_->options_subscription;
      case Key::Indices:
        return &user_->indices_subscription;
      case Key::InterestRate:
        return &user_->interest_rate_subscription;
      default:
        return nullptr;
    }
  }

  Where where_ = Where::Start;
  // The last key read outside ignored values; it has a meaning only while a value is due.
  Key key_ = Key::Ignored;
  unsigned seen_ = 0;  // listed keys met so far, one bit each (user keys apart from top keys)
  // Containers open within the ignored value, itself included; 0 when nothing is being skipped.
  int skip_depth_ = 0;
  bool done_ = false;
  std::optional<std::string> session_id_;
  std::optional<AuthUser> user_;
  std::optional<std::string> created_;
};

}  // namespace

// The error texts are fixed words that hold nothing of the identifier, so they can go into a
// message.
std::expected<void, std::string_view> validate_session_uuid(std::string_view id) {
  if (id.size() != 36) return std::unexpected("uuid length must be 36");
  for (std::size_t i = 0; i < id.size(); ++i) {
    // The hyphens of the 8-4-4-4-12 layout. The other 32 places take hex digits of either case;
    // version and variant digits are not examined.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (id[i] != '-') return std::unexpected("uuid hyphen offset");
    } else if (!is_hex(id[i])) {
      return std::unexpected("uuid non-hex char");
    }
  }
  return {};
}

std::string redact_email(std::string_view email) { return obs::redact_email(email); }

Status check_login_url(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return {};
  // libcurl needs a terminated string, which a view does not promise.
  const std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return {};
  char* raw = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &raw, 0) != CURLUE_OK) return {};
  const CurlText scheme(raw);
  if (text::iequals_ascii(scheme.get(), "https")) return {};
  // `scheme` owns the first string now; the pointer is cleared before it is used for the host.
  raw = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &raw, 0) == CURLUE_OK) {
    const CurlText host(raw);
    if (host::is_loopback(host.get())) return {};
  }
  return std::unexpected(Error::invalid_value(
      "auth.kaevel_url",
      "the login URL must use https unless its host is a loopback address (127.0.0.0/8, "
      "::1, localhost)"));
}

namespace detail {

Result<std::string> encode_auth_request(const Credentials& credentials, bool staging) {
  // Views into `credentials`, so that gathering the fields makes no further copy of a secret.
  struct Field {
    std::string_view key;
    std::string_view value;
  };
  std::array<Field, 2> fields{};
  std::size_t n = 0;
  std::visit(overloaded{[&](const Credentials::EmailPassword& c) {
                          fields[n++] = {"email", c.email};
                          fields[n++] = {"password", c.password.expose()};
                        },
                        [&](const Credentials::ApiKey& c) {
                          // Only the key is sent; an e-mail held with it stays out of the body.
                          fields[n++] = {"apiKey", c.api_key.expose()};
                        }},
             credentials.value());
  std::size_t reserve = 64;
  for (std::size_t i = 0; i < n; ++i) {
    // Checked before anything is written, and the error names the field, never its value.
    if (!text::is_valid_utf8(fields[i].value)) {
      return std::unexpected(Error::auth(
          AuthErrorKind::ServerError,
          fmt::format("failed to encode auth request: {} is not valid UTF-8", fields[i].key)));
    }
    reserve += fields[i].key.size() + 6 * fields[i].value.size() + 8;
  }
  std::string body;
  body.reserve(reserve);
  body += '{';
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) body += ',';
    text::append_json_string(body, fields[i].key);
    body += ':';
    text::append_json_string(body, fields[i].value);
  }
  if (staging) {
    if (n > 0) body += ',';
    body += R"("authEnv":{"envType":"STAGE"})";
  }
  body += '}';
  return body;
}

std::optional<AuthResponse> parse_auth_response(std::string_view body) {
  AnswerSax sax;
  const bool ok = nlohmann::json::sax_parse(body, &sax, nlohmann::json::input_format_t::json,
                                            /*strict=*/true);
  if (!ok) return std::nullopt;
  // Well-formed JSON is not enough: {} parses, yet take() gives nullopt for want of an identifier.
  return sax.take();
}

}  // namespace detail
}  // namespace velqor::auth::kaevel
