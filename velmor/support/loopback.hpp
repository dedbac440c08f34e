#pragma once
// Whether a host, as a person or a setting writes it, is this machine's loopback.
//
//   loopback::is_loopback("127.0.0.2")   -> true    (all of 127.0.0.0/8)
//   loopback::is_loopback("[::1]")       -> true    (brackets as in a URL or Host header)
//   loopback::is_loopback("LocalHost")   -> true    ("localhost" in any case)
//   loopback::is_loopback("0.0.0.0")     -> false   (every interface, not loopback)
//
// Addresses are parsed, never compared as text: 127.0.0.0/8, ::1 in any spelling, and
// ::ffff:127.0.0.0/104 (an IPv4 loopback mapped into IPv6). Short IPv4 forms such as 127.1 and
// every other name are not loopback.
#include <string_view>

namespace velmor::loopback {

bool is_loopback(std::string_view host);

}  // namespace velmor::loopback
