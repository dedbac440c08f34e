// The table of sessions on a clock the test moves, and the endpoint's use of it on plain values:
// what a session keeps, that it is shared, when it gives its place up.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "velmor/mcp/endpoint.hpp"
#include "velmor/mcp/sessions.hpp"

namespace velmor::mcp {
namespace {

using namespace std::chrono_literals;
using Clock = SessionTable::Clock;

struct FakeClock {
  Clock::time_point now{};
  SessionTable::Now reader() {
    return [this] { return now; };
  }
};

std::string opened(SessionTable& table) { return table.open("2025-11-25", Mapping{}).value(); }

TEST(McpSessionTable, ABurstThatFillsTheTableKeepsNewcomersOutForTheGraceAtMost) {
  const ServerLimits defaults;
  FakeClock clock;
  SessionTable table(defaults.max_sessions, defaults.session_idle_timeout, clock.reader());
  std::vector<std::string> burst;
  for (std::size_t i = 0; i < defaults.max_sessions; ++i) burst.push_back(opened(table));

  EXPECT_FALSE(table.open("2025-11-25", Mapping{})) << "every session was used within the grace";
  clock.now += 1min;
  EXPECT_TRUE(table.open("2025-11-25", Mapping{})) << "a minute on, the burst gives its places up";
  EXPECT_FALSE(table.find(burst[0])) << "the oldest of the burst";
  EXPECT_TRUE(table.find(burst[1]));
}

TEST(McpSessionTable, ASessionInUseIsNeverTakenAndIdlesFromItsLastRequestsEnd) {
  FakeClock clock;
  SessionTable table(2, 1min, clock.reader());
  const std::string calling = opened(table), thinking = opened(table);
  std::optional<SessionTable::Lease> call = table.find(calling);
  clock.now += 1s;
  table.find(thinking);  // a ping, answered at once: `calling` was used less recently
  clock.now += 1h;

  const std::string newcomer = opened(table);
  EXPECT_TRUE(table.find(calling)) << "its call is still running";
  EXPECT_FALSE(table.find(thinking)) << "idle past the grace";
  std::optional<SessionTable::Lease> other_call = table.find(newcomer);
  clock.now += 1h;
  EXPECT_FALSE(table.open("2025-11-25", Mapping{})) << "every session has a call running";

  call.reset();
  other_call.reset();
  clock.now += 1min - 1ms;
  EXPECT_FALSE(table.open("2025-11-25", Mapping{})) << "the calls ended less than the grace ago, though they began hours ago";
  clock.now += 1ms;
  EXPECT_TRUE(table.open("2025-11-25", Mapping{}));
}

TEST(McpSessionTable, LookupsShareOneSession) {
  SessionTable table(4, 1min);
  const std::string id = table.open("2025-03-26", Mapping{{"name", "tester"}}).value();
  const std::optional<SessionTable::Lease> first = table.find(id), second = table.find(id);
  EXPECT_EQ(first->session(), second->session());
  EXPECT_EQ(first->session()->id, id);
  EXPECT_EQ(first->session()->client_info, Value(Mapping{{"name", "tester"}}));
  EXPECT_TRUE(table.end(id)) << "ended while both requests are in flight";
  EXPECT_EQ(second->session()->protocol_version, "2025-03-26") << "what the requests hold stays theirs";
}

// The endpoint on plain requests; its one tool reports the context it is given, and may wait.
class McpSessionEndpointTest : public ::testing::Test {
 protected:
  Endpoint endpoint(ServerLimits limits = {}) {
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

  static HttpResponse post(Endpoint& e, const Value& message, const std::string& session = "") {
    Headers headers{{"Content-Type", "application/json"}};
    if (!session.empty()) headers.emplace_back("Mcp-Session-Id", session);
    return e.handle({.method = "POST", .path = "/mcp", .headers = headers, .body = message.to_json().dump()});
  }
  static HttpResponse initialize(Endpoint& e, const Value& client_info) {
    return post(e, Mapping{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
                           {"params", Mapping{{"protocolVersion", "2025-11-25"}, {"clientInfo", client_info}}}});
  }
  static std::string session_of(const HttpResponse& r) {
    for (const auto& [name, value] : r.headers)
      if (name == "Mcp-Session-Id") return value;
    return "";
  }
  static HttpResponse call(Endpoint& e, const std::string& session) {
    return post(e, Mapping{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"}, {"params", Mapping{{"name", "whoami"}}}},
                session);
  }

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
  Endpoint e = endpoint({.max_sessions = 1, .session_idle_timeout = 0ms});
  const std::string busy = session_of(initialize(e, Mapping{}));
  entered_.emplace(1);
  release_.emplace(1);
  std::thread calling([&] { EXPECT_EQ(call(e, busy).status, 200); });
  entered_->wait();
  EXPECT_EQ(initialize(e, Mapping{}).status, 503) << "its only session is in use";
  release_->count_down();
  calling.join();
  EXPECT_EQ(initialize(e, Mapping{}).status, 200) << "its call ended and no grace is given";
  entered_.reset();
  EXPECT_EQ(call(e, busy).status, 404);
}

}  // namespace
}  // namespace velmor::mcp
