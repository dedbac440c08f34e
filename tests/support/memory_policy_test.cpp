#include "velmor/support/memory_policy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmor::memory {
namespace {

// The counts told one after another, and at which of them memory goes back.
TEST(MemoryPolicyTest, MemoryGoesBackWhenConnectionsFallToHalfAHighPeak) {
  const std::size_t many = kManyConnections;
  struct Case {
    std::string name;
    std::vector<std::size_t> counts;
    std::vector<bool> fell;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"to half a high peak", {many, many / 2 + 1, many / 2}, {false, false, true}},
           {"straight to none", {many * 4, 0}, {false, true}},
           {"a low peak never", {many - 1, 0}, {false, false}},
           {"the peak starts again from the fall", {many, many / 2, many / 4, many, many / 2}, {false, true, false, false, true}},
           {"a peak beyond the last one", {many, many - 1, many * 2, many}, {false, false, false, true}},
       }) {
    ConnectionFall fall;
    std::vector<bool> fell;
    for (const std::size_t open : c.counts) fell.push_back(fall.fell(open));
    EXPECT_EQ(fell, c.fell) << c.name;
  }
}

}  // namespace
}  // namespace velmor::memory
