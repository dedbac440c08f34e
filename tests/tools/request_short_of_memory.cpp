// A host process whose heap refuses every allocation of 1 MiB or more, as a heap short of
// memory would, making one request of URL with a body cap far above that:
//   request_short_of_memory URL  ->  "answered=<0|1> error=<text>"   (or "raised: <what>")
#include <cstdlib>
#include <iostream>
#include <new>
#include <string>

#include "velmor/support/http.hpp"

void* operator new(std::size_t size) {
  void* block = size < (std::size_t{1} << 20) ? std::malloc(size == 0 ? 1 : size) : nullptr;
  if (!block) throw std::bad_alloc();
  return block;
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
// The library's nothrow allocations go back through the plain delete above, so they come from
// the same heap (a sanitizer's own nothrow form would not).
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  try {
    const velmor::http::Result r = velmor::http::get(argv[1], {.max_body_bytes = std::size_t{64} << 20});
    std::cout << "answered=" << r.answered() << " error=" << r.error << std::endl;
  } catch (const std::exception& e) {
    std::cout << "raised: " << e.what() << std::endl;
  }
  return 0;
}
