#include "velmor/support/memory_policy.hpp"

#include <malloc.h>

#include <algorithm>

namespace velmor::memory {

namespace {

GiveBackGate::Clock::rep ticks(GiveBackGate::Clock::time_point t) { return t.time_since_epoch().count(); }

}  // namespace

bool GiveBackGate::run(const std::function<void()>& give) {
  // A caller within the interval only reads: no shared line is written for it.
  if (ticks(now_()) < next_) return false;
  if (running_.exchange(true)) return false;
  const bool due = ticks(now_()) >= next_;  // one may have ended between the look and the exchange
  if (due) {
    give();
    next_ = ticks(now_() + interval_);
  }
  running_ = false;
  return due;
}

bool give_back() {
  static GiveBackGate gate;  // the process's, as its allocator is
  return gate.run([] { ::malloc_trim(0); });
}

bool ConnectionFall::fell(std::size_t open) {
  peak_ = std::max(peak_, open);
  if (peak_ < kManyConnections || open > peak_ / 2) return false;
  peak_ = open;
  return true;
}

}  // namespace velmor::memory
