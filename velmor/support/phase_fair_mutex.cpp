#include "velmor/support/phase_fair_mutex.hpp"

namespace velmor {

void PhaseFairMutex::lock_after(const std::function<void()>& outside_wait) {
  std::unique_lock<std::mutex> guard(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  turn_.wait(guard, [&] { return serving_ == ticket; });
  guard.unlock();
  try {
    outside_wait();
  } catch (...) {
    guard.lock();
    ++serving_;
    turn_.notify_all();
    throw;
  }
  guard.lock();
  readers_held_ = true;
  drained_.wait(guard, [&] { return readers_inside_ == 0; });
}

void PhaseFairMutex::unlock() {
  const std::lock_guard<std::mutex> guard(mutex_);
  // The readers that waited for this write go in now, so that the next writer waits for them
  // rather than they for it.
  readers_held_ = false;
  readers_inside_ += readers_waiting_;
  readers_waiting_ = 0;
  ++writes_ended_;
  ++serving_;
  phase_.notify_all();
  turn_.notify_all();
}

void PhaseFairMutex::lock_shared() {
  std::unique_lock<std::mutex> guard(mutex_);
  if (!readers_held_) {
    ++readers_inside_;
    return;
  }
  ++readers_waiting_;  // counted inside by the unlock that ends this write
  const std::uint64_t write = writes_ended_;
  phase_.wait(guard, [&] { return writes_ended_ != write; });
}

void PhaseFairMutex::unlock_shared() {
  const std::lock_guard<std::mutex> guard(mutex_);
  if (--readers_inside_ == 0 && readers_held_) drained_.notify_one();
}

}  // namespace velmor
