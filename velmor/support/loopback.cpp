/*
 * Decides whether host text or a socket address is loopback. Text goes to inet_pton, as IPv4 first
 * and then as IPv6 with any zone removed, after a NUL check. Host text may also be bracketed or be
 * "localhost" in any case.
 */
#include "velmor/support/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <optional>
#include <string>

#include "velmor/support/text.hpp"

namespace velmor::loopback {

namespace {

bool loopback_v4(const in_addr& address) { return (ntohl(address.s_addr) >> 24) == 127; }

bool loopback_v6(const in6_addr& address) {
  // In ::ffff:a.b.c.d the bytes 12 to 15 hold a.b.c.d, so byte 12 is the IPv4 first octet.
  return IN6_IS_ADDR_LOOPBACK(&address) || (IN6_IS_ADDR_V4MAPPED(&address) && address.s6_addr[12] == 127);
}

// inet_pton reads up to a NUL: text after one would go unseen.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Any standard IPv6 text form, with at most one non-empty "%zone" (dropped: it names an
// interface, not another address).
std::optional<in6_addr> ipv6(std::string_view literal) {
  // "fe80::1%eth0" becomes "fe80::1"; "::1%" and "::1%a%b" are refused.
  const size_t percent = literal.find('%');
  if (percent != std::string_view::npos) {
    const std::string_view zone = literal.substr(percent + 1);
    if (zone.empty() || zone.find('%') != std::string_view::npos) return std::nullopt;
    literal = literal.substr(0, percent);
  }
  in6_addr address{};
  // The std::string copy gives inet_pton the terminating NUL that a string_view lacks.
  if (has_nul(literal) || ::inet_pton(AF_INET6, std::string(literal).c_str(), &address) != 1) return std::nullopt;
  return address;
}

}  // namespace

bool is_loopback(std::string_view host) {
  // "[::1]" becomes "::1"; a lone bracket is left in place, so the text then fails both parses.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return text::ascii_lower(host) == "localhost" || is_loopback_address(host);
}

bool is_loopback_address(std::string_view literal) {
  in_addr v4{};
  // "127.1" fails the IPv4 parse, and then the IPv6 parse too.
  if (!has_nul(literal) && ::inet_pton(AF_INET, std::string(literal).c_str(), &v4) == 1) return loopback_v4(v4);
  const std::optional<in6_addr> v6 = ipv6(literal);
  return v6 && loopback_v6(*v6);
}

bool is_ipv6_literal(std::string_view literal) { return ipv6(literal).has_value(); }

bool is_loopback(const sockaddr& address) {
  // The address must really start a sockaddr_in or sockaddr_in6 of the family that sa_family
  // names.
  if (address.sa_family == AF_INET) return loopback_v4(reinterpret_cast<const sockaddr_in&>(address).sin_addr);
  if (address.sa_family == AF_INET6) return loopback_v6(reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
  return false;
}

}  // namespace velmor::loopback
