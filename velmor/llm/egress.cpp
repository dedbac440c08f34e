/*
 * Decides whether a language-model call may send data to a base URL. host_of extracts the host
 * without resolving any name, and is_local_host accepts localhost names and loopback literals.
 * confirm_egress passes local hosts at once, then lets VELMOR_LLM_EGRESS decide, then asks at a
 * terminal when one is available. Nothing is cached, so the variable is read and the person asked
 * on every call. Messages name the host through message_host, which leaves out user information.
 */
#include "velmor/llm/egress.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "velmor/support/errors.hpp"
#include "velmor/support/loopback.hpp"
#include "velmor/support/pytext.hpp"
#include "velmor/support/terminal.hpp"
#include "velmor/support/text.hpp"

namespace velmor::egress {
namespace {

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool scheme_char(char c) { return ascii_alpha(c) || ascii_digit(c) || c == '+' || c == '-' || c == '.'; }

[[noreturn]] void bad_brackets(std::string_view url) {
  throw ValueError("invalid IPv6 address in brackets in the URL " + pytext::quote(without_userinfo(url)));
}

// The host part of an authority: brackets removed, or up to the port's ":". ValueError when the
// brackets are unbalanced, stand beside other text, or hold no IPv6 literal.
std::string_view authority_host(std::string_view authority, std::string_view url) {
  // Both brackets or neither must appear anywhere in the authority, user information included; one
  // alone is a ValueError.
  const bool open = authority.find('[') != authority.npos, close = authority.find(']') != authority.npos;
  if (open != close) bad_brackets(url);
  // The last "@" ends the user information, so "u@x@host" yields "host".
  const size_t at = authority.rfind('@');
  std::string_view hostport = at == authority.npos ? authority : authority.substr(at + 1);
  const size_t bracket = hostport.find('[');
  // Without brackets the host ends at the first ":", so "h:8000" gives "h".
  if (bracket == hostport.npos) return hostport.substr(0, hostport.find(':'));
  const size_t end = hostport.find(']', bracket);
  // The "[" must open the host part and a "]" must close it.
  if (bracket != 0 || end == hostport.npos) bad_brackets(url);
  std::string_view host = hostport.substr(1, end - 1), after = hostport.substr(end + 1);
  // Only a port may follow "]": "[::1]:8000" gives "::1", while "[::1]x" or "[name]" is a
  // ValueError.
  if ((!after.empty() && after[0] != ':') || !loopback::is_ipv6_literal(host)) bad_brackets(url);
  return host;
}

// Lower case, except for an IPv6 zone after "%", which names an interface as written.
std::string lower_host(std::string_view host) {
  // The zone keeps its case: "FE80::1%Eth0" becomes "fe80::1%Eth0".
  const size_t percent = host.find('%');
  if (percent == host.npos) return text::lower(host);
  return text::lower(host.substr(0, percent)) + std::string(host.substr(percent));
}

std::string env_value() {
  const char* raw = std::getenv(std::string(EGRESS_ENV).c_str());
  // Unset gives ""; trimming and lower-casing make " Allow " match "allow".
  return raw ? text::lower(text::strip(text::decode_utf8(raw))) : std::string();
}

// The host as the messages name it: host_of's, or the URL as given (user information left out).
std::string message_host(std::string_view base_url, const std::string& host) {
  // When host_of found no host, the URL is shown instead, without its user information.
  return host.empty() ? without_userinfo(base_url) : host;
}

std::optional<EgressDecision> env_decision(const std::string& host) {
  const std::string value = env_value();
  if (value.empty()) return std::nullopt;
  // A listed value allows; any other non-empty value refuses outright, without asking.
  if (std::find(ALLOW_VALUES.begin(), ALLOW_VALUES.end(), value) != ALLOW_VALUES.end()) return EgressDecision{true, ""};
  return EgressDecision{false, "LLM egress is set to " + std::string(EGRESS_ENV) + "=" + pytext::quote(value) +
                                   "; refusing to send to " + host + "."};
}

bool can_ask() {
  // Asking needs standard input to be a terminal and /dev/tty to open; O_NOCTTY keeps the open
  // from acquiring a controlling terminal, and the descriptor is closed at once because it serves
  // only as a probe.
  if (!::isatty(STDIN_FILENO)) return false;
  int fd = ::open("/dev/tty", O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

std::string without_userinfo(std::string_view url) {
  const size_t scheme_end = url.find("://");
  // A scheme-less URL has its authority start at the beginning.
  const size_t start = scheme_end == url.npos ? 0 : scheme_end + 3;
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const size_t at = url.substr(start, end - start).rfind('@');
  if (at == url.npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

std::string host_of(std::string_view base_url) {
  std::string url = text::strip(text::decode_utf8(base_url));
  if (url.empty()) return "";
  if (url.find("://") == url.npos) url = "http://" + url;
  const size_t colon = url.find(':');
  // The text before the first ":" must be a letter followed by letters, digits, "+", "-" or ".",
  // and "//" must follow that colon; otherwise no host is read and "" is returned.
  const bool has_scheme = colon > 0 && ascii_alpha(url[0]) &&
                          std::all_of(url.begin(), url.begin() + static_cast<long>(colon), scheme_char);
  if (!has_scheme || url.compare(colon + 1, 2, "//") != 0) return "";
  const size_t start = colon + 3;
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  return lower_host(authority_host(std::string_view(url).substr(start, end - start), url));
}

bool is_local_host(std::string_view host) {
  const std::string h = lower_host(text::decode_utf8(host));
  if (h.empty()) return false;
  // Name forms are checked before address literals, so "db.localhost" is local without any lookup.
  if (h == "localhost" || h == "localhost." || h.ends_with(".localhost")) return true;
  return loopback::is_loopback_address(h);
}

bool is_local_endpoint(std::string_view base_url) { return is_local_host(host_of(base_url)); }

std::string _what_is_sent(std::string_view feature) {
  if (feature == "ask" || feature == "brief") return "your product's design data and run history";
  if (feature == "assess") return "the regulation document and the release's facts";
  return "your data";
}

std::string _prompt(std::string_view prompt) {
  std::optional<std::string> line = terminal::ask_line(prompt);
  return line ? text::lower(text::strip(text::decode_utf8(*line))) : std::string();
}

std::optional<EgressDecision> decision_from_env(std::string_view base_url) {
  return env_decision(message_host(base_url, host_of(base_url)));
}

EgressDecision confirm_egress(std::string_view base_url, std::string_view feature, std::optional<bool> interactive) {
  const std::string parsed = host_of(base_url);
  // Local hosts pass before the variable is read, so a refusing value never blocks them; an empty
  // host is not local and continues.
  if (is_local_host(parsed)) return {true, ""};
  const std::string host = message_host(base_url, parsed);
  if (auto decided = env_decision(host)) return *decided;

  const std::string words = _what_is_sent(feature);
  // An explicit `interactive` overrides the terminal probe.
  if (!(interactive.has_value() ? *interactive : can_ask())) {
    return {false, "This sends " + words + " to " + host + " (a remote LLM endpoint).\n  To allow it: set " +
                       std::string(EGRESS_ENV) + "=allow, or run interactively and confirm."};
  }
  std::cout << "\n\u26a0 " << feature << " would send " << words << " to " << host << " (a remote LLM endpoint).\n";
  const std::string answer = _prompt("Send it to " + host + "? [y/N] ");
  // Only "y" or "yes", after trimming and lower-casing, allows; an empty answer refuses.
  if (answer == "y" || answer == "yes") return {true, ""};
  return {false, "not sent (you did not confirm)"};
}

}  // namespace velmor::egress
