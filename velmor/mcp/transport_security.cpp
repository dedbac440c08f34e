/*
 * Checks the Host and Origin headers. It builds default allowlists from the loopback names and the
 * bind address, checks the syntax of Host values, and matches values against entries without
 * regard to case, where "name:*" admits any port of digits. refuse_request checks Host before
 * Origin, so a request failing both gets 421.
 */
#include "velmor/mcp/transport_security.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "velmor/support/text.hpp"

namespace velmor::mcp {

namespace {

constexpr std::string_view kLoopbackNames[] = {"127.0.0.1", "localhost", "[::1]"};

bool allowed(const std::vector<std::string>& entries, const std::string& value) {
  return std::any_of(entries.begin(), entries.end(), [&](const std::string& e) { return matches_entry(e, value); });
}

bool loopback_name(const std::string& host) {
  return std::any_of(std::begin(kLoopbackNames), std::end(kLoopbackNames), [&](std::string_view name) {
    // Each name passes bare or with a port of digits, as in "localhost:8080", but never with an
    // empty port such as "localhost:".
    return matches_entry(name, host) || matches_entry(std::string(name) + ":*", host);
  });
}

}  // namespace

TransportSecuritySettings default_transport_security(std::string_view bind_host) {
  std::vector<std::string> names(std::begin(kLoopbackNames), std::end(kLoopbackNames));
  std::string bind(bind_host);
  if (bind.find(':') != std::string::npos && !bind.starts_with("[")) bind = "[" + bind + "]";
  if (!bind.empty() && std::find(names.begin(), names.end(), text::ascii_lower(bind)) == names.end())
    names.push_back(bind);
  TransportSecuritySettings settings;
  for (const std::string& name : names) {
    for (const std::string& host : {name, name + ":*"}) {
      settings.allowed_hosts.push_back(host);
      settings.allowed_origins.push_back("http://" + host);
    }
  }
  return settings;
}

bool well_formed_host(std::string_view value) {
  auto is_hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  std::size_t end;  // of the host, where a port may start
  if (value.starts_with('[')) {
    end = value.find(']');
    // "[]" (end 1) and an unclosed bracket are refused; the literal is checked only for hex
    // digits, colons and dots, never parsed as an address.
    if (end == std::string_view::npos || end == 1) return false;
    const std::string_view literal = value.substr(1, end - 1);
    if (!std::all_of(literal.begin(), literal.end(), [&](char c) { return is_hex(c) || c == ':' || c == '.'; }))
      return false;
    ++end;
  } else {
    // With no colon, find gives npos and min turns it into the whole length; end 0 means an empty
    // name or a leading colon.
    end = std::min(value.find(':'), value.size());
    if (end == 0) return false;
    constexpr std::string_view kNameMarks = "-._~!$&'()*+,;=";
    for (std::size_t i = 0; i < end; ++i) {
      const char c = value[i];
      if (c == '%') {
        // An escape needs both hex digits before the port's colon: "a%4" fails, "a%41" passes.
        if (i + 2 >= end || !is_hex(value[i + 1]) || !is_hex(value[i + 2])) return false;
        i += 2;
      } else if (!std::isalnum(static_cast<unsigned char>(c)) && kNameMarks.find(c) == std::string_view::npos) {
        return false;
      }
    }
  }
  if (end == value.size()) return true;
  // Anything but a colon after "]", as in "[::1]x", is refused; an empty port after the colon
  // passes, since all_of holds over nothing.
  if (value[end] != ':') return false;
  const std::string_view port = value.substr(end + 1);
  return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool matches_entry(std::string_view entry, std::string_view value) {
  const std::string e = text::ascii_lower(entry), v = text::ascii_lower(value);
  if (e == v) return true;
  if (!e.ends_with(":*")) return false;
  // Dropping only the star keeps the colon, so "localhost:*" needs "localhost:" followed by at
  // least one digit.
  const std::string_view base = std::string_view(e).substr(0, e.size() - 1);  // "name:"
  if (!v.starts_with(base) || v.size() == base.size()) return false;
  return std::all_of(v.begin() + static_cast<std::ptrdiff_t>(base.size()), v.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

bool entry_can_match(std::string_view entry) {
  if (well_formed_host(entry)) return true;
  // A "name:*" entry is judged with the star replaced by port 0: "[::1]:*" can match, "::1:*"
  // cannot.
  return entry.ends_with(":*") && well_formed_host(std::string(entry.substr(0, entry.size() - 1)) + "0");
}

std::optional<HttpResponse> refuse_request(const TransportSecuritySettings& settings, Reach reach,
                                           const std::optional<std::string>& host,
                                           const std::optional<std::string>& origin) {
  if (!settings.enable_dns_rebinding_protection) return std::nullopt;
  if (!host || !(allowed(settings.allowed_hosts, *host) || (reach == Reach::plain_path && loopback_name(*host))))
    return HttpResponse{.status = 421, .body = "Invalid Host header\n", .content_type = "text/plain"};
  if (origin && !allowed(settings.allowed_origins, *origin))
    return HttpResponse{.status = 403, .body = "Invalid Origin header\n", .content_type = "text/plain"};
  return std::nullopt;
}

}  // namespace velmor::mcp
