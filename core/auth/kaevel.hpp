// The Kaevel login's data and pure steps: the answer types, the request body, the strict
// answer parser and the checks of the login URL and the session identifier. The login itself
// (an asio coroutine) is declared in kaevel_login.hpp.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/auth/credentials.hpp"
#include "core/error/error.hpp"

namespace velqor::auth {

struct AuthUser {
  std::optional<std::string> email;
  std::optional<std::int32_t> stock_subscription;
  std::optional<std::int32_t> options_subscription;
  std::optional<std::int32_t> indices_subscription;
  std::optional<std::int32_t> interest_rate_subscription;
  friend bool operator==(const AuthUser&, const AuthUser&) = default;
};

// The plan of each subscription tier, 0 to 3; any other number names no plan.
inline constexpr std::array<std::string_view, 4> kTierPlans = {"Free", "Value", "Standard", "Pro"};

// What a successful login returns; the caller owns it. The session identifier is a secret.
struct AuthResponse {
  std::string session_id;
  std::optional<AuthUser> user;
  std::optional<std::string> session_created;
};

// Time limits of one login. Production uses the defaults; tests shorten them.
struct LoginOptions {
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds request_timeout{10000};  // from connecting to the end of the body
  std::chrono::milliseconds retry_wait{2000};
};

namespace kaevel {

inline constexpr std::string_view kLogTarget = "velqor::auth::kaevel";
inline constexpr int kMaxAttempts = 3;
// Larger answers are refused as malformed before they are parsed.
inline constexpr std::size_t kMaxResponseBytes = std::size_t{1} << 20;

// Success, or "uuid length must be 36", "uuid hyphen offset" or "uuid non-hex char".
std::expected<void, std::string_view> validate_session_uuid(std::string_view id);

// The e-mail as logs show it: "abc...@example.com", or "<redacted>".
std::string redact_email(std::string_view email);

// The login URL must be https unless its host is a loopback address (127.0.0.0/8, ::1,
// localhost); otherwise a configuration error naming auth.kaevel_url. A URL that cannot be
// parsed passes here and fails when it is sent, as any other send failure.
Status check_login_url(std::string_view url);

// The process-wide set-up of the HTTP library and of the TLS library under it, once per process.
// A login runs it before its first request; the binding runs it at import, so that it is done
// before the process forks: done first in a child, it would wait for locks of the TLS library
// that a thread of the parent may have held at the fork.
void init_http_library();

namespace detail {

// The compact JSON request body: "email", "password", "apiKey", "authEnv" in this order, each
// only when it has a value. The caller wipes the returned buffer; it is reserved up front so no
// copy of a secret is left behind by a reallocation.
Result<std::string> encode_auth_request(const Credentials& credentials, bool staging);

// Strict parse of a 2xx answer body: one JSON object, nothing after it but white space, listed
// keys at most once and of their JSON type, tiers integers that fit 32 bits. Nullopt when
// malformed (the cause is not reported). The session identifier is not checked here.
std::optional<AuthResponse> parse_auth_response(std::string_view body);

}  // namespace detail
}  // namespace kaevel
}  // namespace velqor::auth
