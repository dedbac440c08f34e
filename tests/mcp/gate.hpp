#pragma once
// A tool's body for tests: holds every call until opened, and counts the calls that came in.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "velmor/mcp/server.hpp"

namespace velmor::mcp {

class Gate {
 public:
  ToolResult pass() {
    std::unique_lock lock(mutex_);
    ++inside_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    return {};
  }
  // Whether `n` calls came in within a generous limit.
  bool wait_inside(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return inside_ == n; });
  }
  // The calls that came in so far, passed or waiting.
  int entered() {
    std::lock_guard lock(mutex_);
    return inside_;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int inside_ = 0;
  bool open_ = false;
};

}  // namespace velmor::mcp
