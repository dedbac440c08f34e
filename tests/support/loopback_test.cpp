/*
 * Tests the loopback checks on text and on resolved addresses. is_loopback_address takes only a
 * full IPv4 or IPv6 literal, IPv6 with at most one non-empty zone, and answers true for 127.x.x.x,
 * ::1 and IPv4-mapped 127 addresses. is_loopback also takes a bracketed literal. is_ipv6_literal
 * accepts any IPv6 address. is_loopback on a sockaddr decides by its family.
 */
#include "velmor/support/loopback.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

namespace velmor::loopback {
namespace {

using namespace std::string_literals;

TEST(LoopbackTest, AddressLiteralsAreParsedNotCompared) {
  struct Case {
    std::string literal;
    bool loopback;
  };
  // Each literal is a std::string, so the s suffix keeps the bytes after an embedded NUL that a
  // plain string literal would cut off.
  for (const Case& c : std::initializer_list<Case>{
           {"127.0.0.1", true},
           {"127.255.255.254", true},
           {"::1", true},
           {"0:0:0:0:0:0:0:1", true},
           {"::FFFF:127.0.0.1", true},
           {"::1%lo", true},                // a zone names an interface, not another address
           {"::ffff:127.9.9.9%eth0", true},
           {"::1%", false},                 // an empty zone
           {"::1%a%b", false},
           {"127.0.0.1%lo", false},         // zones belong to IPv6
           {"127.1", false},                // short forms
           {"127.0.0.01", false},           // leading zeros
           {"127.0.0.256", false},
           {"127.0.0.1.", false},
           {"127.0.0.1\0.10.0.0.1"s, false},  // what follows a NUL counts too
           {"::1\0x"s, false},
           {"[::1]", false},                // brackets belong to a URL or a Host header
           {"localhost", false},            // a name, not a literal
           {"0.0.0.0", false},
           {"::", false},
           {"::ffff:10.0.0.1", false},
           {"::127.0.0.1", false},
           {"", false},
       }) {
    // Streaming the literal names the failing case.
    EXPECT_EQ(is_loopback_address(c.literal), c.loopback) << c.literal;
  }
  // Unlike is_loopback_address, which rejects "[::1]", is_loopback takes the bracketed form, zone
  // included.
  EXPECT_TRUE(is_loopback("[::1%lo]"));
  EXPECT_FALSE(is_loopback("localhost."));  // wider name rules are the caller's
}

TEST(LoopbackTest, Ipv6LiteralsOfAnyAddress) {
  for (const char* literal : {"::1", "fe80::1%eth0", "2001:db8::8:800:200c:417a", "::ffff:192.0.2.1"})
    EXPECT_TRUE(is_ipv6_literal(literal)) << literal;
  for (const char* literal : {"", "127.0.0.1", "fe80::1%", "[::1]", "::g", "localhost"})
    EXPECT_FALSE(is_ipv6_literal(literal)) << literal;
}

TEST(LoopbackTest, ResolvedAddressesByTheirFamily) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  // htonl puts the value in network byte order, as sin_addr holds it.
  v4.sin_addr.s_addr = htonl(0x7f000105);  // 127.0.1.5
  EXPECT_TRUE(is_loopback(reinterpret_cast<const sockaddr&>(v4)));
  v4.sin_addr.s_addr = htonl(0x0a000001);  // 10.0.0.1
  EXPECT_FALSE(is_loopback(reinterpret_cast<const sockaddr&>(v4)));

  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  // v6 is reused: each pass overwrites only its address, and the family stays AF_INET6.
  for (const auto& [text, loopback] : {std::pair{"::1", true}, std::pair{"::ffff:127.0.0.3", true},
                                       std::pair{"::ffff:10.0.0.1", false}, std::pair{"fe80::1", false}}) {
    ASSERT_EQ(::inet_pton(AF_INET6, text, &v6.sin6_addr), 1);
    EXPECT_EQ(is_loopback(reinterpret_cast<const sockaddr&>(v6)), loopback) << text;
  }
  sockaddr unix_socket{};
  unix_socket.sa_family = AF_UNIX;
  // An AF_UNIX address is not loopback.
  EXPECT_FALSE(is_loopback(unix_socket));
}

}  // namespace
}  // namespace velmor::loopback
