#pragma once
// Waits for a state another thread brings about, looked at every few milliseconds:
//
//   EXPECT_TRUE(testkit::eventually([&] { return server.peer_bytes_held() == 0; }));
//
// The limit is a guard against a hang, never a measure.
#include <chrono>
#include <functional>
#include <thread>

namespace velmor::testkit {

// Whether `holds` comes true within `limit`.
inline bool eventually(const std::function<bool()>& holds,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(5)))
    if (holds()) return true;
  return holds();
}

}  // namespace velmor::testkit
