// The peer budget bounds what request bodies hold raw and parsed, and what they leave behind:
// the ledger and a body's hold in it alone, then a server on a thread of its own on 127.0.0.1,
// a tool that holds its request until the test lets it go, and cpp-httplib clients on the
// stateless road. Names carry "Thread" where the suite runs a server thread.
#include <gtest/gtest.h>
#include <httplib.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "support/glibc_heap.hpp"
#include "velmor/mcp/http_body.hpp"
#include "velmor/mcp/peer_ledger.hpp"
#include "velmor/mcp/server.hpp"

namespace velmor::mcp {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kBudget = std::size_t{1} << 20;
// A limit against a hang, never a measure.
constexpr auto kGenerous = 20s;

// A tools/call of `tool` on the stateless road, with `arguments` as JSON text.
int call(int port, const std::string& tool, const std::string& arguments) {
  httplib::Client client("127.0.0.1", port);
  const std::string body = R"({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": ")" + tool +
                           R"(", "arguments": )" + arguments +
                           R"(, "_meta": {"io.modelcontextprotocol/protocolVersion": "2026-07-28",
                           "io.modelcontextprotocol/clientCapabilities": {}}}})";
  auto r = client.Post("/mcp", {{"Mcp-Method", "tools/call"}, {"Mcp-Name", tool}, {"MCP-Protocol-Version", "2026-07-28"}},
                       body, "application/json");
  return r ? r->status : 0;
}

// {"values": [0, 0, ...]}: short text, a large parsed form.
std::string zeros(std::size_t count) {
  std::string list = "[0";
  for (std::size_t i = 1; i < count; ++i) list += ",0";
  return R"({"values": )" + list + "]}";
}

// A hold counts what it took until it goes; within the limit only what may fit, while what
// exists already (an answer split off a body) is counted whatever the limit.
TEST(McpPeerLedger, HoldsCountFromTheirTakingUntilTheyGo) {
  PeerLedger ledger(100);
  {
    ByteHold body(ledger);
    EXPECT_EQ(body.take(60), Room::granted);
    ByteHold other(ledger);
    EXPECT_EQ(other.take(50), Room::busy);
    EXPECT_EQ(other.take(101), Room::never);
    EXPECT_EQ(ledger.bytes(), 60u) << "nothing taken by a refusal";
    ByteHold answer = body.split(130);
    EXPECT_EQ(body.held(), 0u);
    EXPECT_EQ(answer.held(), 130u);
    EXPECT_EQ(ledger.bytes(), 130u) << "the body's 60 passed on, 70 counted past the limit";
    EXPECT_EQ(ledger.room_for(1), Room::busy);
  }
  EXPECT_EQ(ledger.bytes(), 0u);
  EXPECT_EQ(ledger.room_for(100), Room::granted);
}

// An announced length may refuse a body early, and takes nothing.
TEST(McpPeerLedger, AnAnnouncedLengthOnlyRefusesEarly) {
  PeerLedger ledger(1000);
  ByteHold others(ledger);
  ASSERT_EQ(others.take(600), Room::granted);
  struct Case {
    std::size_t length;
    BodyFault fault;
  };
  const Case cases[] = {{400, BodyFault::none}, {401, BodyFault::ledger_full}, {1001, BodyFault::past_budget}};
  for (const Case& c : cases) {
    RequestBody body(4096, ledger);
    EXPECT_EQ(body.announce_length(c.length), c.fault) << c.length;
    EXPECT_EQ(ledger.bytes(), 600u) << c.length;
  }
}

// A body holds its storage as it grows with the bytes that come: doubling, up to its announced
// length, or just what the bytes need when the doubling finds no room.
TEST(McpPeerLedger, ABodyHoldsWhatCameAsItsStorageGrows) {
  struct Piece {
    std::size_t bytes;
    std::size_t held;  // by the body, once put
  };
  struct Case {
    const char* what;
    std::size_t others;     // held by other bodies, of a limit of 1000
    std::size_t announced;  // 0: none
    std::vector<Piece> pieces;
  };
  const Case cases[] = {
      {"up to its length", 0, 1000, {{1, 1}, {99, 100}, {100, 200}, {700, 900}, {100, 1000}}},
      {"short of room", 700, 0, {{100, 100}, {100, 200}, {50, 250}}},
  };
  for (const Case& c : cases) {
    PeerLedger ledger(1000);
    ByteHold others(ledger);
    ASSERT_EQ(others.take(c.others), Room::granted);
    RequestBody body(4096, ledger);
    if (c.announced) {
      ASSERT_EQ(body.announce_length(c.announced), BodyFault::none);
    }
    for (const Piece& piece : c.pieces) {
      EXPECT_EQ(body.put(std::string(piece.bytes, 'x')), BodyFault::none) << c.what;
      EXPECT_EQ(body.held(), piece.held) << c.what << ", after " << piece.bytes;
      EXPECT_EQ(ledger.bytes(), c.others + piece.held) << c.what;
    }
  }
}

TEST(McpPeerBudgetThread, ParsedBodiesCountAgainstTheBudget) {
  MCPServer server("budget");
  std::promise<void> entered;
  std::latch release(1);
  server.add_tool("hold", "Holds its request until the test lets it go", Mapping{{"type", "object"}},
                  [&](const Value&, const Context&) {
                    entered.set_value();
                    release.wait();
                    return ToolResult{.text = "held"};
                  });
  server.add_tool("count", "Counts its values", Mapping{{"type", "object"}}, [](const Value& args, const Context&) {
    return ToolResult{.text = std::to_string(args.get("values").as_list().size())};
  });
  server.set_limits({.max_body_bytes = 256 << 10, .peer_bytes_budget = kBudget});
  std::thread serving([&] { server.run("streamable-http", "127.0.0.1", 0); });
  const int port = server.wait_until_listening(30s).value();

  // Within the cap raw, but its parsed form alone passes the whole budget: no retry can succeed.
  EXPECT_EQ(call(port, "count", zeros(100'000)), 413);
  EXPECT_TRUE(testkit::eventually([&] { return server.peer_bytes_held() == 0; })) << "once its answer is written";

  const std::string text(100'000, 'x');
  int held = 0;
  std::thread holder([&] { held = call(port, "hold", R"({"text": ")" + text + R"("})"); });
  if (entered.get_future().wait_for(kGenerous) != std::future_status::ready) {
    holder.join();
    server.stop();
    serving.join();
    FAIL() << "the held call was answered " << held << " without reaching its tool";
  }
  EXPECT_GT(server.peer_bytes_held(), 2 * text.size()) << "the raw body and its parsed text";
  EXPECT_LE(server.peer_bytes_held(), kBudget);
  // Fits alone, not beside the held one: refused before it is built, and served once room is back.
  const std::string crowd = zeros(5'000);
  EXPECT_EQ(call(port, "count", crowd), 503);
  release.count_down();
  holder.join();
  EXPECT_EQ(held, 200);
  EXPECT_TRUE(testkit::eventually([&] { return server.peer_bytes_held() == 0; }));
  EXPECT_EQ(call(port, "count", crowd), 200);
  EXPECT_TRUE(testkit::eventually([&] { return server.peer_bytes_held() == 0; }));
  server.stop();
  serving.join();
}

// Whether the page holding `at` is in memory: one given back to the system, or unmapped, is not.
bool resident(std::uintptr_t at) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  unsigned char in_memory = 0;
  void* start = reinterpret_cast<void*>(at & ~(page - 1));
  return ::mincore(start, page, &in_memory) == 0 && (in_memory & 1) != 0;
}

// The allocator as the host left it, and glibc's own rule that a freed large block raises its
// mmap threshold: the test frees a 16 MiB block that glibc mapped, so a block of 1 MiB comes
// from this thread's heap and stays there in memory once freed. Serving a large body gives it
// back to the system and leaves the threshold where it was (support/memory_policy.hpp); the body
// is posted again while the process's last give-back (another test's) is within its interval,
// which skips this one. The body is posted from a thread of its own, whose allocations stay out
// of this thread's heap; its last page is watched, since what this thread allocates meanwhile
// starts at its first.
TEST(McpPeerBudgetThread, ALargeBodyGivesFreeMemoryBackAndLeavesTheAllocatorsSettings) {
  if (!testkit::kGlibcAllocates) GTEST_SKIP() << "a sanitizer's allocator serves this build";
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  void* volatile block = std::malloc(16 * kBlock);  // volatile: no compiler may drop a pair
  std::free(block);
  std::uintptr_t last_byte = 0;  // of the last block
  const auto mapped_for_a_block = [&] {
    const std::size_t before = mallinfo2().hblkhd;
    block = std::malloc(kBlock);
    const std::size_t with_block = mallinfo2().hblkhd;
    std::memset(block, 1, kBlock);
    last_byte = reinterpret_cast<std::uintptr_t>(block) + kBlock - 1;
    std::free(block);
    return with_block - before;
  };
  MCPServer server("memory");
  std::thread serving([&] { server.run("streamable-http", "127.0.0.1", 0); });
  const int port = server.wait_until_listening(30s).value();
  EXPECT_EQ(mapped_for_a_block(), 0u) << "this thread's blocks come from its heap";
  const std::uintptr_t last_page = last_byte;
  EXPECT_TRUE(resident(last_page)) << "and stay in memory once freed";

  int status = 0;
  const auto posted = [&] {
    std::thread([&] {
      httplib::Client client("127.0.0.1", port);
      const auto answered = client.Post("/mcp", R"({"text": ")" + std::string(3 * kBlock, 'x') + R"("})", "application/json");
      status = answered ? answered->status : 0;
    }).join();
    return status != 400 || !resident(last_page);
  };
  EXPECT_TRUE(testkit::eventually(posted)) << "the free block went back to the system";
  EXPECT_EQ(status, 400) << "no JSON-RPC message";
  server.stop();
  serving.join();
  EXPECT_EQ(mapped_for_a_block(), 0u) << "the mmap threshold is still glibc's, as the host left it";
}

}  // namespace
}  // namespace velmor::mcp
