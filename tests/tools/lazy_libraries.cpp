// A host process that makes one hash and one HTTP request, telling after each step which of the
// libraries loaded on first use (libcrypto, libcurl) it holds:
//   lazy_libraries URL  ->  "start: curl=0 crypto=0 "
//                           "hash: curl=0 crypto=1 sha256=<64 hex digits>"   (or "... error=<text>")
//                           "request: curl=1 crypto=1 answered=1 status=200 error="
#include <dlfcn.h>

#include <iostream>
#include <string>

#include "velmor/support/crypto.hpp"
#include "velmor/support/errors.hpp"
#include "velmor/support/http.hpp"

namespace {

bool loaded(const char* soname) { return ::dlopen(soname, RTLD_NOW | RTLD_NOLOAD) != nullptr; }

void tell(const std::string& step, const std::string& rest) {
  std::cout << step << ": curl=" << loaded("libcurl.so.4") << " crypto=" << loaded("libcrypto.so.3") << " " << rest
            << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  tell("start", "");
  try {
    const std::string digest = velmor::crypto::sha256_hex("abc");
    tell("hash", "sha256=" + digest);
  } catch (const velmor::Error& e) {
    tell("hash", std::string("error=") + e.what());
  }
  const velmor::http::Result r = velmor::http::get(argv[1], {.timeout = std::chrono::seconds(30)});
  tell("request", "answered=" + std::to_string(r.answered()) + " status=" + std::to_string(r.status) +
                      " error=" + r.error);
  return 0;
}
