#pragma once
// Plain HTTP(S) requests with time-outs, for contracts served over HTTP, the MCP server's
// health probe and the language-model server.
//
//   auto r = http::get(endpoint + "/solver.yaml", {.timeout = std::chrono::seconds(10)});
//   if (!r.answered())       log::solver.debug("fetch failed: " + r.error);
//   else if (r.succeeded())  parse(r.body);          // status 200..299
//
//   auto r = http::post(base_url + "/api/chat", json_text,
//                       {.timeout = std::chrono::seconds(600),
//                        .headers = {{"Content-Type", "application/json"}}});
//   if (r.outcome == http::Outcome::timeout) ...      // told apart from other transport failures
//
// Failures are answered, never raised: every caller of this module treats "no answer" as an
// expected outcome (a server that is down, a slow model, a bad address from a registry file),
// so a Result says whether a response arrived and, when none did, why. A response with any
// status code, 4xx and 5xx included, is an answer; its status and body are returned as they are.
//
// Choices:
// - Only http and https addresses are requested; any other scheme, or an address that does not
//   parse, is Outcome::invalid_request and nothing is sent.
// - Redirects are not followed unless asked; a 3xx is then returned as the answer. When asked,
//   at most 10 are followed, each hop within what is left of `timeout`, a 301, 302 or 303 as a
//   GET (a POST's body is sent to the first address only) and a 307 or 308 as it came. Every
//   hop is checked as the first address is (http or https only, `loopback_only`) and, when a
//   `redirect_rule` is given, put to it before anything is sent there: a reason refuses the
//   hop, Outcome::invalid_request "redirect from <url> to <target> refused: <reason>". A hop
//   to another origin (scheme, host or port) than the first address's goes without the
//   headers Authorization, Cookie and those named in `credential_headers`, as libcurl's own
//   following did; the other headers, and a 307 or 308's body, go along. A chain that runs
//   out of `timeout` after a redirect is Outcome::timeout "Operation timed out after <ms>
//   milliseconds, following <n> redirect(s)", the whole chain's time; a hop whose connection
//   alone times out (`connect_timeout`) keeps libcurl's account of it.
// - An address in a message is shown by shown_address: without its password and on one
//   terminal-safe line (a Location is outside text).
// - TLS certificates and host names are always verified.
// - Proxies come from the usual environment variables, but a request to a loopback host, as
//   loopback::is_loopback judges the address's host (localhost, 127.0.0.0/8, ::1 and
//   ::ffff:127.0.0.0/104 in any spelling), never goes through one, on top of whatever no_proxy
//   already lists; so is every redirect hop judged anew.
// - The body is capped (16 MiB unless asked otherwise); a longer body is
//   Outcome::body_too_large, with the status kept and the body dropped.
// - `timeout` bounds the whole request and `connect_timeout` the connection alone; a time-out
//   of zero or less expires at once rather than meaning "no limit".
// - `loopback_only` keeps a request on this machine: every address the host name resolves to
//   outside 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104 is refused before connecting (a
//   transport error, nothing sent), and no proxy is used at all, since a proxy listening on
//   loopback would pass the address check and still forward the data.
// - An option that the loaded libcurl refuses (one an older libcurl lacks, a value past its
//   limits, such as a no_proxy list longer than it takes) fails the request before anything is
//   sent: Outcome::transport_error naming the option. A body that the heap cannot hold ends the
//   transfer: Outcome::transport_error as well.
// - Each call is independent (its own connection) and safe to make from any thread.
// - The client (libcurl.so.4) is loaded by the first request of the process, so that a process
//   making none never pays for loading it. Where it cannot be loaded, every request is
//   Outcome::transport_error saying so.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor::http {

// The address a redirect leaves and the one it leads to (absolute): the reason to refuse it, or
// std::nullopt to follow it.
using RedirectRule = std::function<std::optional<std::string>(const std::string& from, const std::string& to)>;

struct Options {
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  std::vector<std::pair<std::string, std::string>> headers{};  // name, value
  bool follow_redirects = false;
  std::size_t max_body_bytes = 16 * 1024 * 1024;
  bool loopback_only = false;
  RedirectRule redirect_rule{};  // none: every http(s) redirect is followed
  // Headers that carry credentials besides Authorization and Cookie (any case): sent to the
  // first address's origin only.
  std::vector<std::string> credential_headers{};
};

enum class Outcome {
  response,         // an answer arrived, whatever its status
  timeout,          // connecting or the whole request took longer than allowed
  transport_error,  // refused or reset connection, unknown host, TLS failure, ...
  invalid_request,  // not an http(s) address, or a header that would break the request
  body_too_large,   // the answer's body exceeded max_body_bytes
};

struct Result {
  Outcome outcome = Outcome::response;
  std::string error;  // what went wrong, for logs and messages; empty for a response
  int status = 0;     // the answer's status code (also kept for body_too_large)
  std::string body;   // the answer's body; empty unless outcome is response

  bool answered() const { return outcome == Outcome::response; }
  bool succeeded() const { return answered() && status >= 200 && status <= 299; }
};

// The address with the password of its authority's user information left out ("me:pw@" becomes
// "me@"), for display; an address without "://" is read from its start.
std::string without_password(std::string_view url);
// The address as a message shows it: without_password, then text::terminal_safe_line.
std::string shown_address(std::string_view url);

Result get(const std::string& url, const Options& options = {});
Result post(const std::string& url, const std::string& body, const Options& options = {});

}  // namespace velmor::http
