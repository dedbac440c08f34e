// The adapter: the allowlist from the environment and the transport-security decision.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"
#include "velmor/mcp/sdk.hpp"
#include "velmor/support/errors.hpp"
#include "velmor/support/loopback.hpp"

namespace velmor::mcp::sdk {
namespace {

// VELMOR_MCP_ALLOWED_HOSTS is split on commas, each entry trimmed and blank ones dropped, with
// order and duplicates kept. An empty MCP value falls back to VELMOR_GATEWAY_ALLOWED_HOSTS, a
// non-empty one wins over it, and both unset or only separators give an empty list.
TEST(SdkTest, AllowedHostsFromTheEnvironment) {
  struct Case {
    std::optional<std::string> mcp, gateway;
    std::vector<std::string> hosts;
  };
  const Case cases[] = {
      {" alpha , , beta:9000 ", std::nullopt, {"alpha", "beta:9000"}},
      {"", "alpha", {"alpha"}},
      {"mcp", "gateway", {"mcp"}},
      {" , ,", std::nullopt, {}},
      {std::nullopt, std::nullopt, {}},
      {"a,a", std::nullopt, {"a", "a"}},
  };
  for (const Case& c : cases) {
    testkit::EnvGuard env;
    // Both variables are set or unset on every pass, so no case sees what the one before it left
    // in the environment.
    c.mcp ? env.set("VELMOR_MCP_ALLOWED_HOSTS", *c.mcp) : env.unset("VELMOR_MCP_ALLOWED_HOSTS");
    c.gateway ? env.set("VELMOR_GATEWAY_ALLOWED_HOSTS", *c.gateway) : env.unset("VELMOR_GATEWAY_ALLOWED_HOSTS");
    // The failure message names the MCP value, or "(unset)" when the case leaves it out.
    EXPECT_EQ(allowed_hosts_from_env(), c.hosts) << c.mcp.value_or("(unset)");
  }
}

// transport_security turns a bind host and an optional allowlist into settings, or into none, and
// logs at most one warning.
TEST(SdkTest, TransportSecurityDecisions) {
  const std::string warning = "MCP server bound to %s with no host allowlist: DNS-rebinding protection is OFF and every "
                              "Host/Origin is accepted. Set VELMOR_MCP_ALLOWED_HOSTS (comma-separated) when exposing "
                              "the MCP server beyond this machine.";
  // The host as given, unquoted; only what is not printable in it is shown escaped.
  auto warned = [&](const std::string& host) {
    // The first 20 characters are "MCP server bound to ", and substr(22) resumes just past the two
    // characters of "%s". So warned("::") yields "MCP server bound to :: with no host allowlist:
    // ...".
    return std::vector<std::string>{warning.substr(0, 20) + host + warning.substr(22)};
  };
  // Only protection is switched off; every other field keeps its default, which is what the
  // comparisons below check against.
  const TransportSecuritySettings open{.enable_dns_rebinding_protection = false};
  struct Case {
    std::string host;
    std::optional<std::vector<std::string>> allowed;
    std::optional<TransportSecuritySettings> settings;
    std::vector<std::string> logs;
  };
  // With an allowlist, entries are kept as written and a bare name such as "alpha" also gains
  // "alpha:*". Entries carrying a port, and bracketed or bare IPv6, gain nothing. A loopback host
  // in any spelling with no allowlist, or an empty one, yields none and logs nothing. Any other
  // host without an allowlist turns protection off and logs the warning, with non-printable bytes
  // escaped.
  const Case cases[] = {
      {"0.0.0.0", std::vector<std::string>{"alpha", "beta:9000", "[::1]"},
       TransportSecuritySettings{.allowed_hosts = {"alpha", "alpha:*", "beta:9000", "[::1]"}}, {}},
      {"127.0.0.1", std::vector<std::string>{"alpha"}, TransportSecuritySettings{.allowed_hosts = {"alpha", "alpha:*"}}, {}},
      {"::1", std::vector<std::string>{"::1", "[::1]:*"},
       TransportSecuritySettings{.allowed_hosts = {"::1", "[::1]:*"}}, {}},  // "::1" matches nothing: said by no warning
      {"localhost", std::nullopt, std::nullopt, {}},
      {"localhost", std::vector<std::string>{}, std::nullopt, {}},
      {"LOCALHOST", std::nullopt, std::nullopt, {}},
      {"127.0.0.2", std::nullopt, std::nullopt, {}},
      {"[::1]", std::nullopt, std::nullopt, {}},
      {"0:0:0:0:0:0:0:1", std::nullopt, std::nullopt, {}},
      {"0.0.0.0", std::nullopt, open, warned("0.0.0.0")},
      {"::", std::nullopt, open, warned("::")},
      {"192.168.1.5", std::nullopt, open, warned("192.168.1.5")},
      {"", std::nullopt, open, warned("")},  // every interface
      {"0.0.0.0\u00a0\x1b", std::nullopt, open, warned("0.0.0.0\\xa0\\x1b")},
  };
  for (const Case& c : cases) {
    testkit::LogCapture logs;
    const auto got = transport_security(c.host, c.allowed);
    ASSERT_EQ(got.has_value(), c.settings.has_value()) << c.host;
    if (got) {
      EXPECT_EQ(got->allowed_hosts, c.settings->allowed_hosts) << c.host;
      EXPECT_EQ(got->enable_dns_rebinding_protection, c.settings->enable_dns_rebinding_protection) << c.host;
      EXPECT_TRUE(got->allowed_origins.empty());
    }
    // Cases with an allowlist or a loopback host must log nothing at all.
    EXPECT_EQ(logs.messages(), c.logs) << c.host;
  }
}

// An entry is taken as written; what admits less than it may seem is said, and what can never
// match is said to be so.
TEST(SdkTest, AllowlistEntriesThatAdmitLessThanTheyMaySeem) {
  const std::string on_any_port = "'[::1]:*' allows that address on any port";
  struct Case {
    std::string entry;
    std::optional<std::string> words;  // none: no caveat
  } cases[] = {
      {"alpha", std::nullopt},
      {"alpha:8080", std::nullopt},
      {"alpha:*", std::nullopt},
      {"[::1]:*", std::nullopt},
      {"[::1]:9000", std::nullopt},
      {"[::1]", "allows only a Host without a port; " + on_any_port},
      {"::1", "matches no Host; " + on_any_port},
      {"2001:db8::5", "matches no Host; '[2001:db8::5]:*' allows that address on any port"},
      {"alpha:80:*", "matches no Host"},
      {"a b", "matches no Host"},
      {"fe80::1%eth0", "matches no Host"},  // no Host carries a zone
  };
  // Names, names with a numeric port or "*", and bracketed IPv6 with a port need no caveat. A
  // bracketed address without a port gets a narrower caveat. A bare IPv6 address matches nothing,
  // and its caveat offers the bracketed ":*" form. Other malformed entries get only "matches no
  // Host".
  for (const Case& c : cases) EXPECT_EQ(allowlist_caveat(c.entry), c.words) << c.entry;
}

TEST(SdkTest, LoopbackAddressesAreParsed) {
  for (const char* host : {"127.0.0.1", "127.255.0.9", "localhost", "LocalHost", "::1", "[::1]", "0:0::1",
                           "::ffff:127.0.0.1", "[::ffff:127.1.2.3]"})
    EXPECT_TRUE(loopback::is_loopback(host)) << host;
  for (const char* host : {"0.0.0.0", "::", "127.1", "128.0.0.1", "localhost.example", "::ffff:10.0.0.1", "", "[::1",
                           "evil"})
    EXPECT_FALSE(loopback::is_loopback(host)) << host;
}

TEST(SdkTest, RequestTimeoutGivesFloatingSecondsAndHttpOptions) {
  const Timeout t = request_timeout(5, 600, 30, 2);
  EXPECT_EQ((std::vector<double>{t.connect, t.read, t.write, t.pool}), (std::vector<double>{5.0, 600.0, 30.0, 2.0}));
  const sdk_http::Options o = request_timeout(1.5, 2.25, 0, 0);
  EXPECT_EQ(o.connect_timeout, std::chrono::milliseconds(1500));
  EXPECT_EQ(o.timeout, std::chrono::milliseconds(2250));
  // Beyond what milliseconds hold is no practical limit, never a wrapped-around one.
  const sdk_http::Options unlimited = request_timeout(1e300, std::numeric_limits<double>::infinity(), 0, 0);
  // 1e300 s is 1e303 ms, far past what the millisecond count holds, so it clamps to the maximum,
  // as infinity does.
  EXPECT_EQ(unlimited.connect_timeout, std::chrono::milliseconds::max());
  EXPECT_EQ(unlimited.timeout, std::chrono::milliseconds::max());
  // NaN has no clamp either way and is refused with ValueError.
  EXPECT_THROW(request_timeout(5, std::nan(""), 0, 0), ValueError);
  EXPECT_EQ(MCP_SDK_MAJOR, 2);
}

TEST(SdkThreadTest, AnUnlimitedTimeoutStillServesARequest) {
  testkit::HttpServer server;
  server.on("GET", "/health", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  const double forever = std::numeric_limits<double>::infinity();
  // Four infinite timeouts become the millisecond maximum, and a real GET against a local server
  // must still come back 200.
  EXPECT_EQ(sdk_http::get(server.url("/health"), request_timeout(forever, forever, forever, forever)).status, 200);
}

TEST(SdkTest, ServeHttpRefusesAPortOutOfRange) {
  MCPServer server("s");
  EXPECT_THROW(serve_http(server, "127.0.0.1", 70000), ValueError);
  // Port 0 is accepted elsewhere in these tests; with a fourth argument of "sse" the call is
  // refused with ValueError.
  EXPECT_THROW(serve_http(server, "127.0.0.1", 0, "sse"), ValueError);
}

// A stopped server that has been run counts as having run, so serve_http refuses it, and the
// message is checked word for word.
TEST(SdkThreadTest, ServeHttpOnAServerThatHasRunSaysSoAsRunDoes) {
  MCPServer server("s");
  server.stop();
  server.run("streamable-http", "127.0.0.1", 0);  // returns at once: stopped before it began
  // Stays empty if nothing is thrown, so a silent return fails the comparison.
  std::string said;
  try {
    serve_http(server, "127.0.0.1", 0);
  } catch (const RuntimeError& e) {
    said = e.what();
  }
  EXPECT_EQ(said, "the server is already running or has run");
}

}  // namespace
}  // namespace velmor::mcp::sdk
