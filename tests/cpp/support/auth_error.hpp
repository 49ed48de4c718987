// The check of a login that failed: an Auth error of that kind with that message.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/auth/kaevel.hpp"
#include "core/error/error.hpp"

namespace velqor::testing {

inline void expect_auth_error(const Result<auth::AuthResponse>& r, AuthErrorKind kind,
                              const std::string& message) {
  ASSERT_FALSE(r.has_value());
  const auto* e = r.error().get<Error::Auth>();
  ASSERT_NE(e, nullptr) << r.error().display();
  EXPECT_EQ(e->kind, kind) << e->message;
  EXPECT_EQ(e->message, message);
}

}  // namespace velqor::testing
