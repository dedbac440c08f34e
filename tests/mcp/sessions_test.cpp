// The table of sessions on a clock the test moves, and the endpoint's use of it on plain values:
// what a session keeps, that it is shared, when it gives its place up, to whom, and what its
// clientInfo is counted at against what the heap holds for it.
#include <gtest/gtest.h>
#include <malloc.h>

#include <latch>
#include <map>
#include <set>
#include <thread>

#include "support/glibc_heap.hpp"
#include "velmor/mcp/endpoint.hpp"
#include "velmor/mcp/sessions.hpp"

namespace velmor::mcp {
namespace {

using namespace std::chrono_literals;
using Clock = SessionTable::Clock;

// A time point the test moves by hand. `reader` hands the table a function that reads `now`
// through `this`, so the clock must outlive every table built on it, and each move shows at the
// table's next call.
struct FakeClock {
  Clock::time_point now{};
  SessionTable::Now reader() {
    return [this] { return now; };
  }
};

// Returns no value when the table refuses. Calls that pass no peer all count against one peer, the
// empty one, which is how the burst below shares a single address's limit.
std::optional<std::string> open(SessionTable& table, std::string_view peer = "") {
  return table.open(peer, "2025-11-25", Mapping{});
}
// `value()` throws `std::bad_optional_access` on a refusal, so a test that expects room fails at
// once instead of running on without a session.
std::string opened(SessionTable& table, std::string_view peer = "") { return open(table, peer).value(); }
// A request on each of `sessions`, answered at once, in their order.
void use(SessionTable& table, const std::vector<std::string>& sessions) {
  // Each `find` returns a lease that is dropped at the end of the statement. The session is
  // therefore used and released on the spot, and its idle time starts again from that moment.
  for (const std::string& id : sessions) EXPECT_TRUE(table.find(id));
}

TEST(McpSessionTable, ABurstFromOneAddressKeepsItsNewcomersOutForTheGraceAtMost) {
  const ServerLimits defaults;
  FakeClock clock;
  SessionTable table(defaults.max_sessions, defaults.session_idle_timeout, clock.reader());
  std::vector<std::string> burst;
  while (const std::optional<std::string> id = open(table)) burst.push_back(*id);

  // Every session of the burst is opened at the clock's zero. The count matches the share the
  // table of pairs further down gives a limit of 10,000.
  EXPECT_EQ(burst.size(), 7'500u) << "its share";
  EXPECT_FALSE(open(table)) << "every session was used within the grace";
  clock.now += 1min;
  EXPECT_TRUE(open(table)) << "a minute on, the burst gives its places up";
  // The burst's sessions were opened in order at the same instant, so the one opened first counts
  // as idle longest and gives its place up first.
  EXPECT_FALSE(table.find(burst[0])) << "the oldest of the burst";
  EXPECT_TRUE(table.find(burst[1]));
}

TEST(McpSessionTable, ASessionInUseIsNeverTakenAndIdlesFromItsLastRequestsEnd) {
  FakeClock clock;
  SessionTable table(2, 1min, clock.reader());
  const std::string calling = opened(table), thinking = opened(table);
  // Holding this lease keeps `calling` in use. A session in use can't be taken however long ago
  // its request began.
  std::optional<SessionTable::Lease> call = table.find(calling);
  clock.now += 1s;
  // At 1 s `thinking` is released after `calling`'s request began, which makes `calling` the older
  // of the two by its last use.
  table.find(thinking);  // a ping, answered at once: `calling` was used less recently
  clock.now += 1h;

  // At 1 h 1 s the table is full. Only `thinking` is both free and idle past the grace, so the
  // newcomer takes its place.
  const std::string newcomer = opened(table);
  EXPECT_TRUE(table.find(calling)) << "its call is still running";
  EXPECT_FALSE(table.find(thinking)) << "idle past the grace";
  std::optional<SessionTable::Lease> other_call = table.find(newcomer);
  clock.now += 1h;
  // Both places are held by leases, so age doesn't matter and the open is refused.
  EXPECT_FALSE(open(table)) << "every session has a call running";

  call.reset();
  other_call.reset();
  clock.now += 1min - 1ms;
  // The leases were released at 2 h 1 s, and idle time counts from that release, not from when the
  // requests began. 59.999 s is short of the grace.
  EXPECT_FALSE(open(table)) << "the calls ended less than the grace ago, though they began hours ago";
  clock.now += 1ms;
  // At exactly one minute after the release the session may be taken, so a session idle for the
  // whole grace is free to go.
  EXPECT_TRUE(open(table));
}

// Clients of one address ping their sessions every 2 s while a peer fills the table from many
// addresses, 10 sessions each, then initializes once from each of 2,000 fresh addresses.
TEST(McpSessionTable, NoAddressTakesASessionUsedWithinTheGrace) {
  struct Case {
    std::size_t clients;
    bool call_in_flight;  // one more client's session held by a request throughout
  };
  const ServerLimits defaults;
  for (const Case c : {Case{20, false}, Case{20, true}, Case{4, false}}) {
    FakeClock clock;
    SessionTable table(defaults.max_sessions, defaults.session_idle_timeout, clock.reader());
    std::vector<std::string> clients;
    for (std::size_t i = 0; i < c.clients; ++i) clients.push_back(opened(table, "127.0.0.1"));
    std::optional<SessionTable::Lease> call;
    // One more session from the clients' address, held by a lease for the whole case.
    if (c.call_in_flight) call.emplace(table.find(opened(table, "127.0.0.1")).value());
    std::size_t steps = 0, refused = 0;
    // Every 1,000 opens the clock moves 2 s and each client pings its session. The clients stay
    // recently used while the peer fills and then floods the table.
    const auto step = [&](std::string_view peer) {
      refused += !open(table, peer);
      if (++steps % 1'000 == 0) {
        clock.now += 2s;
        for (const std::string& id : clients) ASSERT_TRUE(table.find(id)) << c.clients << " clients, step " << steps;
      }
    };
    const auto address = [](std::size_t a) { return "127.0." + std::to_string((a + 2) >> 8) + "." + std::to_string((a + 2) & 255); };
    // The free places once the clients and the held session are counted.
    const std::size_t room = defaults.max_sessions - clients.size() - (call ? 1 : 0);
    // Ten consecutive opens per address: indices 0–9 go to `address(0)`, 10–19 to `address(1)`,
    // and so on.
    for (std::size_t i = 0; i < room; ++i) step(address(i / 10));
    ASSERT_EQ(refused, 0u) << "the table had room";
    // The fill's last address is `(room - 1) / 10`, which is at most `room / 10`, so one more is
    // surely fresh. For example, with room 25 the fill uses addresses 0–2 and the fresh ones start
    // at 3.
    const std::size_t first_fresh = room / 10 + 1;
    for (std::size_t a = first_fresh; a < first_fresh + 2'000; ++a) step(address(a));
    EXPECT_EQ(refused, 2'000u) << "every session was used within the grace";
    if (call) {
      EXPECT_TRUE(table.find(call->session()->id));
    }

    // After a full grace the peer's sessions are idle long enough to be taken. The clients would
    // be as well, so `use` pings them first, leaving only the peer's sessions as candidates.
    clock.now += defaults.session_idle_timeout;
    use(table, clients);
    EXPECT_TRUE(open(table, "192.0.2.9")) << "the peer's sessions aged out";
    // Checks that the newcomer took one of the peer's places and not a client's.
    use(table, clients);
  }
}

TEST(McpSessionTable, LookupsShareOneSession) {
  SessionTable table(4, 1min);
  const std::string id = table.open("", "2025-03-26", Mapping{{"name", "tester"}}).value();
  // Two leases on one id point at the same session object.
  const std::optional<SessionTable::Lease> first = table.find(id), second = table.find(id);
  EXPECT_EQ(first->session(), second->session());
  EXPECT_EQ(first->session()->id, id);
  EXPECT_EQ(first->session()->client_info, Value(Mapping{{"name", "tester"}}));
  EXPECT_TRUE(table.end(id)) << "ended while both requests are in flight";
  // Ending the session removes it from the table, but a lease still reaches the record it was
  // given.
  EXPECT_EQ(second->session()->protocol_version, "2025-03-26") << "what the requests hold stays theirs";
}

TEST(McpSessionTable, AnAddressHoldsAtMostItsShareAndAnotherFindsRoomAtOnce) {
  // Pairs of table limit and one address's share. When the share equals the limit, one address can
  // fill the whole table.
  const std::pair<std::size_t, std::size_t> shares[] = {{1, 1}, {2, 2}, {3, 3}, {4, 3}, {16, 12}, {10'000, 7'500}};
  for (const auto& [limit, share] : shares) {
    FakeClock clock;
    SessionTable table(limit, 1min, clock.reader());
    std::vector<std::string> held;
    while (const std::optional<std::string> id = open(table, "192.0.2.1")) held.push_back(*id);
    EXPECT_EQ(held.size(), share) << limit;
    clock.now += 30s;
    // All of them are used at 30 s, in order. That makes `held[0]` the one used least recently,
    // and at 60 s none is yet idle for the grace.
    use(table, held);  // each pinged within the grace, the first longest ago
    clock.now += 30s;

    EXPECT_FALSE(open(table, "192.0.2.1")) << limit << ": its own newcomers wait for the grace";
    const std::optional<std::string> newcomer = open(table, "198.51.100.7");
    // Another address finds a place only if the first left one free. A session used within the
    // grace is never taken for it.
    EXPECT_EQ(newcomer.has_value(), share < limit) << limit << ": a client of another address";
    use(table, held);
    clock.now += 1min;
    // At 120 s `held[0]` was last used at 60 s, exactly the grace ago. The others are refreshed,
    // so `held[0]` alone may be taken.
    use(table, {held.begin() + 1, held.end()});
    if (newcomer) use(table, {*newcomer});
    EXPECT_TRUE(open(table, "192.0.2.1")) << limit << ": past the grace, in the place of its own idlest";
    EXPECT_FALSE(table.find(held[0])) << limit;
    if (newcomer) {
      EXPECT_TRUE(table.find(*newcomer)) << limit;
    }
  }
}

// Who holds how many of `sessions`, by address (each a request, answered at once).
std::map<std::string, std::size_t> holders(SessionTable& table, const std::map<std::string, std::vector<std::string>>& sessions) {
  // `operator[]` makes an entry for each peer even when none of its sessions is found, so a peer
  // holding nothing shows as 0. Each lookup also counts as a use of the session.
  std::map<std::string, std::size_t> held;
  for (const auto& [peer, ids] : sessions)
    for (const std::string& id : ids) held[peer] += table.find(id) ? 1 : 0;
  return held;
}

TEST(McpSessionTable, AddressesThatWantMoreThanTheTableKeepWhatTheyUse) {
  FakeClock clock;
  SessionTable table(10, 1min, clock.reader());
  std::map<std::string, std::vector<std::string>> opened_by;
  const auto open_all_it_may = [&](const std::string& peer) {
    while (std::optional<std::string> id = open(table, peer)) opened_by[peer].push_back(*id);
  };
  // The first address takes 8 of the 10 places and the second the remaining 2. The clock never
  // moves, so the third finds every session used within the grace, opens nothing, and gets no
  // entry in `opened_by`.
  open_all_it_may("192.0.2.1");
  open_all_it_may("192.0.2.2");
  open_all_it_may("2001:db8::/64");
  using Held = std::map<std::string, std::size_t>;
  EXPECT_EQ(holders(table, opened_by), (Held{{"192.0.2.1", 8}, {"192.0.2.2", 2}}));

  // Ending the second address's sessions frees two places at once, with no grace to wait for. The
  // third takes exactly those two while the first keeps its 8.
  for (const std::string& id : opened_by["192.0.2.2"]) table.end(id);
  open_all_it_may("2001:db8::/64");
  EXPECT_EQ(holders(table, opened_by), (Held{{"192.0.2.1", 8}, {"192.0.2.2", 0}, {"2001:db8::/64", 2}}))
      << "ended sessions are free places";
}

TEST(McpSessionTable, AnotherAddressNeverTakesASessionInUse) {
  FakeClock clock;
  SessionTable table(6, 1min, clock.reader());
  std::vector<SessionTable::Lease> calls;
  for (int i = 0; i < 4; ++i) calls.push_back(table.find(opened(table, "192.0.2.1")).value());
  const std::string first_idle = opened(table, "192.0.2.2"), second_idle = opened(table, "192.0.2.2");
  clock.now += 1h;

  EXPECT_TRUE(open(table, "198.51.100.7")) << "in the place of the session idle longest";
  EXPECT_FALSE(table.find(first_idle));
  EXPECT_TRUE(open(table, "198.51.100.7"));
  EXPECT_FALSE(table.find(second_idle));
  EXPECT_FALSE(open(table, "198.51.100.7")) << "the other sessions are all in use";
  // Releases the last lease at 1 h. After one more minute its session has been idle the full
  // grace.
  calls.pop_back();
  clock.now += 1min;
  EXPECT_TRUE(open(table, "198.51.100.7")) << "its call ended the grace ago";
  EXPECT_EQ(calls.size(), 3u);
  for (const SessionTable::Lease& call : calls) EXPECT_TRUE(table.find(call.session()->id));
}

TEST(McpSessionTable, APeerIsAnIPv4AddressOrAnIPv6Network) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::9", "2001:db8:1:2::/64"},
      {"fe80::1%eth0", "fe80::/64"},
      {"::1", "::/64"},
      {"", ""},
  };
  // An IPv4-mapped IPv6 address becomes plain IPv4. Other IPv6 addresses collapse to their /64
  // network with any zone dropped, and an empty address stays empty.
  for (const auto& [address, peer] : cases) EXPECT_EQ(peer_of(address), peer) << address;
}

// What glibc's heap holds for one copy of `record` (the session keeps a copy), its own place
// aside: the rise of the bytes in use (mallinfo2: each block whole, its header included) over 256
// copies made on a thread of their own and kept. A thread's end puts the blocks it freed or took
// into its cache back among the free ones, which mallinfo2 counts as in use while cached; a
// thread run first settles what a thread itself costs.
std::size_t heap_held_by_a_copy(const Value& record) {
  constexpr std::size_t kCopies = 256;
  std::vector<Value> copies;
  // Reserving before the baseline keeps the vector's own buffer from growing into the measured
  // rise.
  copies.reserve(kCopies);
  const auto copy_on_a_thread = [&](std::size_t count) {
    std::thread([&] {
      for (std::size_t i = 0; i < count; ++i) copies.push_back(record);
    }).join();
  };
  // A one-copy warm-up run and clear settles the cost of a thread before the baseline is read.
  copy_on_a_thread(1);
  copies.clear();
  const std::size_t before = mallinfo2().uordblks;
  copy_on_a_thread(kCopies);
  // Integer division truncates. For example, a rise of 25,700 bytes over 256 copies gives 100 per
  // copy.
  return (mallinfo2().uordblks - before) / kCopies;
}

// `count` JSON texts of `length` characters, as a list.
std::string texts(int count, std::size_t length) {
  std::string list = "[";
  // Letters cycle with the index, so `texts(2, 3)` is `["aaa", "bbb"]`.
  for (int i = 0; i < count; ++i) list += (i ? ", \"" : "\"") + std::string(length, 'a' + i % 26) + "\"";
  return list + "]";
}

TEST(McpSessionClientInfo, IsCountedAtNoLessThanTheHeapHoldsForIt) {
  // `mallinfo2` describes glibc's heap only, so the comparison means nothing under another
  // allocator.
  if (!testkit::kGlibcAllocates) GTEST_SKIP() << "a sanitizer's allocator serves this build";
  std::string keys = R"({"name": "keys")", icons = "[", nested = "0";
  for (int i = 0; i < 60; ++i) keys += ", \"k" + std::to_string(i) + "\": " + std::to_string(i);
  for (int i = 0; i < 12; ++i)
    icons += std::string(i ? ", " : "") + R"({"src": "https://example.com/icons/)" + std::to_string(i) +
             R"(.png", "sizes": ["48x48"], "mimeType": "image/png"})";
  for (int i = 0; i < 40; ++i) nested = R"({"n": )" + nested + "}";
  // Text lengths come in pairs either side of 16 and of 32 bytes. Alongside them are a long text,
  // many keys, many mappings, deep nesting and integers too large for 64 bits.
  const std::pair<const char*, std::string> shapes[] = {
      {"a name and a version", R"({"name": "tester", "version": "1.0.0"})"},
      {"texts of 15 bytes", R"({"name": "t", "texts": )" + texts(100, 15) + "}"},
      {"texts of 16 bytes", R"({"name": "t", "texts": )" + texts(75, 16) + "}"},
      {"texts of 31 bytes", R"({"name": "t", "texts": )" + texts(70, 31) + "}"},
      {"texts of 32 bytes", R"({"name": "t", "texts": )" + texts(60, 32) + "}"},
      {"a text of 7 KiB", R"({"name": "t", "icon": ")" + std::string(7 << 10, 'i') + R"("})"},
      {"60 small keys", keys + "}"},
      {"12 icons by address", R"({"name": "t", "icons": )" + icons + "]}"},
      {"40 nested mappings", R"({"name": "t", "nested": )" + nested + "}"},
      {"integers past 64 bits", R"({"name": "t", "big": [)" + std::string(30, '9') + ", 1" + std::string(20, '0') + "]}"},
  };
  for (const auto& [what, json] : shapes) {
    const Value record = Value::parse_json(json);
    const std::size_t counted = client_info_bytes(record);
    // `heap_held_by_a_copy` leaves out the `Value`'s own place, so it is added back here.
    const std::size_t held = sizeof(Value) + heap_held_by_a_copy(record);
    EXPECT_LE(counted, kMaxClientInfoBytes) << what << ": a shape within the bound, counted whole";
    EXPECT_GE(counted, held) << what;
    // The count may run over the heap by at most a quarter. For example, if 1,000 bytes are held,
    // the count must be between 1,000 and 1,250.
    EXPECT_LE(counted, held + held / 4) << what << ": about as much";
  }
}

// The endpoint on plain requests; its one tool reports the context it is given, and may wait.
class McpSessionEndpointTest : public ::testing::Test {
 protected:
  Endpoint endpoint(ServerLimits limits = {}) {
    // The tool records the shared pointer it is given. While `entered_` is set, it signals entry
    // and blocks until `release_` opens, which lets a test keep a call running.
    Tool whoami{"whoami", "The client's record", Mapping{{"type", "object"}}, [this](const Value&, const Context& c) {
                  seen_.push_back(c.client_info);
                  if (entered_) {
                    entered_->count_down();
                    release_->wait();
                  }
                  return ToolResult{.structured_content = *c.client_info};
                }};
    return Endpoint({"sessions", "1.0", ""}, {whoami}, limits);
  }

  static HttpResponse post(Endpoint& e, const Value& message, const std::string& session = "", std::string from = "") {
    Headers headers{{"Content-Type", "application/json"}};
    // Without a session id the header is left out, as an initialize sends it.
    if (!session.empty()) headers.emplace_back("Mcp-Session-Id", session);
    return e.handle({.method = "POST", .path = "/mcp", .headers = headers, .body = message.to_json().dump(),
                     .remote_address = std::move(from)});
  }
  static HttpResponse initialize(Endpoint& e, const Value& client_info, std::string from = "") {
    return post(e,
                Mapping{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
                        {"params", Mapping{{"protocolVersion", "2025-11-25"}, {"clientInfo", client_info}}}},
                "", std::move(from));
  }
  static std::string session_of(const HttpResponse& r) {
    for (const auto& [name, value] : r.headers)
      if (name == "Mcp-Session-Id") return value;
    // An empty string means the response carried no session, which is how the tests see a refusal.
    return "";
  }
  static HttpResponse call(Endpoint& e, const std::string& session) {
    return post(e, Mapping{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"}, {"params", Mapping{{"name", "whoami"}}}},
                session);
  }

  // Compared by pointer to show that calls share one record.
  std::vector<std::shared_ptr<const Value>> seen_;
  std::optional<std::latch> entered_, release_;
};

TEST_F(McpSessionEndpointTest, AClientInfoPastTheBoundIsRefusedWithItsReason) {
  Mapping many_keys;
  for (int i = 0; i < 100'000; ++i) many_keys.set(std::to_string(i), i);
  struct Case {
    const char* what;
    Value client_info;
    bool kept;
  };
  const Case cases[] = {
      {"a name and a version", Mapping{{"name", "tester"}, {"version", "1.0"}}, true},
      {"an icon of 6 KiB", Mapping{{"name", "tester"}, {"icons", List{Mapping{{"src", std::string(6 << 10, 'i')}}}}}, true},
      {"a name of 9 KiB", Mapping{{"name", std::string(9 << 10, 'n')}}, false},
      {"100,000 small keys", many_keys, false},
      {"a list of 200 zeros", Mapping{{"name", "t"}, {"zeros", List(200, 0)}}, false},
  };
  Endpoint e = endpoint();
  for (const Case& c : cases) {
    // A refusal still answers with HTTP 200. The error is in the JSON-RPC body, and no session
    // header is sent.
    const HttpResponse init = initialize(e, c.client_info);
    const Value body = Value::parse_json(init.body);
    EXPECT_EQ(init.status, 200) << c.what;
    if (c.kept) {
      EXPECT_EQ(Value::parse_json(call(e, session_of(init)).body).get("result").get("structuredContent"), c.client_info)
          << c.what;
      continue;
    }
    EXPECT_EQ(session_of(init), "") << c.what;
    EXPECT_EQ(body.get("error").get("code"), Value(-32602)) << c.what;
    EXPECT_EQ(body.get("error").get("message"),
              Value("Invalid params: clientInfo is too large: a session keeps at most 8192 bytes of it"))
        << c.what;
  }
}

TEST_F(McpSessionEndpointTest, EveryCallOfASessionSeesItsOneRecord) {
  Endpoint e = endpoint();
  const std::string session = session_of(initialize(e, Mapping{{"name", "tester"}}));
  call(e, session);
  call(e, session);
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_EQ(seen_[0], seen_[1]) << "shared, not copied";
}

TEST_F(McpSessionEndpointTest, ASessionWithACallRunningKeepsItsPlace) {
  // One place and no grace: a session may be taken the moment it has no call running.
  Endpoint e = endpoint({.max_sessions = 1, .session_idle_timeout = 0ms});
  const std::string busy = session_of(initialize(e, Mapping{}));
  entered_.emplace(1);
  release_.emplace(1);
  std::thread calling([&] { EXPECT_EQ(call(e, busy).status, 200); });
  // Waits until the call is inside the tool, so the session is surely in use when the next
  // initialize arrives.
  entered_->wait();
  EXPECT_EQ(initialize(e, Mapping{}).status, 503) << "its only session is in use";
  release_->count_down();
  calling.join();
  EXPECT_EQ(initialize(e, Mapping{}).status, 200) << "its call ended and no grace is given";
  // Without this, the next call would count down and wait on latches that were already used.
  entered_.reset();
  // The second initialize took the place of `busy`, so it is no longer known.
  EXPECT_EQ(call(e, busy).status, 404);
}

TEST_F(McpSessionEndpointTest, SessionsBelongToTheAddressesTheirInitializeCameFrom) {
  Endpoint e = endpoint({.max_sessions = 4});  // one address's share: 3
  const std::string first = session_of(initialize(e, Mapping{}, "::ffff:192.0.2.1"));
  const std::string second = session_of(initialize(e, Mapping{}, "192.0.2.1"));
  const std::string third = session_of(initialize(e, Mapping{}, "::ffff:192.0.2.1"));
  const HttpResponse past_its_share = initialize(e, Mapping{}, "192.0.2.1");
  EXPECT_EQ(past_its_share.status, 503) << "the same address, within the grace";
  EXPECT_EQ(Value::parse_json(past_its_share.body).get("error").get("message"),
            Value("Service Unavailable: every session is in use, or this address holds its share of them; try again later"));
  // The fourth place is still free, and another address takes it at once.
  const std::string other = session_of(initialize(e, Mapping{}, "192.0.2.2"));
  EXPECT_NE(other, "");
  for (const std::string& id : {first, second, third, other}) EXPECT_EQ(call(e, id).status, 200);
}

}  // namespace
}  // namespace velmor::mcp
