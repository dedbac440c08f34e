// One GET as a host process makes it, for the tests of what a process pays for the HTTP client:
// http_get URL  ->  "client_before=<0|1> client_after=<0|1> answered=<0|1> status=<n> error=<text>",
// client_* telling whether libcurl is loaded in this process before and after the request.
#include <dlfcn.h>

#include <iostream>

#include "velmor/support/http.hpp"

namespace {

bool client_loaded() { return ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD) != nullptr; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const bool before = client_loaded();
  const velmor::http::Result r = velmor::http::get(argv[1], {.timeout = std::chrono::seconds(30)});
  std::cout << "client_before=" << before << " client_after=" << client_loaded() << " answered=" << r.answered()
            << " status=" << r.status << " error=" << r.error << std::endl;
  return 0;
}
