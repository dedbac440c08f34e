// The MCP server through the whole layer over loopback: HTTP, JSON-RPC, the roads' checks, the
// handler and the JSON reply.
// - BM_ToolsCallNoOp/idle:N: one tools/call of a no-op tool (a new connection per call) while N
//   other connections sit open and idle, half of them kept alive after a request, half silent.
// - BM_ConcurrentClients: 200 clients at once, each on its own kept-alive connection: initialize,
//   tools/list, tools/call. The time is the whole crowd's; `failed` counts clients that did not
//   get all three answers, `rss_mib` is this process's resident memory after the crowd (the
//   server's, plus the clients' threads).
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <thread>

#include "velmor/mcp/server.hpp"
#include "velmor/support/http.hpp"

namespace {

using namespace velmor;

constexpr std::string_view kStatelessMeta =
    R"("_meta": {"io.modelcontextprotocol/protocolVersion": "2026-07-28", "io.modelcontextprotocol/clientCapabilities": {}})";

class Serving {
 public:
  Serving() : server_("bench") {
    server_.add_tool("noop", "Does nothing", Mapping{{"type", "object"}},
                     [](const Value&, const mcp::Context&) { return mcp::ToolResult{.text = "ok"}; });
    server_.add_route("GET", "/health", [](const mcp::HttpRequest&) { return mcp::HttpResponse{.body = "{}"}; });
    thread_ = std::thread([this] { server_.run("streamable-http", "127.0.0.1", 0); });
    port_ = server_.wait_until_listening(std::chrono::seconds(30)).value();
  }
  ~Serving() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  mcp::MCPServer server_;
  std::thread thread_;
  int port_ = 0;
};

// An open connection that sends nothing more.
class IdleConnection {
 public:
  IdleConnection(int port, bool after_a_request) {
    if (after_a_request) {
      client_ = std::make_unique<httplib::Client>("127.0.0.1", port);
      client_->set_keep_alive(true);
      client_->Get("/health");
      return;
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~IdleConnection() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  std::unique_ptr<httplib::Client> client_;
  int fd_ = -1;
};

double resident_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

void BM_ToolsCallNoOp(benchmark::State& state) {
  Serving serving;
  std::vector<std::unique_ptr<IdleConnection>> idle;
  for (int64_t i = 0; i < state.range(0); ++i) idle.push_back(std::make_unique<IdleConnection>(serving.port(), i % 2 == 0));
  const std::string url = "http://127.0.0.1:" + std::to_string(serving.port()) + "/mcp";
  const std::string body = R"({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "noop", )" +
                           std::string(kStatelessMeta) + "}}";
  const http::Options options{.headers = {{"Content-Type", "application/json"}, {"MCP-Protocol-Version", "2026-07-28"},
                                          {"Mcp-Method", "tools/call"}, {"Mcp-Name", "noop"}}};
  for (auto _ : state) {
    http::Result r = http::post(url, body, options);
    if (r.status != 200) state.SkipWithError("the call failed");
  }
}
BENCHMARK(BM_ToolsCallNoOp)->ArgName("idle")->Arg(0)->Arg(64)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

// One client's session: initialize, tools/list, tools/call on one connection; whether all three
// were answered.
bool one_client(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  client.set_read_timeout(60, 0);
  auto init = client.Post("/mcp", R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "2025-11-25",
    "capabilities": {}, "clientInfo": {"name": "bench"}}})", "application/json");
  if (!init || init->status != 200) return false;
  const httplib::Headers session{{"Mcp-Session-Id", init->get_header_value("Mcp-Session-Id")},
                                 {"MCP-Protocol-Version", "2025-11-25"}};
  auto note = client.Post("/mcp", session, R"({"jsonrpc": "2.0", "method": "notifications/initialized"})", "application/json");
  auto list = client.Post("/mcp", session, R"({"jsonrpc": "2.0", "id": 2, "method": "tools/list"})", "application/json");
  auto call = client.Post("/mcp", session, R"({"jsonrpc": "2.0", "id": 3, "method": "tools/call", "params": {"name": "noop"}})",
                          "application/json");
  return note && note->status == 202 && list && list->status == 200 && call && call->status == 200 &&
         Value::parse_json(call->body).get("result").get("isError") == Value(false);
}

void BM_ConcurrentClients(benchmark::State& state) {
  Serving serving;
  const int clients = static_cast<int>(state.range(0));
  int failed = 0;
  for (auto _ : state) {
    std::atomic<int> ok{0};
    std::vector<std::thread> crowd;
    for (int i = 0; i < clients; ++i) crowd.emplace_back([&] { ok += one_client(serving.port()) ? 1 : 0; });
    for (std::thread& t : crowd) t.join();
    failed += clients - ok;
  }
  state.counters["failed"] = failed;
  state.counters["rss_mib"] = resident_mib();
}
BENCHMARK(BM_ConcurrentClients)->ArgName("clients")->Arg(200)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
