// The MCP server's connections on the wire, through raw sockets on 127.0.0.1: peers that sit
// idle, trickle their bytes, crowd past the connection limit or the process's open-file limit
// or send bodies over the cap, and the requests of others that must still be served meanwhile.
// Each suite runs a server thread (names carry "Thread"). Time bounds here are generous limits
// against a hang, never measures.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <string>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include "mcp/gate.hpp"
#include "mcp/peer.hpp"
#include "support/eventually.hpp"
#include "support/inheriting_child.hpp"
#include "velmor/mcp/server.hpp"

namespace velmor::mcp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testkit::eventually;

// Far below any idle deadline the tests leave at its default (minutes).
constexpr auto kGenerous = 20s;

// Sends `bytes` from a thread of its own, in pieces, until the server stops taking them, the
// total is sent or the test is done with it; the connection stays open meanwhile.
class Stream {
 public:
  Stream(Peer& peer, std::function<std::string()> piece, size_t total)
      : thread_([this, &peer, piece = std::move(piece), total] {
          for (size_t sent = 0; sent < total && !done_; sent += piece_size_) {
            const std::string p = piece();
            piece_size_ = p.size();
            if (!peer.send(p)) return;
          }
        }) {}
  ~Stream() {
    done_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::atomic<size_t> piece_size_{1};
  std::thread thread_;
};

std::string request_head(const std::string& method, const std::string& path, const std::string& headers = "") {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
}

std::string post_head(const std::string& framing) {
  return request_head("POST", "/mcp", "Content-Type: application/json\r\n" + framing);
}

std::string with_length(const std::string& body, const std::string& extra = "") {
  return post_head(extra + "Content-Length: " + std::to_string(body.size()) + "\r\n") + body;
}

const std::string kHealth = request_head("GET", "/health");

const std::string kInitialize =
    R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "2025-11-25"}})";

std::string tools_call_body(const std::string& tool) {
  return R"({"jsonrpc": "2.0", "id": 7, "method": "tools/call", "params": {"name": ")" + tool + R"(",
    "arguments": {"n": 1}, "_meta": {"io.modelcontextprotocol/protocolVersion": "2026-07-28",
    "io.modelcontextprotocol/clientCapabilities": {}}}})";
}

std::string tools_call_request(const std::string& tool = "echo") {
  return with_length(tools_call_body(tool),
                     "MCP-Protocol-Version: 2026-07-28\r\nMcp-Method: tools/call\r\nMcp-Name: " + tool + "\r\n");
}

// `body` as one chunk and the last, then `trailers` (each line ending in CRLF).
std::string chunked(const std::string& body, const std::string& trailers = "") {
  std::ostringstream size;
  size << std::hex << body.size();
  return size.str() + "\r\n" + body + "\r\n0\r\n" + trailers + "\r\n";
}

class McpConnectionsThreadTest : public ::testing::Test {
 protected:
  McpConnectionsThreadTest() : server_("velmor-test", "1.2.3") {
    server_.add_tool("echo", "Gives its arguments back", Mapping{{"type", "object"}},
                     [](const Value& args, const Context&) { return ToolResult{.text = "echoed", .structured_content = args}; });
    server_.add_tool("slow", "Waits for the gate", Mapping{{"type", "object"}},
                     [this](const Value&, const Context&) { return gate_.pass(); });
    server_.add_route("GET", "/health", [](const HttpRequest&) { return HttpResponse{.body = R"({"status": "healthy"})"}; });
  }
  ~McpConnectionsThreadTest() override {
    gate_.open();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  void start(ServerLimits limits = {}) {
    server_.set_limits(limits);
    thread_ = std::thread([this] { server_.run("streamable-http", "127.0.0.1", 0); });
    port_ = server_.wait_until_listening(30s).value();
  }

  // A request sent whole on a connection of its own, and the status it must be answered with.
  struct Exchange {
    const char* what;
    std::string request;
    int status;
  };
  // Each exchange's answer; a refusal also ends its connection.
  void expect_answers(const std::vector<Exchange>& exchanges) const {
    for (const Exchange& e : exchanges) {
      Peer peer(port_);
      ASSERT_TRUE(peer.send(e.request)) << e.what;
      const RawReply reply = peer.read_reply();
      EXPECT_EQ(reply.status, e.status) << e.what << "\n" << reply.head << reply.body;
      if (e.status >= 400) {
        EXPECT_TRUE(reply.closes()) << e.what;
      }
    }
  }

  // `n` connections, each served once and kept alive.
  std::vector<std::unique_ptr<Peer>> served_peers(size_t n) const {
    std::vector<std::unique_ptr<Peer>> peers;
    for (size_t i = 0; i < n; ++i) {
      peers.push_back(std::make_unique<Peer>(port_));
      EXPECT_TRUE(peers.back()->send(kHealth));
      EXPECT_EQ(peers.back()->read_reply().status, 200) << "connection " << i;
    }
    return peers;
  }

  // `n` peers, each sending a call of the slow tool.
  std::vector<std::unique_ptr<Peer>> slow_callers(size_t n) const {
    std::vector<std::unique_ptr<Peer>> peers;
    for (size_t i = 0; i < n; ++i) {
      peers.push_back(std::make_unique<Peer>(port_));
      EXPECT_TRUE(peers.back()->send(tools_call_request("slow")));
    }
    return peers;
  }

  // Whether the peer budget comes to hold `bytes`: so far the server has read.
  bool buffered_comes_to(size_t bytes) const {
    for (const auto end = Clock::now() + kGenerous; server_.peer_bytes_held() != bytes && Clock::now() < end;)
      std::this_thread::sleep_for(5ms);
    return server_.peer_bytes_held() == bytes;
  }

  static int workers() { return static_cast<int>(std::max(8u, std::thread::hardware_concurrency())); }

  Gate gate_;  // the slow tool's
  MCPServer server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(McpConnectionsThreadTest, StopRunsNoWaitingRequestAndWaitsForTheRunningOnes) {
  start();
  const auto running = slow_callers(static_cast<size_t>(workers()));
  ASSERT_TRUE(gate_.wait_inside(workers()));
  const size_t held = server_.peer_bytes_held();  // the running calls', raw and parsed
  const auto waiting = slow_callers(8);
  ASSERT_TRUE(buffered_comes_to(held + 8 * tools_call_body("slow").size())) << "every waiting call read";
  std::atomic<bool> returned{false};
  std::thread stopping([&] {
    server_.stop();
    thread_.join();
    returned = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(returned) << "run() returned with handlers still running";
  gate_.open();
  stopping.join();
  EXPECT_EQ(gate_.entered(), workers()) << "a request that waited for a worker ran after stop()";
}

TEST_F(McpConnectionsThreadTest, PeersGoneBeforeTheirTurnNeitherRunNorHoldTheirPlaces) {
  constexpr size_t kGone = 8;
  start({.max_connections = static_cast<size_t>(workers()) + kGone});
  auto running = slow_callers(static_cast<size_t>(workers()));
  ASSERT_TRUE(gate_.wait_inside(workers()));
  const size_t held = server_.peer_bytes_held();
  auto gone = slow_callers(kGone);
  ASSERT_TRUE(buffered_comes_to(held + kGone * tools_call_body("slow").size())) << "every waiting call read";
  for (auto& peer : gone) peer->leave(true);  // a peer that only closes may still read (HalfClosingPeerIsAnswered)

  int status = 0;  // every place is taken until the gone peers' are freed
  for (const auto end = Clock::now() + kGenerous; status != 404 && Clock::now() < end;) {
    Peer next(port_);
    next.send(request_head("GET", "/nowhere"));  // answered at once, with every worker busy
    status = next.read_reply().status;
    if (status != 404) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(status, 404) << "a new peer is served while the handlers before still run";
  EXPECT_TRUE(buffered_comes_to(held)) << "the gone peers' bodies left the budget";
  gate_.open();
  for (auto& peer : running) EXPECT_EQ(peer->read_reply().status, 200);
  EXPECT_EQ(gate_.entered(), workers()) << "a request whose peer was gone ran";
}

TEST_F(McpConnectionsThreadTest, HostAndOriginAreCheckedOnEveryPath) {
  start();
  struct Path {
    const char* path;
    int allowed;  // its answer to a request that passes the checks
  };
  const Path paths[] = {{"/health", 200}, {"/mcp", 405}, {"/nowhere", 404}};
  struct Case {
    const char* what;
    std::string fields;
    int status;  // 0: the path's own answer
  };
  const Case cases[] = {
      {"no Host", "", 400},
      {"an empty Host", "Host: \r\n", 400},
      {"a Host with a blank inside", "Host: local host\r\n", 400},
      {"a port of letters", "Host: 127.0.0.1:http\r\n", 400},
      {"an IP literal left open", "Host: [::1\r\n", 400},
      {"two Origin fields", "Host: 127.0.0.1\r\nOrigin: http://127.0.0.1\r\nOrigin: http://evil.example\r\n", 400},
      {"a Host not allowed", "Host: evil.example.com\r\n", 421},
      {"an Origin not allowed", "Host: 127.0.0.1\r\nOrigin: http://evil.example.com\r\n", 403},
      {"allowed", "Host: 127.0.0.1:8100\r\nOrigin: http://localhost:3000\r\n", 0},
      {"an allowed IP literal", "Host: [::1]:8100\r\n", 0},
  };
  for (const Path& p : paths) {
    for (const Case& c : cases) {
      Peer peer(port_);
      ASSERT_TRUE(peer.send(std::string("GET ") + p.path + " HTTP/1.1\r\n" + c.fields + "\r\n"));
      EXPECT_EQ(peer.read_reply().status, c.status ? c.status : p.allowed) << p.path << ": " << c.what;
    }
  }
}

TEST_F(McpConnectionsThreadTest, IdleAndTricklingPeersHoldNoWorker) {
  start();
  std::vector<std::unique_ptr<Peer>> idle;
  for (int i = 0; i < 64; ++i) {
    idle.push_back(std::make_unique<Peer>(port_));
    if (i % 2 == 1) continue;  // the odd ones never send a byte
    ASSERT_TRUE(idle.back()->send(kHealth));
    ASSERT_EQ(idle.back()->read_reply().status, 200) << "kept-alive peer " << i;
  }
  Peer trickler(port_);
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread trickling([&] {
    const std::string head = kHealth;
    std::unique_lock lock(m);
    for (size_t i = 0; i + 2 < head.size() && !cv.wait_for(lock, 1s, [&] { return done; }); ++i)
      trickler.send(head.substr(i, 1));  // a byte a second, never the end of the headers
  });

  Peer health(port_);
  ASSERT_TRUE(health.send(kHealth));
  EXPECT_EQ(health.read_reply().status, 200);
  Peer call(port_);
  ASSERT_TRUE(call.send(tools_call_request()));
  const RawReply called = call.read_reply();
  EXPECT_EQ(called.status, 200);
  EXPECT_EQ(Value::parse_json(called.body).get("result").get("structuredContent"), (Value(Mapping{{"n", 1}})));

  for (size_t i = 0; i < idle.size(); ++i) EXPECT_TRUE(idle[i]->still_open()) << "idle peer " << i;
  EXPECT_TRUE(trickler.still_open());
  ASSERT_TRUE(idle[0]->send(kHealth));
  EXPECT_EQ(idle[0]->read_reply().status, 200) << "a kept-alive connection serves again";
  {
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_all();
  trickling.join();
  server_.stop();  // with every peer still connected
  thread_.join();
  for (auto& peer : idle) EXPECT_TRUE(peer->closed_within(1s));
}

TEST_F(McpConnectionsThreadTest, ConnectionsPastTheLimitGet503AtOnce) {
  start({.max_connections = 8});
  std::vector<std::unique_ptr<Peer>> held = served_peers(8);
  Peer extra(port_);
  const RawReply refused = extra.read_reply();  // without sending a byte
  EXPECT_EQ(refused.status, 503);
  EXPECT_TRUE(refused.closes()) << refused.head;
  EXPECT_EQ(refused.body, "Service Unavailable: too many clients\n") << "framed by its Content-Length";
  EXPECT_TRUE(extra.closed_within());

  held.pop_back();  // a place frees up
  int status = 0;
  for (const auto end = Clock::now() + kGenerous; status != 200 && Clock::now() < end;) {
    Peer next(port_);
    next.send(kHealth);
    status = next.read_reply().status;
    if (status != 200) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(status, 200);
}

// This process's open descriptors: its test peers' and its server's.
size_t open_descriptors() {
  const std::filesystem::directory_iterator fds("/proc/self/fd");
  return static_cast<size_t>(std::distance(begin(fds), end(fds)));
}

TEST_F(McpConnectionsThreadTest, RefusalsInFlightStayBoundedThroughAFlood) {
  start({.max_connections = 4});
  const std::vector<std::unique_ptr<Peer>> held = served_peers(4);
  const size_t baseline = open_descriptors();
  constexpr size_t kFlood = 400;
  std::vector<std::unique_ptr<Peer>> flood;  // they never send, nor close while the flood lasts
  for (size_t i = 0; i < kFlood; ++i) flood.push_back(std::make_unique<Peer>(port_));
  for (size_t i = 0; i < kFlood; ++i) ASSERT_EQ(flood[i]->read_reply().status, 503) << "peer " << i;
  EXPECT_LE(open_descriptors() - baseline - kFlood, kFlood / 4) << "the server's descriptors during the flood";

  flood.clear();
  for (const auto end = Clock::now() + kGenerous; open_descriptors() > baseline && Clock::now() < end;)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(open_descriptors(), baseline);
}

// Lowers this process's soft limit on open files while it lives.
class OpenFileLimit {
 public:
  explicit OpenFileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~OpenFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  OpenFileLimit(const OpenFileLimit&) = delete;
  OpenFileLimit& operator=(const OpenFileLimit&) = delete;

 private:
  rlimit saved_{};
};

TEST_F(McpConnectionsThreadTest, OutOfDescriptorsPeersStillGet503) {
  start({.max_connections = 512});
  const auto first = served_peers(1);  // the server has settled its descriptors
  constexpr size_t kPeers = 24;
  constexpr size_t kRoom = 6;  // descriptors the server may still take
  std::vector<std::unique_ptr<Peer>> peers;
  {
    OpenFileLimit limit(open_descriptors() + kPeers + kRoom);
    for (size_t i = 0; i < kPeers; ++i) peers.push_back(std::make_unique<Peer>());  // before the server takes any
    for (auto& peer : peers) {
      peer->connect(port_);
      peer->send(kHealth);
    }
    std::map<int, size_t> statuses;
    const auto end = Clock::now() + kGenerous;
    for (auto& peer : peers) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
      ++statuses[peer->read_reply(std::max(1ms, left)).status];
    }
    EXPECT_EQ(statuses[200] + statuses[503], kPeers) << "every peer answered; unanswered: " << statuses[0];
    EXPECT_GT(statuses[503], 0u);
  }
  Peer after(port_);
  ASSERT_TRUE(after.send(kHealth));
  EXPECT_EQ(after.read_reply().status, 200) << "served again once descriptors are back";
}

TEST_F(McpConnectionsThreadTest, CrowdOfPooledClientsIsServedWithDefaultLimits) {
  constexpr size_t kConnections = 200 * 3 + 64;  // 200 clients pooling 3 each, 64 idle
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max < 3 * kConnections) GTEST_SKIP() << "the hard open-file limit leaves no room for both ends";
  start();
  served_peers(kConnections);  // each held until the last is served
}

TEST_F(McpConnectionsThreadTest, PeerMissingADeadlineIsDropped) {
  struct Case {
    const char* what;
    ServerLimits limits;
    std::string first;    // sent at once
    std::string trickle;  // then a byte every 50 ms, over and over
  };
  const Case cases[] = {
      {"idle between requests", {.idle_timeout = 300ms}, kHealth, ""},
      {"silent from the start", {.header_timeout = 300ms}, "", ""},
      {"headers", {.header_timeout = 1s}, "GET /health HTTP/1.1\r\n", "X-Slow: abcdefgh\r\n"},
      {"body", {.body_timeout = 1s}, post_head("Content-Length: 1000\r\n"), " "},
  };
  for (const Case& c : cases) {
    MCPServer server("deadlines");
    server.add_route("GET", "/health", [](const HttpRequest&) { return HttpResponse{.body = "{}"}; });
    server.set_limits(c.limits);
    std::thread serving([&] { server.run("streamable-http", "127.0.0.1", 0); });
    Peer peer(server.wait_until_listening(30s).value());
    ASSERT_TRUE(peer.send(c.first));
    if (c.first == kHealth) {
      EXPECT_EQ(peer.read_reply().status, 200);
    }
    bool dropped = false;
    for (auto [i, end] = std::pair(size_t{0}, Clock::now() + kGenerous); !dropped && Clock::now() < end; ++i)
      dropped = (!c.trickle.empty() && !peer.send(c.trickle.substr(i % c.trickle.size(), 1))) || peer.closed_within(50ms);
    EXPECT_TRUE(dropped) << c.what;
    server.stop();
    serving.join();
  }
}

TEST_F(McpConnectionsThreadTest, BodiesOverTheCapGet413HoweverSent) {
  start({.max_body_bytes = 4096});
  const std::string big(1 << 20, 'a');
  const std::string chunk = "400\r\n" + std::string(1024, 'a') + "\r\n";
  struct Case {
    const char* what;
    std::string head;                    // sent at once
    std::function<std::string()> piece;  // then streamed from a thread, when given
    int status;
  };
  const Case cases[] = {
      {"Content-Length over the cap", post_head("Content-Length: 1048576\r\n"), nullptr, 413},
      {"chunked, without end", post_head("Transfer-Encoding: chunked\r\n"), [&] { return chunk; }, 413},
      {"neither length nor chunked: no body", post_head(""), [&] { return big.substr(0, 16384); }, 400},
      {"chunked under the cap", post_head("Transfer-Encoding: chunked\r\n") + "10\r\n" + kInitialize.substr(0, 16) +
                                    "\r\n" + [] { std::ostringstream h; h << std::hex << kInitialize.size() - 16; return h.str(); }() +
                                    "\r\n" + kInitialize.substr(16) + "\r\n0\r\n\r\n",
       nullptr, 200},
  };
  for (const Case& c : cases) {
    Peer peer(port_);
    ASSERT_TRUE(peer.send(c.head)) << c.what;
    std::optional<Stream> stream;
    if (c.piece) stream.emplace(peer, c.piece, size_t{64} << 20);
    const RawReply reply = peer.read_reply();
    EXPECT_EQ(reply.status, c.status) << c.what;
    if (c.status == 413) {
      EXPECT_TRUE(reply.closes()) << c.what;
      EXPECT_TRUE(peer.closed_within()) << c.what;
    }
  }
  EXPECT_TRUE(eventually([&] { return server_.peer_bytes_held() == 0; })) << "once every answer is written";
}

// The body alone passes the whole budget: no retry can succeed, however it is framed.
TEST_F(McpConnectionsThreadTest, BodiesPastTheWholeBudgetGet413HoweverSent) {
  start({.max_body_bytes = 4 << 20, .peer_bytes_budget = 256 << 10});
  const std::string spaces(512 << 10, ' ');
  const std::string chunk = "400\r\n" + std::string(1024, ' ') + "\r\n";
  struct Case {
    const char* what;
    std::string head;                    // sent at once
    std::function<std::string()> piece;  // then streamed from a thread, when given
  };
  const Case cases[] = {
      {"by its Content-Length, before any of it", post_head("Content-Length: 524288\r\n"), nullptr},
      {"chunked", post_head("Transfer-Encoding: chunked\r\n"), [&] { return chunk; }},
  };
  for (const Case& c : cases) {
    Peer peer(port_);
    ASSERT_TRUE(peer.send(c.head)) << c.what;
    std::optional<Stream> stream;
    if (c.piece) stream.emplace(peer, c.piece, spaces.size());
    const RawReply reply = peer.read_reply();
    EXPECT_EQ(reply.status, 413) << c.what << "\n" << reply.body;
    EXPECT_TRUE(reply.closes()) << c.what;
  }
  EXPECT_TRUE(eventually([&] { return server_.peer_bytes_held() == 0; }));
}

// An announced length takes nothing from the budget: its bytes count as they come. Peers that
// announce the whole budget between them and send a byte each hold a byte each, and a small
// request is served beside them.
TEST_F(McpConnectionsThreadTest, AnnouncedLengthHoldsNothingUntilItsBytesCome) {
  constexpr size_t kPeers = 16;
  start({.max_body_bytes = 4 << 20, .peer_bytes_budget = kPeers * (4 << 20)});
  std::vector<std::unique_ptr<Peer>> announcing;
  for (size_t i = 0; i < kPeers; ++i) {
    announcing.push_back(std::make_unique<Peer>(port_));
    ASSERT_TRUE(announcing.back()->send(post_head("Content-Length: 4194304\r\n") + "{"));
  }
  EXPECT_TRUE(eventually([&] { return server_.peer_bytes_held() == kPeers; })) << server_.peer_bytes_held();
  Peer call(port_);
  ASSERT_TRUE(call.send(tools_call_request()));
  EXPECT_EQ(call.read_reply().status, 200);
  for (size_t i = 0; i < kPeers; ++i) EXPECT_TRUE(announcing[i]->still_open()) << "peer " << i;
}

// A peer that shuts its sending side after a whole request is still there to read: it is
// served, answered, and then the connection closes. Also when its request waits for a worker.
TEST_F(McpConnectionsThreadTest, HalfClosingPeerIsAnswered) {
  start();
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"a ping", with_length(R"({"jsonrpc": "2.0", "id": 1, "method": "ping"})"), 400},  // no session
      {"a tools/call", tools_call_request(), 200},
      {"a plain route", kHealth, 200},
  };
  for (const Case& c : cases) {
    for (int i = 0; i < 5; ++i) {
      Peer peer(port_);
      ASSERT_TRUE(peer.send(c.request));
      peer.shut_sending();
      EXPECT_EQ(peer.read_reply().status, c.status) << c.what << ", try " << i;
      EXPECT_TRUE(peer.closed_within()) << c.what;
    }
  }

  const auto running = slow_callers(static_cast<size_t>(workers()));
  ASSERT_TRUE(gate_.wait_inside(workers()));
  const size_t held = server_.peer_bytes_held();
  Peer waiting(port_);
  ASSERT_TRUE(waiting.send(tools_call_request()));
  waiting.shut_sending();
  ASSERT_TRUE(buffered_comes_to(held + tools_call_body("echo").size())) << "its call read";
  gate_.open();
  EXPECT_EQ(waiting.read_reply().status, 200) << "a call that waited for a worker";
  for (auto& peer : running) EXPECT_EQ(peer->read_reply().status, 200);
}

// A body in any content coding but identity is refused from its header: 415, the coding this
// server takes named, the rest of the body never awaited (each is sent short of its end) and the
// connection closed after, as for a path nothing serves. A request without body has nothing
// coded: it is served whatever it names.
TEST_F(McpConnectionsThreadTest, CodedBodiesAreRefusedFromTheirHeader) {
  start();
  struct Case {
    const char* what;
    std::string codings;  // Content-Encoding fields
    int status;           // 200: served
  };
  const Case cases[] = {
      {"identity", "Content-Encoding: identity\r\n", 200},
      {"identity in capitals", "Content-Encoding: IDENTITY\r\n", 200},
      {"a list of identity", "Content-Encoding: identity, Identity\r\n", 200},
      {"identity in two fields", "Content-Encoding: identity\r\nContent-Encoding: identity\r\n", 200},
      {"an empty field", "Content-Encoding: \r\n", 200},
      {"gzip", "Content-Encoding: gzip\r\n", 415},
      {"x-gzip", "Content-Encoding: x-gzip\r\n", 415},
      {"deflate", "Content-Encoding: deflate\r\n", 415},
      {"br", "Content-Encoding: br\r\n", 415},
      {"a coding no one knows", "Content-Encoding: compress\r\n", 415},
      {"identity, then gzip", "Content-Encoding: identity, gzip\r\n", 415},
      {"gzip in a second field", "Content-Encoding: identity\r\nContent-Encoding: gzip\r\n", 415},
      {"a malformed list", "Content-Encoding: identity;q=1\r\n", 415},
  };
  for (const Case& c : cases) {
    for (const bool chunked_body : {false, true}) {
      const std::string what = std::string(c.what) + (chunked_body ? ", chunked" : ", by its length");
      const std::string whole = chunked_body ? post_head(c.codings + "Transfer-Encoding: chunked\r\n") + chunked(kInitialize)
                                             : with_length(kInitialize, c.codings);
      Peer peer(port_);
      ASSERT_TRUE(peer.send(c.status == 200 ? whole : whole.substr(0, whole.size() - 10))) << what;
      const RawReply reply = peer.read_reply();
      EXPECT_EQ(reply.status, c.status) << what << "\n" << reply.head << reply.body;
      if (c.status == 415) {
        EXPECT_NE(reply.head.find("\r\nAccept-Encoding: identity\r\n"), std::string::npos) << what << "\n" << reply.head;
        EXPECT_TRUE(reply.closes()) << what;
        EXPECT_TRUE(peer.closed_within()) << what;
      }
    }
  }
  Peer empty(port_);  // no body, nothing coded: served, and the connection kept
  ASSERT_TRUE(empty.send(with_length("", "Content-Encoding: gzip\r\n")));
  const RawReply parsed = empty.read_reply();
  EXPECT_EQ(parsed.status, 400);
  EXPECT_EQ(Value::parse_json(parsed.body).get("error").get("code"), Value(-32700)) << "an empty body is no JSON";
  EXPECT_FALSE(parsed.closes());
  EXPECT_TRUE(eventually([&] { return server_.peer_bytes_held() == 0; }));
}

// What a chunked body frames beside its data (a chunk line with its size and extensions, the
// last chunk's line with the trailer fields) is bounded as a header is, 16 KiB with the CRLF
// that ends the data before it: within the bound served, past it 400 at once, also when the
// line never ends.
TEST_F(McpConnectionsThreadTest, ChunkLinesAndTrailersAreBoundedAsAHeaderIs) {
  start();
  constexpr size_t kBound = 16 * 1024;
  std::ostringstream size;
  size << std::hex << kInitialize.size();
  const std::string hex = size.str(), head = post_head("Transfer-Encoding: chunked\r\n");
  // The first chunk's line, `bytes` long with its CRLF, made so by an extension.
  const auto line = [&](size_t bytes) { return hex + ";" + std::string(bytes - hex.size() - 3, 'x') + "\r\n"; };
  // The last chunk's line and a trailer, `bytes` long with the CRLFs around them.
  const auto trailer = [](size_t bytes) { return "X-Pad: " + std::string(bytes - 16, 'p') + "\r\n"; };
  expect_answers({
      {"a chunk line at the bound", head + line(kBound) + kInitialize + "\r\n0\r\n\r\n", 200},
      {"a chunk line a byte past it", head + line(kBound + 1) + kInitialize + "\r\n0\r\n\r\n", 400},
      {"a chunk size of zeros past it", head + std::string(kBound, '0') + hex + "\r\n" + kInitialize + "\r\n0\r\n\r\n", 400},
      {"a chunk line past it that never ends", head + hex + ";" + std::string(kBound, 'x'), 400},
      {"a trailer at the bound", head + chunked(kInitialize, trailer(kBound)), 200},
      {"a trailer a byte past it", head + chunked(kInitialize, trailer(kBound + 1)), 400},
  });
}

// A header holds at most 100 fields (Host included), past which it is refused 431 as it is past
// 16 KiB, at once, whatever body it announces; a trailer's fields are dropped, never counted.
TEST_F(McpConnectionsThreadTest, HeaderFieldsAreBoundedInNumber) {
  start();
  const auto fields = [](int count, const std::string& field) {
    std::string text;
    for (int i = 0; i < count; ++i) text += field;
    return text;
  };
  expect_answers({
      {"fields at the bound", request_head("GET", "/health", fields(99, "X-F: 1\r\n")), 200},
      {"a field past it", request_head("GET", "/health", fields(100, "X-F: 1\r\n")), 431},
      {"4,000 empty fields, a body announced and never sent",
       post_head("Content-Length: 1000\r\n" + fields(4000, "a:\r\n")), 431},
      {"a trailer of 3,000 empty fields",
       post_head("Transfer-Encoding: chunked\r\n") + chunked(kInitialize, fields(3000, "a:\r\n")), 200},
  });
}

// A path no route serves is answered from its header: the body it announces is never read.
TEST_F(McpConnectionsThreadTest, UnknownPathIsAnsweredFromItsHeader) {
  start();
  Peer peer(port_);
  ASSERT_TRUE(peer.send(request_head("POST", "/nowhere", "Content-Length: 4194304\r\n")));
  const RawReply reply = peer.read_reply();
  EXPECT_EQ(reply.status, 404);
  EXPECT_TRUE(reply.closes()) << "its body is left unread";

  Peer kept(port_);  // without a body, the connection serves on
  ASSERT_TRUE(kept.send(request_head("GET", "/nowhere")));
  const RawReply not_found = kept.read_reply();
  EXPECT_EQ(not_found.status, 404);
  EXPECT_FALSE(not_found.closes());
  ASSERT_TRUE(kept.send(kHealth));
  EXPECT_EQ(kept.read_reply().status, 200);
}

// Answers count in the budget until written: a peer that reads none of its answers holds the
// budget, and new bodies are refused until it reads. The answer is larger than what the kernel
// takes of it (a send buffer grows to 4 MiB at most), so that most of it stays in the server.
TEST_F(McpConnectionsThreadTest, UnreadAnswersHoldTheBudget) {
  constexpr size_t kId = 6 << 20;
  constexpr size_t kBudget = 64 << 20;  // the default: the parsed form of the id fits well
  start({.max_body_bytes = kBudget, .peer_bytes_budget = kBudget});
  // A ping without a session: 400, its id echoed whole.
  const std::string ping = R"({"jsonrpc": "2.0", "id": ")" + std::string(kId, 'i') + R"(", "method": "ping"})";
  Peer unread;
  unread.shrink_receive_buffer();
  unread.connect(port_);
  ASSERT_TRUE(unread.send(with_length(ping)));
  ASSERT_TRUE(unread.readable_within()) << "its answer has begun: the body is gone";
  EXPECT_GE(server_.peer_bytes_held(), kId) << "the answer echoes the id whole";
  EXPECT_LT(server_.peer_bytes_held(), kId + 4096) << "the answer alone";

  // Announced only: it fits the budget alone, not beside the unread answer.
  const std::string announced = post_head("Content-Length: " + std::to_string(kBudget - kId / 2) + "\r\n");
  {
    Peer crowded(port_);
    ASSERT_TRUE(crowded.send(announced));
    const RawReply refused = crowded.read_reply();
    EXPECT_EQ(refused.status, 503);
    EXPECT_TRUE(refused.closes());
  }
  const RawReply answer = unread.read_reply();
  EXPECT_EQ(answer.status, 400);
  EXPECT_NE(answer.body.find(std::string(kId, 'i')), std::string::npos);
  EXPECT_TRUE(eventually([&] { return server_.peer_bytes_held() == 0; })) << "its answer was written";
  Peer let_in(port_);
  ASSERT_TRUE(let_in.send(announced + "{"));
  EXPECT_TRUE(eventually([&] { return server_.peer_bytes_held() == 1; })) << "let in now, holding what came";
  EXPECT_TRUE(let_in.still_open());
}

TEST_F(McpConnectionsThreadTest, BodiesHeldAtOnceStayWithinTheBudget) {
  start({.max_body_bytes = 4096, .peer_bytes_budget = 6000});
  const std::string body = R"({"jsonrpc": "2.0", "id": 1, "method": "ping"})" + std::string(4000 - 45, ' ');
  Peer slow(port_);
  ASSERT_TRUE(slow.send(with_length(body).substr(0, with_length(body).size() - 1000)));
  EXPECT_TRUE(eventually([&] { return server_.peer_bytes_held() >= body.size() - 1000; }))
      << server_.peer_bytes_held() << ": what came of its body";
  EXPECT_LE(server_.peer_bytes_held(), body.size()) << "its storage grows no further than its length";

  Peer crowded(port_);
  ASSERT_TRUE(crowded.send(with_length(body)));
  const RawReply refused = crowded.read_reply();
  EXPECT_EQ(refused.status, 503);
  EXPECT_TRUE(refused.closes());

  ASSERT_TRUE(slow.send(body.substr(body.size() - 1000)));
  EXPECT_EQ(slow.read_reply().status, 400) << "served: a ping without a session";
  EXPECT_TRUE(eventually([&] { return server_.peer_bytes_held() == 0; }));
}

TEST_F(McpConnectionsThreadTest, ProtocolPointsOnTheWire) {
  start();
  const std::string ping = R"({"jsonrpc": "2.0", "id": 1, "method": "ping"})";
  const std::string chunked_head = "Transfer-Encoding: chunked\r\n";
  struct Case {
    const char* what;
    std::string request;
    int status;
    int code;  // the JSON-RPC error code of the answer; 0: not looked at
  };
  const Case cases[] = {
      {"a Content-Type in a trailer only is no header", request_head("POST", "/mcp", chunked_head) +
           chunked(kInitialize, "Content-Type: application/json\r\n"), 415, 0},
      {"a session id in a trailer only is no header", post_head(chunked_head) + chunked(ping, "Mcp-Session-Id: 0123\r\n"),
       400, -32600},
      {"chunked, trailer and all", post_head(chunked_head) + chunked(kInitialize, "X-Note: 1\r\n"), 200, 0},
      {"gzip, chunked", post_head("Transfer-Encoding: gzip, chunked\r\n") + chunked(kInitialize), 501, 0},
      {"gzip, then chunked on a line of its own",
       post_head("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n") + chunked(kInitialize), 501, 0},
      {"chunked twice: malformed", post_head("Transfer-Encoding: chunked\r\n" + chunked_head) + chunked(kInitialize), 400, 0},
      {"chunked twice in one field: malformed", post_head("Transfer-Encoding: chunked, chunked\r\n") + chunked(kInitialize),
       400, 0},
      {"a trailer that would frame the body", post_head(chunked_head) + chunked(kInitialize, "Content-Length: 5\r\n"), 400, 0},
      {"a trailer naming a transfer coding", post_head(chunked_head) + chunked(kInitialize, "Transfer-Encoding: gzip\r\n"),
       400, 0},
      {"an empty session id", with_length(ping, "Mcp-Session-Id: \r\n"), 400, -32600},
      {"an empty session id to end", request_head("DELETE", "/mcp", "Mcp-Session-Id: \r\n"), 400, -32600},
      {"two Host fields", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n", 400, 0},
      {"100 Continue before the body", with_length(kInitialize, "Expect: 100-continue\r\n"), 100, 0},
      {"no 100 Continue to HTTP/1.0", "POST /mcp HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "Expect: 100-continue\r\nContent-Length: " + std::to_string(kInitialize.size()) + "\r\n\r\n" + kInitialize,
       200, 0},
  };
  for (const Case& c : cases) {
    Peer peer(port_);
    ASSERT_TRUE(peer.send(c.request)) << c.what;
    const RawReply reply = peer.read_reply();
    EXPECT_EQ(reply.status, c.status) << c.what << "\n" << reply.head << reply.body;
    if (c.code) {
      EXPECT_EQ(Value::parse_json(reply.body).get("error").get("code"), Value(c.code)) << c.what;
    }
    if (c.status == 100) {
      EXPECT_EQ(reply.head, "HTTP/1.1 100 Continue\r\n") << c.what;
    }
  }
}

// Every answer to HEAD goes without its body, whatever answers it (the handler, a refusal as the
// header arrives, one as the body does, a path nothing serves), with the Content-Length of the
// same request's answer to GET.
TEST_F(McpConnectionsThreadTest, HeadIsAnsweredWithoutABodyWhateverAnswersIt) {
  start({.max_body_bytes = 4096});
  struct Case {
    const char* what;
    std::string path, fields;  // after Host 127.0.0.1 and Connection: close
    int status;
  };
  const Case cases[] = {
      {"a route", "/health", "", 200},
      {"a path nothing serves", "/nowhere", "", 404},
      {"a path nothing serves, announcing a body", "/nowhere", "Content-Length: 5\r\n", 404},
      {"two Host fields", "/health", "Host: evil.example\r\n", 400},
      {"a Transfer-Encoding other than chunked", "/health", "Transfer-Encoding: gzip\r\n", 501},
      {"a body over the cap", "/health", "Content-Length: 5000\r\n", 413},
      {"header fields over the limit", "/health", "X-Long: " + std::string(20000, 'x') + "\r\n", 431},
  };
  for (const Case& c : cases) {
    const std::string rest = " " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + c.fields + "\r\n";
    Peer get(port_);
    ASSERT_TRUE(get.send("GET" + rest)) << c.what;
    const RawReply got = get.read_reply();
    EXPECT_EQ(got.status, c.status) << c.what;
    Peer head(port_);
    ASSERT_TRUE(head.send("HEAD" + rest)) << c.what;
    const std::string answer = head.read_to_end();
    const std::size_t end = answer.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << c.what << ": " << answer;
    EXPECT_EQ(answer.substr(0, 13), "HTTP/1.1 " + std::to_string(c.status) + " ") << c.what;
    EXPECT_EQ(answer.size(), end + 4) << c.what << ": a body follows\n" << answer;
    EXPECT_NE(answer.find("\r\nContent-Length: " + std::to_string(got.body.size()) + "\r\n"), std::string::npos)
        << c.what << ": " << answer;
  }
}

// A child the host starts while the server listens and holds a kept-alive connection inherits
// none of its sockets (the listener's or the connection's).
TEST_F(McpConnectionsThreadTest, AChildStartedWhileServingHoldsNoSocket) {
  testkit::InheritingChild child;  // before the server's threads
  start();
  const std::vector<std::unique_ptr<Peer>> peers = served_peers(1);
  child.start();
  int sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (ec || !target.starts_with("socket:")) continue;
    ++sockets;
    const int fd = std::stoi(entry.path().filename().string());
    EXPECT_EQ(child.descriptors_of(fd), std::vector<int>{}) << "descriptor " << fd << ", " << target;
  }
  EXPECT_GE(sockets, 3);  // the listener, the connection's two ends
}

}  // namespace
}  // namespace velmor::mcp
