#pragma once
// Whether a host, as a person or a setting writes it, is this machine's loopback: the one place
// that reads loopback addresses, for the MCP bind check, egress consent and loopback-only HTTP.
//
//   loopback::is_loopback("127.0.0.2")            -> true    (all of 127.0.0.0/8)
//   loopback::is_loopback("[::1]")                -> true    (brackets as in a URL or Host header)
//   loopback::is_loopback("LocalHost")            -> true    ("localhost" in any case)
//   loopback::is_loopback("0.0.0.0")              -> false   (every interface, not loopback)
//   loopback::is_loopback_address("::1%lo")       -> true    (a bare literal; an IPv6 zone is allowed)
//   loopback::is_loopback(resolved.addr)          -> the address a socket is about to reach
//   loopback::is_ipv6_literal("fe80::1%eth0")     -> true    (the literal syntax, any address)
//
// Addresses are parsed, never compared as text: 127.0.0.0/8, ::1 in any spelling, and
// ::ffff:127.0.0.0/104 (an IPv4 loopback mapped into IPv6). An IPv4 literal is four decimal
// numbers 0..255 without leading zeros, so short forms such as 127.1 are not loopback; an IPv6
// literal may end in one non-empty "%zone", which names an interface and leaves the address
// what it is. No name is resolved: other names than "localhost" are not loopback (a caller
// with wider name rules, such as egress's "*.localhost", checks its names itself).
#include <sys/socket.h>

#include <string_view>

namespace velmor::loopback {

bool is_loopback(std::string_view host);

// An IP address literal alone: no brackets, no name.
bool is_loopback_address(std::string_view literal);

// Whether `literal` is an IPv6 literal of any address, as it stands inside a URL's brackets.
bool is_ipv6_literal(std::string_view literal);

// By the address's family; a family other than IPv4 and IPv6 is not loopback.
bool is_loopback(const sockaddr& address);

}  // namespace velmor::loopback
