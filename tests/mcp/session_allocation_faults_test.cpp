// The table of sessions when an allocation throws: each allocation of `open` fails in turn, on
// every road it takes, and the table must be whole after each and have lost nothing; a
// request's end, a lookup and an end allocate nothing at all.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <new>

#include "support/counted_new/counted_new.hpp"
#include "velmor/mcp/sessions.hpp"

namespace velmor::mcp {
namespace {

using namespace std::chrono_literals;

// This thread's allocations when the last step below was armed.
thread_local std::int64_t allocations_at_arming = 0;

// Whether `step` threw, run with its nth allocation failing (past its last: none fails).
bool with_allocation_failing(long n, const std::function<void()>& step) {
  allocations_at_arming = testkit::allocations();
  testkit::fail_allocation(n);
  bool threw = false;
  try {
    step();
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  testkit::fail_allocation(0);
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
    EXPECT_EQ(testkit::allocations() - allocations_at_arming, 0) << what;
    EXPECT_EQ(scene.table.audit(), "") << what;
  }
}

}  // namespace
}  // namespace velmor::mcp
