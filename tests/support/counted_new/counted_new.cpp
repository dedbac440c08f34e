#include "support/counted_new/counted_new.hpp"

#include <cstdlib>
#include <new>

namespace {

thread_local std::int64_t asked = 0;
// The allocation that fails: the nth after arming counts down to 1; 0 disarmed.
thread_local long failing = 0;

}  // namespace

namespace velmor::testkit {

std::int64_t allocations() { return asked; }

void fail_allocation(long n) { failing = n; }

}  // namespace velmor::testkit

// Never inlined, so that the compiler sees no free() of what a new-expression returned.
[[gnu::noinline]] void* operator new(std::size_t size) {
  ++asked;
  if (failing > 0 && --failing == 0) throw std::bad_alloc();
  void* block = std::malloc(size == 0 ? 1 : size);
  if (!block) throw std::bad_alloc();
  return block;
}
[[gnu::noinline]] void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { operator delete(block); }
// The library's temporary buffers (std::stable_sort) come from the nothrow form and go back
// through the plain delete above, so it must take from the same heap (a sanitizer's own would not).
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete(void* block, const std::nothrow_t&) noexcept { operator delete(block); }
