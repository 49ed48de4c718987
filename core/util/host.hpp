// Host names: the rules that allow plain-text connections only to this machine, and the forms a
// TLS server name may take.
#pragma once

#include <string_view>

namespace velqor::host {

// "localhost" (any case), an IPv4 address in 127.0.0.0/8, or the IPv6 loopback ::1 (with or
// without the brackets of a URL).
bool is_loopback(std::string_view host);

// A DNS name by the usual rules: dot-separated labels of letters, digits, '-' and '_', 1 to 63
// bytes each, not starting or ending with '-', 253 bytes in all; one trailing dot allowed.
bool is_dns_name(std::string_view s);

// An IPv4 or IPv6 address in text form (no brackets).
bool is_ip_address(std::string_view s);

}  // namespace velqor::host
