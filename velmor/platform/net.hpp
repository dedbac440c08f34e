#pragma once
// The platform's URL opener.
//
//   std::string body = platform::urlopen("https://example.org/solvers.yaml", 10);
//
// Default (replaceable through platform::Services): one GET with `timeout_seconds` as the time
// limit of the whole exchange, redirects followed; the body comes back as bytes. Every failure
// raises, with a text that describes it: a malformed or non-http(s) address, no connection, the
// time-out (the http module's errors, unchanged), and an answer whose status is not 2xx
// (velmor::Error "HTTP Error <status>: <url>").
#include <string>

namespace velmor::platform {

std::string urlopen(const std::string& url, double timeout_seconds);

}  // namespace velmor::platform
