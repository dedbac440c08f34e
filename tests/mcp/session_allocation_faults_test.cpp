// The table of sessions when an allocation throws: each allocation of `open` fails in turn, on
// every road it takes, and the table must be whole after each and have lost nothing; a
// request's end, a lookup and an end allocate nothing at all.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>

#include "velmor/mcp/sessions.hpp"

namespace {

// The allocation of this thread that fails: the nth after arming counts down to 1; 0 disarmed.
thread_local long failing_allocation = 0;
thread_local long allocations_since_arming = 0;

}  // namespace

[[gnu::noinline]] void* operator new(std::size_t size) {
  if (failing_allocation > 0) {
    ++allocations_since_arming;
    if (--failing_allocation == 0) throw std::bad_alloc();
  }
  void* block = std::malloc(size == 0 ? 1 : size);
  if (!block) throw std::bad_alloc();
  return block;
}
[[gnu::noinline]] void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { operator delete(block); }
// The library's temporary buffers come from the nothrow form and go back through the plain
// delete above, so it must take from the same heap (a sanitizer's own would not).
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete(void* block, const std::nothrow_t&) noexcept { operator delete(block); }

namespace velmor::mcp {
namespace {

using namespace std::chrono_literals;

// Whether `step` threw, run with its nth allocation failing (past its last: none fails).
bool with_allocation_failing(long n, const std::function<void()>& step) {
  failing_allocation = n;
  allocations_since_arming = 0;
  bool threw = false;
  try {
    step();
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  failing_allocation = 0;
  return threw;
}

// A table of 4 (one address's share: 3) on a clock the test moves: address A holds an idle
// session and one in use, B one idle; all idle past the grace.
struct Scene {
  SessionTable::Clock::time_point now{};
  SessionTable table{4, 1min, [this] { return now; }};
  std::vector<std::string> ids;
  std::optional<SessionTable::Lease> call;

  Scene() {
    for (const char* peer : {"A", "A", "B"}) ids.push_back(table.open(peer, "2025-11-25", Mapping{}).value());
    call.emplace(table.find(ids[1]).value());
    now += 1h;
  }
  std::optional<std::string> open(const char* peer) { return table.open(peer, "2025-11-25", Mapping{{"name", "t"}}); }
  std::size_t held() {
    std::size_t found = 0;
    for (const std::string& id : ids) found += table.find(id).has_value();
    return found;
  }
};

TEST(McpSessionTableFaults, EveryFailingAllocationOfOpenLeavesTheTableWhole) {
  struct Case {
    const char* what;
    std::function<void(Scene&)> before;
    const char* peer;
    std::size_t held_after;  // of the scene's sessions, once the open succeeds
  };
  const Case cases[] = {
      {"a new address, a place free", nullptr, "C", 3},
      {"a known address, a place free", nullptr, "B", 3},
      {"a full table", [](Scene& s) { s.ids.push_back(s.open("C").value()); }, "D", 3},
      {"an address at its share", [](Scene& s) { s.ids.push_back(s.open("A").value()); }, "A", 3},
  };
  for (const Case& c : cases) {
    for (long n = 1;; ++n) {
      Scene scene;
      if (c.before) c.before(scene);
      std::optional<std::string> id;
      const bool threw = with_allocation_failing(n, [&] { id = scene.open(c.peer); });
      EXPECT_EQ(scene.table.audit(), "") << c.what << ", allocation " << n;
      if (threw) id = scene.open(c.peer);  // its place is still to be had
      ASSERT_TRUE(id) << c.what << ", allocation " << n;
      EXPECT_EQ(scene.table.audit(), "") << c.what << ", allocation " << n;
      EXPECT_TRUE(scene.table.find(*id)) << c.what;
      EXPECT_EQ(scene.held(), c.held_after) << c.what << ", allocation " << n << ": a failed open takes no place";
      if (!threw) break;
    }
  }
}

TEST(McpSessionTableFaults, ReleaseLookupAndEndAllocateNothing) {
  const std::pair<const char*, std::function<void(Scene&)>> steps[] = {
      {"the release of the only lease of an address's sessions",
       [](Scene& s) {
         std::optional<SessionTable::Lease> only = s.table.find(s.ids[2]);
         with_allocation_failing(1, [&] { only.reset(); });
       }},
      {"the release of a lease on a session ended meanwhile",
       [](Scene& s) {
         s.table.end(s.ids[1]);
         with_allocation_failing(1, [&] { s.call.reset(); });
       }},
      {"a lookup", [](Scene& s) { with_allocation_failing(1, [&] { s.table.find(s.ids[0]); }); }},
      {"an end", [](Scene& s) { with_allocation_failing(1, [&] { s.table.end(s.ids[0]); }); }},
  };
  for (const auto& [what, step] : steps) {
    Scene scene;
    step(scene);
    EXPECT_EQ(allocations_since_arming, 0) << what;
    EXPECT_EQ(scene.table.audit(), "") << what;
  }
}

}  // namespace
}  // namespace velmor::mcp
