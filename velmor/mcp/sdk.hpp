#pragma once
// The MCP SDK adapter: one set of names for the MCP server program, over this library's own
// MCP-over-HTTP layer (velmor/mcp/server.hpp); no C++ MCP SDK is packaged, so there is one
// generation, the second.
//
//   namespace sdk = velmor::mcp::sdk;
//   sdk::MCPServer server("velmor", version);
//   server.add_tool(..., [](const Value& args, const sdk::Context& ctx) { ... });
//   sdk::serve_http(server, "127.0.0.1", 8100, "streamable-http", sdk::allowed_hosts_from_env());
//   sdk_http::Options o = sdk::request_timeout(5, 600, 30, 5);   // for support/http calls
//
// Transport security, decided by transport_security() at each serve:
// - An allowlist (VELMOR_MCP_ALLOWED_HOSTS, comma-separated): exactly those Hosts, each entry
//   without a colon also on any port ("alpha" gives alpha and alpha:*), and on plain routes such
//   as /health the loopback names beside them (mcp/transport_security.hpp); any Origin is
//   refused. An entry with a colon is taken as written: an IPv6 address is written in brackets,
//   and on any port as "[::1]:*" ("[::1]" alone admits only a Host without a port); a bare "::1"
//   matches no Host (allowlist_caveat() says so for a host's own messages; the decision itself
//   writes nothing). Hosts are compared as text, never as addresses (matches_entry there).
// - No allowlist and a loopback bind address (127.0.0.0/8, ::1 in any spelling, "localhost" in
//   any case): none given, so the layer's defaults keep DNS-rebinding protection on for the
//   loopback names and the bind address.
// - No allowlist and any other bind address: protection off, with a warning on the logger
//   "velmor.mcp_server" at each such decision, since the server then answers any Host: "MCP
//   server bound to <host> with no host allowlist: ...", the host as given, every character of
//   it that is not printable shown (text::terminal_safe_name). It is the adapter's one message.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velmor/mcp/server.hpp"
#include "velmor/support/http.hpp"

namespace velmor::mcp::sdk {

inline constexpr int MCP_SDK_MAJOR = 2;

using MCPServer = mcp::MCPServer;
using Context = mcp::Context;
namespace sdk_http = velmor::http;

// Four durations in seconds. As http::Options: `connect` bounds the connection and `read` the
// whole request (support/http has no separate write or pool limit); a duration too large for
// milliseconds, infinity included, is no limit. ValueError for NaN.
struct Timeout {
  double connect;
  double read;
  double write;
  double pool;
  operator sdk_http::Options() const;
};
Timeout request_timeout(double connect, double read, double write, double pool);

// VELMOR_MCP_ALLOWED_HOSTS when set and not empty, else VELMOR_GATEWAY_ALLOWED_HOSTS; split at
// ",", each piece trimmed, empty pieces dropped; read at each call.
std::vector<std::string> allowed_hosts_from_env();

// What an allowlist entry admits when that is less than it may seem, in words for a person,
// else none: an entry no Host can match ("::1": "matches no Host; '[::1]:*' allows that address
// on any port"), and an address in brackets without a port, which a client on any port but the
// default one cannot use.
std::optional<std::string> allowlist_caveat(const std::string& entry);

std::optional<TransportSecuritySettings> transport_security(const std::string& host,
                                                            const std::optional<std::vector<std::string>>& allowed_hosts);

// Serves `server` until it is stopped, with transport_security(host, allowed_hosts), decided
// once a socket is seen to bind to `host`: else RuntimeError "cannot listen on '<host>' port
// <port>: <reason>" (the host quoted, as text::terminal_safe_name shows it), without the warning
// about a server open to every Host, and before the server runs (a wait_until_listening
// meanwhile sees nothing of it). Its GET /health route is made light (the lifecycle probe must
// see a server busy with long tool calls alive within its few seconds), so that route's handler
// must answer at once; the platform probes it on the loopback names first whatever the bind
// address and the allowlist (core/server_process/probes.hpp), and those names always reach it
// (above). An empty `host` is the wildcard address, every interface, as 0.0.0.0 is (the first
// of 0.0.0.0 and :: that the system lists): not loopback, so without an allowlist protection is
// off and the warning names the empty host. ValueError for a port outside 0..65535 or a
// transport other than "streamable-http"; RuntimeError, as run() words it, for a server that
// runs or has run.
void serve_http(MCPServer& server, const std::string& host, int64_t port,
                const std::string& transport = "streamable-http",
                const std::optional<std::vector<std::string>>& allowed_hosts = std::nullopt);

}  // namespace velmor::mcp::sdk
