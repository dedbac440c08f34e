#pragma once
// The hostile-peers matrix: every way a peer has tried to hold the MCP server, each a row run
// beside a legitimate client, which must be served meanwhile. A row starts a server of its own
// (MatrixServer) with small limits, so that each pattern is cheap, lets its peers take hold of
// what they hold (Peers: sockets kept open, threads that go on sending), and then a client does
// what a real one does: a session (initialize, ping, tools/call, DELETE) on a fresh connection.
// hostile_peers_rows.hpp holds the rows; hostile_peers_test.cpp checks that the client is served
// under every one, bench/mcp_hostile.cpp measures its latency and the server's memory under each.
//
// The client is patient only where the server's answer is, by its rules, "not now": a row whose
// peers take the server's shared places for a while (the connection limit until their deadline,
// the peer budget while their bodies are read) lets it try again on 503 within the bound.
// Elsewhere its first session must be served. The bound guards against a hang; it measures
// nothing.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/mcp/hostile_peers_wire.hpp"
#include "velmor/mcp/server.hpp"
#include "velmor/support/value.hpp"

namespace velmor::mcp::hostile {

using namespace std::chrono_literals;

// The legitimate client's limit, against a hang.
inline constexpr std::chrono::milliseconds kBound = 20s;
// A hostile peer's limit on one step, so that its thread notices the row's end soon.
inline constexpr std::chrono::milliseconds kStep = 1s;
// How long the slow tool takes.
inline constexpr std::chrono::milliseconds kSlowCall = 250ms;

// The server's worker threads, as the connection layer sizes its pool.
inline int workers() { return static_cast<int>(std::max(8u, std::thread::hardware_concurrency())); }

// The limits every row starts from: a body cap and a budget a few bodies fill, a fixed
// connection limit, the deadlines at their defaults (far past a row's life, so that its peers
// hold what they took while the client runs).
inline ServerLimits small_limits(const std::function<void(ServerLimits&)>& change = nullptr) {
  ServerLimits limits;
  limits.max_body_bytes = 64 << 10;
  limits.max_sessions = 256;
  limits.max_connections = 512;
  limits.peer_bytes_budget = 512 << 10;
  if (change) change(limits);
  return limits;
}

// The small limits with another body cap and budget: rows whose peers send larger bodies, or
// bodies the server reads whole, are given a budget their reading never fills (a body nested
// 1,000 deep is estimated at more than the small budget alone), so that the client meets the
// pattern and not the budget.
inline ServerLimits bodies(std::size_t cap, std::size_t budget) {
  return small_limits([&](ServerLimits& l) {
    l.max_body_bytes = cap;
    l.peer_bytes_budget = budget;
  });
}

// An MCP server on 127.0.0.1 and a port of its own, serving on a thread of its own until
// destroyed: an `echo` tool (its arguments back as structured content), a `slow` tool (kSlowCall,
// then an empty result) and GET /health.
class MatrixServer {
 public:
  explicit MatrixServer(const ServerLimits& limits) : server_("matrix", "1.0") {
    server_.add_tool("echo", "Gives its arguments back", Mapping{{"type", "object"}},
                     [](const Value& args, const Context&) { return ToolResult{.text = "echoed", .structured_content = args}; });
    server_.add_tool("slow", "Takes its time", Mapping{{"type", "object"}}, [](const Value&, const Context&) {
      std::this_thread::sleep_for(kSlowCall);
      return ToolResult{};
    });
    server_.add_route("GET", "/health", [](const HttpRequest&) { return HttpResponse{.body = R"({"status": "healthy"})"}; });
    server_.set_limits(limits);
    thread_ = std::thread([this] { server_.run("streamable-http", "127.0.0.1", 0); });
    port_ = server_.wait_until_listening(30s).value_or(0);
  }
  ~MatrixServer() {
    server_.stop();
    thread_.join();
  }
  MatrixServer(const MatrixServer&) = delete;
  MatrixServer& operator=(const MatrixServer&) = delete;

  int port() const { return port_; }

 private:
  MCPServer server_;
  std::thread thread_;
  int port_ = 0;
};

// Messages, as the legitimate client and the peers send them.
inline std::string initialize_body(std::string_view version, std::string_view client_info) {
  return R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": ")" +
         std::string(version) + R"(", "capabilities": {}, "clientInfo": )" + std::string(client_info) + "}}";
}
inline std::string ping_body(int id) {
  return R"({"jsonrpc": "2.0", "id": )" + std::to_string(id) + R"(, "method": "ping"})";
}
// The fields that carry a request on the session `id`.
inline std::string on_session(std::string_view id, std::string_view version = "2025-11-25") {
  return "Mcp-Session-Id: " + std::string(id) + "\r\nMCP-Protocol-Version: " + std::string(version) + "\r\n";
}
// A whole tools/call request on the stateless road.
inline std::string stateless_call(std::string_view tool, std::string_view arguments = "{}") {
  const std::string body = R"({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": ")" +
                           std::string(tool) + R"(", "arguments": )" + std::string(arguments) +
                           R"(, "_meta": {"io.modelcontextprotocol/protocolVersion": "2026-07-28",
                           "io.modelcontextprotocol/clientCapabilities": {}}}})";
  return mcp_post(body, "MCP-Protocol-Version: 2026-07-28\r\nMcp-Method: tools/call\r\nMcp-Name: " + std::string(tool) + "\r\n");
}

// What a row's peers hold: connections kept open and threads that go on sending until the row
// ends (the Peers destroyed: its threads stop within about kStep, then its connections close).
class Peers {
 public:
  explicit Peers(int port) : port_(port) {}
  ~Peers() {
    stopping_ = true;
    for (std::thread& t : loops_) t.join();
  }
  Peers(const Peers&) = delete;
  Peers& operator=(const Peers&) = delete;

  int port() const { return port_; }
  bool stopping() const { return stopping_; }
  // A step's deadline, from now.
  static Clock::time_point deadline() { return Clock::now() + kStep; }

  // A new connection, held until the row ends.
  Wire& hold(bool small_receive_buffer = false) {
    held_.push_back(std::make_unique<Wire>(port_, small_receive_buffer));
    return *held_.back();
  }
  // Runs `step` over and over on a thread of its own until the row ends; returns once the first
  // step is done, so that the peers are at it before the client comes.
  void loop(std::function<void()> step) {
    std::promise<void> first;
    std::future<void> done = first.get_future();
    loops_.emplace_back([this, step = std::move(step), first = std::move(first)]() mutable {
      step();
      first.set_value();
      while (!stopping_) step();
    });
    done.wait();
  }
  // What the server owes these peers, said by `check` once the legitimate client was served:
  // empty when it gave it.
  void owe(std::function<std::string()> check) { owed_.push_back(std::move(check)); }
  std::string owed() const {
    std::string faults;
    for (const auto& check : owed_) faults += check();
    return faults;
  }
  // Returns once the server has answered a request sent after all the held connections sent so
  // far, from the thread that reads every connection (a path nothing serves): by then it has
  // read what came before, about.
  void settle() const {
    Wire wire(port_);
    wire.send(request("GET", "/nowhere"), deadline());
    wire.read_reply(deadline());
  }

 private:
  const int port_;
  std::atomic<bool> stopping_{false};
  std::vector<std::unique_ptr<Wire>> held_;
  std::vector<std::function<std::string()>> owed_;
  std::vector<std::thread> loops_;
};

// --- The legitimate client ---------------------------------------------------------------------

// One session's outcome: `fault` empty when served; `busy` when the server said "not now" (503).
struct Attempt {
  std::string fault;
  bool busy = false;
};

// Whether `body` is the JSON-RPC result for `id` that `right` accepts.
inline bool result_is(const std::string& body, int id, const std::function<bool(const Value&)>& right) {
  try {
    const Value message = Value::parse_json(body);
    return message.get("jsonrpc") == Value("2.0") && message.get("id") == Value(id) &&
           message.find("result") != nullptr && right(message.get("result"));
  } catch (const std::exception&) {
    return false;
  }
}

// A session as a real client runs it, on a fresh kept-alive connection: initialize, ping, a call
// of the echo tool, DELETE; each answer checked.
inline Attempt legitimate_session(int port, Clock::time_point deadline) {
  Wire wire(port);
  if (!wire.connected()) return {"no connection"};
  std::string session;
  const auto step = [&](const char* what, const std::string& message, int status,
                        const std::function<bool(const Reply&)>& right) -> std::optional<Attempt> {
    wire.send(message, deadline);  // a refusal may come before the request: it is read below
    const Reply reply = wire.read_reply(deadline);
    if (reply.status == status && right(reply)) return std::nullopt;
    return Attempt{std::string(what) + ": " +
                       (reply.status ? std::to_string(reply.status) + " " + reply.body.substr(0, 200) : "no answer"),
                   reply.status == 503};
  };
  const std::string initialize = initialize_body("2025-11-25", R"({"name": "legitimate", "version": "1.0"})");
  if (auto failed = step("initialize", mcp_post(initialize), 200, [&](const Reply& r) {
        session = r.field("mcp-session-id").value_or("");
        return !session.empty() && result_is(r.body, 1, [](const Value& result) {
          return result.get("protocolVersion") == Value("2025-11-25") && result.get("serverInfo").get("name") == Value("matrix");
        });
      }))
    return *failed;
  if (auto failed = step("ping", mcp_post(ping_body(2), on_session(session)), 200, [](const Reply& r) {
        return result_is(r.body, 2, [](const Value& result) { return result == Value(Mapping{}); });
      }))
    return *failed;
  const std::string call = R"({"jsonrpc": "2.0", "id": 3, "method": "tools/call", "params": {"name": "echo", "arguments": {"n": 7}}})";
  if (auto failed = step("tools/call", mcp_post(call, on_session(session)), 200, [](const Reply& r) {
        return result_is(r.body, 3, [](const Value& result) {
          return result.get("structuredContent") == Value(Mapping{{"n", 7}}) && result.get("isError") == Value(false);
        });
      }))
    return *failed;
  if (auto failed = step("DELETE", request("DELETE", "/mcp", on_session(session)), 204, [](const Reply&) { return true; }))
    return *failed;
  return {};
}

enum class Patience {
  at_once,   // the first session must be served
  retrying,  // a session told 503 is tried again, 50 ms later, within the bound
};

struct Outcome {
  std::string fault;  // the last session's; empty: served
  int attempts = 0;
};

inline Outcome serve_legitimate(int port, Patience patience, std::chrono::milliseconds bound) {
  constexpr auto kPause = 50ms;
  const auto deadline = Clock::now() + bound;
  Outcome outcome;
  for (;;) {
    ++outcome.attempts;
    const Attempt attempt = legitimate_session(port, deadline);
    outcome.fault = attempt.fault;
    if (attempt.fault.empty() || !attempt.busy || patience == Patience::at_once || Clock::now() + kPause >= deadline)
      return outcome;
    std::this_thread::sleep_for(kPause);
  }
}

// How a row's peers take hold, given the server's limits; returns once they hold it.
using Pattern = void (*)(Peers&, const ServerLimits&);

struct Row {
  const char* name;   // a test's and a benchmark's name
  const char* peers;  // what they do, for a failure's message
  Pattern start;
  ServerLimits limits = small_limits();
  Patience patience = Patience::at_once;
};

}  // namespace velmor::mcp::hostile
