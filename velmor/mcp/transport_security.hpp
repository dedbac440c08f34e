#pragma once
// The Host and Origin checks of every request the server answers (internal to velmor/mcp),
// against DNS rebinding: a page in a browser that points a name of its own at this machine's
// address can reach a loopback server, but cannot make its requests carry an allowed Host or
// Origin. The connection layer refuses a Host that is no host at all before any of this.
//
// The loopback names (127.0.0.1, localhost, [::1], on any port) reach every path but the MCP
// endpoint whatever the settings, beside the allowed hosts: the platform asks /health on
// 127.0.0.1 of a server whose allowlist names only its public name. A rebinding page cannot send
// them. A browser writes Host itself, from the URL it fetches (no script may set it), so a page
// under a rebound name sends that name; a request that carries a loopback name was sent to a
// loopback URL, which is another origin than the page's own, and what it answers stays unread by
// the page. The MCP endpoint, whose requests act, keeps to the allowed hosts alone (a page's
// request there acts even unread), and the Origin check holds on every path alike.
#include <optional>
#include <string>
#include <string_view>

#include "velmor/mcp/server.hpp"

namespace velmor::mcp {

// No settings given: protection on; the loopback names and the bind address (an IPv6 address in
// brackets) with and without any port, and their http:// origins.
TransportSecuritySettings default_transport_security(std::string_view bind_host);

// Whether a Host field's value is a host with an optional port, as URIs write them: a name of
// letters, digits and "-._~!$&'()*+,;=" (and %HH escapes), or an IP literal in brackets, then
// ":" and digits or nothing. Empty: false.
bool well_formed_host(std::string_view value);

// Whether `value` matches `entry`: the same text, or "name:*" against the name with a port of
// digits; without regard to ASCII case. An IPv6 address is compared as text too, never as an
// address: "[0:0:0:0:0:0:0:1]" does not match "[::1]".
bool matches_entry(std::string_view entry, std::string_view value);

// Whether some well-formed Host can match `entry`: not so for a bare IPv6 address ("::1"),
// whose colons no Host has outside brackets, nor for anything else no Host spells.
bool entry_can_match(std::string_view entry);

// Where a request goes, for its Host check.
enum class Reach {
  mcp_endpoint,  // the allowed hosts alone
  plain_path,    // a plain route, or a path nothing serves: the loopback names too
};

// The refusal for a request, or none when it may pass: 421 for a Host (absent included) that
// matches no allowed host (nor, on a plain path, a loopback name), 403 for a present Origin
// that matches no allowed origin.
std::optional<HttpResponse> refuse_request(const TransportSecuritySettings& settings, Reach reach,
                                           const std::optional<std::string>& host,
                                           const std::optional<std::string>& origin);

}  // namespace velmor::mcp
