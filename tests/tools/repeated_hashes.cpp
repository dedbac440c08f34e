// A host process that hashes three times, then tells how many references it holds to the
// cryptography library (libcrypto.so.3), loaded on first use:
//   repeated_hashes  ->  "hash: sha256=<64 hex digits>"   (or "hash: error=<text>"), three times
//                        "references: <count>"
// Counting drops every reference, so it comes last; it is meant for a stand-in library that
// nothing else in the process uses (the real one pins itself and would count without end).
#include <dlfcn.h>

#include <iostream>
#include <string>

#include "velmor/support/crypto.hpp"
#include "velmor/support/errors.hpp"

namespace {

// Each open with RTLD_NOLOAD adds a reference to a library already loaded; closing it twice
// drops that one and one held before, until the library is unloaded.
int references(const char* soname) {
  int count = 0;
  for (void* h; count < 100 && (h = ::dlopen(soname, RTLD_NOW | RTLD_NOLOAD)) != nullptr; ++count) {
    ::dlclose(h);
    ::dlclose(h);
  }
  return count;
}

}  // namespace

int main() {
  for (int i = 0; i < 3; ++i) {
    try {
      const std::string digest = velmor::crypto::sha256_hex("abc");
      std::cout << "hash: sha256=" << digest << std::endl;
    } catch (const velmor::Error& e) {
      std::cout << "hash: error=" << e.what() << std::endl;
    }
  }
  std::cout << "references: " << references("libcrypto.so.3") << std::endl;
  return 0;
}
