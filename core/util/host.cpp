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

}  // namespace velqor::host
