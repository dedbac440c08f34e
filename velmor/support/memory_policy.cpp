#include "velmor/support/memory_policy.hpp"

#include <malloc.h>

#include <algorithm>

namespace velmor::memory {

void give_back() { ::malloc_trim(0); }

bool ConnectionFall::fell(std::size_t open) {
  peak_ = std::max(peak_, open);
  if (peak_ < kManyConnections || open > peak_ / 2) return false;
  peak_ = open;
  return true;
}

}  // namespace velmor::memory
