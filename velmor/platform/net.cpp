/*
 * Fetches a URL body with one GET. A host-installed opener is used when present; otherwise the
 * http module is called with the caller's time-out and redirect rule, and each failure becomes
 * ValueError or RuntimeError.
 */
#include "velmor/platform/net.hpp"

#include <algorithm>
#include <chrono>

#include "velmor/platform/services.hpp"
#include "velmor/support/errors.hpp"
#include "velmor/support/http.hpp"

namespace velmor::platform {

namespace {

std::string default_urlopen(const std::string& url, double timeout_seconds, const http::RedirectRule& redirect_rule) {
  // Bounded so that any double converts; zero, below zero or NaN expires at once.
  const double seconds = timeout_seconds > 0 ? std::min(timeout_seconds, 1e9) : 0.0;
  http::Options options;
  // duration_cast truncates toward zero, so 0.0005 seconds becomes 0 ms.
  options.timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(seconds));
  // The connect phase may never outlast the whole exchange: a 0.5 second total caps the connect
  // time-out at 500 ms, whatever its default.
  options.connect_timeout = std::min(options.connect_timeout, options.timeout);
  options.follow_redirects = true;
  options.redirect_rule = redirect_rule;
  http::Result result = http::get(url, options);
  switch (result.outcome) {
    case http::Outcome::response:
      // A response came back, but its status did not succeed; the address in the message is the
      // one shown_address gives, not the raw URL.
      if (!result.succeeded()) {
        throw RuntimeError("HTTP Error " + std::to_string(result.status) + ": " + http::shown_address(url));
      }
      return std::move(result.body);
    // A malformed request maps to ValueError; every other outcome without a response maps to
    // RuntimeError with the http module's text.
    case http::Outcome::invalid_request:
      throw ValueError(result.error);
    default:
      throw RuntimeError(result.error);
  }
}

}  // namespace

std::string urlopen(const std::string& url, double timeout_seconds, const http::RedirectRule& redirect_rule) {
  auto s = services();
  // A replaced opener receives no redirect rule, so redirect_rule only governs the default path.
  return s->urlopen ? s->urlopen(url, timeout_seconds) : default_urlopen(url, timeout_seconds, redirect_rule);
}

}  // namespace velmor::platform
