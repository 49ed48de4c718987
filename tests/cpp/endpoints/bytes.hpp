// Byte-string helpers for the request encoding tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace velqor::testing {

using Bytes = std::vector<std::uint8_t>;

// "0A 16" -> {0x0A, 0x16}
inline Bytes hx(std::string_view hex) {
  Bytes out;
  // A value of -1 means no first digit is waiting for its partner.
  int nibble = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      continue;
    // For "0A" the 0 waits, then 0 << 4 | 10 gives 0x0A. Skipped characters leave a waiting digit
    // in place, and a last digit without a partner is dropped.
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(nibble << 4 | v));
      nibble = -1;
    }
  }
  return out;
}

inline Bytes txt(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The left side is taken by value and extended, so shared constants can start an expression
// without being changed.
inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline std::string to_hex(const Bytes& b) {
  std::string s;
  for (auto c : b) s += fmt::format("{:02x}", c);
  return s;
}

}  // namespace velqor::testing

namespace velqor::testing {

// A test name from a case's description: letters and digits kept, everything else "_".
inline std::string case_name(std::string_view what) {
  // Runs of other characters give one "_", so "sent, strike" becomes "sent_strike". GoogleTest
  // needs unique names, so descriptions must still differ afterwards.
  std::string out;
  for (char c : what) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (keep)
      out.push_back(c);
    else if (!out.empty() && out.back() != '_')
      out.push_back('_');
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

}  // namespace velqor::testing
