// One tools/call of a no-op tool over loopback, through the whole layer: HTTP, JSON-RPC, the
// stateless road's checks, the handler and the JSON reply (a new connection per call).
#include <benchmark/benchmark.h>

#include <thread>

#include "velmor/mcp/server.hpp"
#include "velmor/support/http.hpp"

namespace {

using namespace velmor;

void BM_ToolsCallNoOp(benchmark::State& state) {
  mcp::MCPServer server("bench");
  server.add_tool("noop", "Does nothing", Mapping{{"type", "object"}},
                  [](const Value&, const mcp::Context&) { return mcp::ToolResult{.text = "ok"}; });
  std::thread serving([&] { server.run("streamable-http", "127.0.0.1", 0); });
  const int port = server.wait_until_listening(std::chrono::seconds(30)).value();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  const std::string body =
      R"({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "noop", "_meta": {)"
      R"("io.modelcontextprotocol/protocolVersion": "2026-07-28", "io.modelcontextprotocol/clientCapabilities": {}}}})";
  const http::Options options{.headers = {{"Content-Type", "application/json"}, {"MCP-Protocol-Version", "2026-07-28"},
                                          {"Mcp-Method", "tools/call"}, {"Mcp-Name", "noop"}}};
  for (auto _ : state) {
    http::Result r = http::post(url, body, options);
    if (r.status != 200) state.SkipWithError("the call failed");
  }
  server.stop();
  serving.join();
}
BENCHMARK(BM_ToolsCallNoOp)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

}  // namespace
