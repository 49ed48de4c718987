// Host names that stay on this machine: the rules that allow plain-text connections use them.
#pragma once

#include <string_view>

namespace velqor::host {

// "localhost" (any case), an IPv4 address in 127.0.0.0/8, or the IPv6 loopback ::1 (with or
// without the brackets of a URL).
bool is_loopback(std::string_view host);

}  // namespace velqor::host
