#pragma once
// operator new replaced for a whole test program, so that its tests can count what a step asks
// of the heap and make one of its allocations fail. A program has it when tests/CMakeLists.txt
// links it in (and then no other replacement of its own). Counts and arming are this thread's,
// so a step's own allocations are seen whatever other threads do.
//
//   const std::int64_t before = testkit::allocations();
//   step();
//   const std::int64_t taken = testkit::allocations() - before;
//   testkit::fail_allocation(3);   // this thread's third allocation from now throws bad_alloc
#include <cstdint>

namespace velmor::testkit {

// The allocations this thread has asked operator new for, a failed one included.
std::int64_t allocations();

// Makes this thread's nth allocation from now on throw std::bad_alloc (n > 0, once); 0 disarms.
void fail_allocation(long n);

}  // namespace velmor::testkit
