#pragma once
// The platform's URL opener.
//
//   std::string body = platform::urlopen("https://example.org/solvers.yaml", 10);
//
// Default (replaceable through platform::Services): one GET with `timeout_seconds` as the time
// limit of the whole exchange, redirects followed where `redirect_rule` lets them (http's
// RedirectRule; none: every http(s) redirect); the body comes back as bytes. A replaced opener
// is given the address and the time-out only, and follows its own rules. Every failure
// raises, with a text that describes it: a malformed or non-http(s) address, no connection, the
// time-out (the http module's errors, unchanged), and an answer whose status is not 2xx
// (velmor::Error "HTTP Error <status>: <url>"), and a redirect the rule refuses (ValueError
// "redirect from <url> to <target> refused: <reason>"); each address as http::shown_address
// shows it.
#include <string>

#include "velmor/support/http.hpp"

namespace velmor::platform {

std::string urlopen(const std::string& url, double timeout_seconds, const http::RedirectRule& redirect_rule = {});

}  // namespace velmor::platform
