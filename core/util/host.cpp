/*
 * Judges host strings by their form alone, with no name lookup: inet_pton parses addresses, and
 * one pass over the bytes checks DNS names.
 */
#include "core/util/host.hpp"

#include <arpa/inet.h>

#include <string>

#include "core/util/text.hpp"

namespace velqor::host {

bool is_loopback(std::string_view host) {
  if (text::iequals_ascii(host, "localhost")) return true;
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  in6_addr a6{};
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  in_addr a4{};
  return inet_pton(AF_INET, h.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

bool is_dns_name(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  if (s.empty() || s.size() > 253) return false;
  std::size_t label = 0;
  char prev = '.';
  for (const char c : s) {
    if (c == '.') {
      if (label == 0 || prev == '-') return false;
      label = 0;
    } else {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
      // The count grows only for an accepted byte, so a label's 64th fails.
      if (!ok || (label == 0 && c == '-') || ++label > 63) return false;
    }
    prev = c;
  }
  return prev != '-';
}

bool is_ip_address(std::string_view s) {
  // c_str() would end at an embedded NUL, passing "::1\0x" as ::1.
  if (s.find('\0') != std::string_view::npos) return false;
  const std::string h(s);
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

}  // namespace velqor::host
