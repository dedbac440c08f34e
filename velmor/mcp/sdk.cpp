#include "velmor/mcp/sdk.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "velmor/mcp/transport_security.hpp"
#include "velmor/support/errors.hpp"
#include "velmor/support/log.hpp"
#include "velmor/support/loopback.hpp"
#include "velmor/support/text.hpp"

namespace velmor::mcp::sdk {

namespace {

// Seconds beyond what milliseconds hold (infinity among them) are no practical limit: the plain
// cast is undefined there and wraps to a negative count in practice.
std::chrono::milliseconds millis(double seconds) {
  using std::chrono::milliseconds;
  constexpr double kMost = static_cast<double>(milliseconds::max().count()) / 1000;
  if (seconds >= kMost) return milliseconds::max();
  if (seconds <= -kMost) return milliseconds::min();
  return std::chrono::duration_cast<milliseconds>(std::chrono::duration<double>(seconds));
}

// Why no socket binds to `host` (on a port the system picks), or nothing when one does.
std::optional<std::string> bind_failure(const std::string& host) {
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int e = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), "0", &hints, &found)) return ::gai_strerror(e);
  bool bound = false;
  int error = 0;
  for (const addrinfo* a = found; a && !bound; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    bound = fd >= 0 && ::bind(fd, a->ai_addr, a->ai_addrlen) == 0;
    if (!bound) error = errno;
    if (fd >= 0) ::close(fd);
  }
  ::freeaddrinfo(found);
  if (bound) return std::nullopt;
  return error ? std::error_code(error, std::system_category()).message() : "no address";
}

// A host or an entry in words of our own: quoted, every character that is not printable shown.
// Built by appending: GCC 12 at -O3 takes a literal + a temporary string for overlapping
// copies (-Wrestrict), which they are not.
std::string quoted_name(std::string_view text) {
  std::string out = "'";
  out.append(text::terminal_safe_name(text)).append("'");
  return out;
}

}  // namespace

Timeout::operator sdk_http::Options() const {
  return {.timeout = millis(read), .connect_timeout = millis(connect)};
}

Timeout request_timeout(double connect, double read, double write, double pool) {
  for (double seconds : {connect, read, write, pool})
    if (std::isnan(seconds)) throw ValueError("a time-out must be a number of seconds, not nan");
  return {connect, read, write, pool};
}

std::vector<std::string> allowed_hosts_from_env() {
  const char* raw = std::getenv("VELMOR_MCP_ALLOWED_HOSTS");
  if (!raw || !*raw) raw = std::getenv("VELMOR_GATEWAY_ALLOWED_HOSTS");
  const std::string value = text::decode_utf8(raw ? raw : "");
  std::vector<std::string> hosts;
  size_t start = 0;
  while (start <= value.size()) {
    const size_t comma = std::min(value.find(',', start), value.size());
    std::string piece = text::strip(std::string_view(value).substr(start, comma - start));
    if (!piece.empty()) hosts.push_back(std::move(piece));
    start = comma + 1;
  }
  return hosts;
}

std::optional<std::string> allowlist_caveat(const std::string& entry) {
  const bool bracketed = entry.size() > 2 && entry.starts_with('[') && entry.ends_with(']');
  const std::string address = bracketed ? entry.substr(1, entry.size() - 2) : entry;
  const std::string any_port_form = "[" + address + "]:*";
  const std::string any_port = loopback::is_ipv6_literal(address) && entry_can_match(any_port_form)
                                   ? "; " + quoted_name(any_port_form) + " allows that address on any port"
                                   : "";
  if (!entry_can_match(entry)) return "matches no Host" + any_port;
  if (bracketed) return "allows only a Host without a port" + any_port;
  return std::nullopt;
}

std::optional<TransportSecuritySettings> transport_security(const std::string& host,
                                                            const std::optional<std::vector<std::string>>& allowed_hosts) {
  if (allowed_hosts && !allowed_hosts->empty()) {
    TransportSecuritySettings settings;
    for (const std::string& entry : *allowed_hosts) {
      settings.allowed_hosts.push_back(entry);
      if (entry.find(':') == std::string::npos) settings.allowed_hosts.push_back(entry + ":*");
    }
    return settings;
  }
  if (loopback::is_loopback(host)) return std::nullopt;
  log::mcp_server.warning("MCP server bound to " + text::terminal_safe_name(host) +
                          " with no host allowlist: DNS-rebinding protection is OFF and every Host/Origin is "
                          "accepted. Set VELMOR_MCP_ALLOWED_HOSTS (comma-separated) when exposing the MCP server "
                          "beyond this machine.");
  return TransportSecuritySettings{.enable_dns_rebinding_protection = false};
}

void serve_http(MCPServer& server, const std::string& host, int64_t port, const std::string& transport,
                const std::optional<std::vector<std::string>>& allowed_hosts) {
  if (port < 0 || port > 65535) throw ValueError("port out of range: " + std::to_string(port));
  // Tried before the security decision, whose warning about a server open to every Host would
  // only mislead when the server cannot bind there.
  if (const std::optional<std::string> why = bind_failure(host))
    throw RuntimeError("cannot listen on " + quoted_name(host) + " port " + std::to_string(port) + ": " + *why);
  const std::optional<TransportSecuritySettings> security = transport_security(host, allowed_hosts);
  server.mark_light("GET", "/health");
  server.run(transport, host, static_cast<int>(port), security);
}

}  // namespace velmor::mcp::sdk
