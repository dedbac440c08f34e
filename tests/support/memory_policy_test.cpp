#include "velmor/support/memory_policy.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmor::memory {
namespace {

using Clock = GiveBackGate::Clock;
using namespace std::chrono_literals;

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

// Calls one after another, each at a time after the last and taking a time of its own: which of
// them run. The interval counts from the end of the last give-back that ran.
TEST(MemoryPolicyTest, GiveBacksRunAtMostOncePerIntervalFromTheEndOfTheLast) {
  struct Call {
    Clock::duration after;  // the last call's return
    Clock::duration takes;  // when it runs
  };
  struct Case {
    std::string name;
    std::vector<Call> calls;
    std::vector<bool> ran;
  };
  const Clock::duration interval = 1s;
  for (const Case& c : std::initializer_list<Case>{
           {"the first at once", {{0s, 0s}}, {true}},
           {"a flood within the interval: one", {{0s, 0s}, {1ms, 0s}, {1ms, 0s}, {500ms, 0s}}, {true, false, false, false}},
           {"again once the interval passed", {{0s, 0s}, {999ms, 0s}, {1ms, 0s}, {1ms, 0s}}, {true, false, true, false}},
           {"from the end of a long one, not its start", {{0s, 3s}, {500ms, 0s}, {500ms, 0s}}, {true, false, true}},
       }) {
    Clock::time_point now;  // moves only as the calls move it
    GiveBackGate gate(interval, [&] { return now; });
    std::vector<bool> ran;
    for (const Call& call : c.calls) {
      now += call.after;
      ran.push_back(gate.run([&] { now += call.takes; }));
    }
    EXPECT_EQ(ran, c.ran) << c.name;
  }
}

// Callers that come while a give-back runs return at once, having done nothing: the running one
// waits until every other has returned, which it would never see if they waited or queued.
TEST(MemoryPolicyTest, CallersWhileOneRunsSkipItWithoutWaiting) {
  constexpr int kOthers = 8;
  GiveBackGate gate(0s);  // no interval: only the one at a time keeps them out
  std::mutex mutex;
  std::condition_variable changed;
  bool inside = false;
  int returned = 0, ran = 0;
  bool others_returned = false;
  std::thread first([&] {
    ran += gate.run([&] {
      std::unique_lock lock(mutex);
      inside = true;
      changed.notify_all();
      others_returned = changed.wait_for(lock, 30s, [&] { return returned == kOthers; });
    }) ? 1 : 0;
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return inside; }));
  }
  std::vector<std::thread> others;
  std::atomic<int> others_ran{0};
  for (int i = 0; i < kOthers; ++i)
    others.emplace_back([&] {
      others_ran += gate.run([] {}) ? 1 : 0;
      std::lock_guard lock(mutex);
      ++returned;
      changed.notify_all();
    });
  for (std::thread& t : others) t.join();
  first.join();
  EXPECT_TRUE(others_returned) << "the others waited for the one that ran";
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(others_ran, 0);
  EXPECT_TRUE(gate.run([] {})) << "and the next, once it ended";
}

}  // namespace
}  // namespace velmor::memory
