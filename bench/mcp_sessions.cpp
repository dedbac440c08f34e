// What a session costs the MCP endpoint, on plain requests (no sockets), with the server's
// default limits.
// - BM_PingOnSession/keys:K: a ping on a session whose clientInfo holds a name, a version and K
//   small keys besides ("k0": 0, ...; 62 are the most a session keeps, 65,536 are about 1 MB of
//   JSON). `refused` is 1 when initialize refused that clientInfo (the ping then gets 404).
// - BM_PingBesideALargeSession/keys:K: the same ping on a session with a name and a version
//   while another thread pings, without pause, a session whose clientInfo holds K small keys:
//   what one client's record costs every other client.
// - BM_SessionsHeld/keys:K: the table filled (max_sessions) through initialize, each clientInfo
//   with a name, a version and K small keys. `bytes_per_session` and `total_mb` are the rise of
//   the heap in use (mallinfo2) over what it held before, once the requests are gone.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <string>
#include <thread>

#include "velmor/mcp/endpoint.hpp"

namespace {

using namespace velmor;

mcp::HttpResponse post(mcp::Endpoint& e, std::string body, const std::string& session = "") {
  mcp::Headers headers{{"Content-Type", "application/json"}};
  if (!session.empty()) headers.emplace_back("Mcp-Session-Id", session);
  return e.handle({.method = "POST", .path = "/mcp", .headers = std::move(headers), .body = std::move(body)});
}

std::string initialize_body(int keys) {
  std::string info = R"({"name": "bench-client", "version": "1.0.0")";
  for (int i = 0; i < keys; ++i) info += ", \"k" + std::to_string(i) + "\": " + std::to_string(i);
  return R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "2025-11-25", )"
         R"("capabilities": {}, "clientInfo": )" + info + "}}}";
}

// The new session's id; empty when initialize was refused.
std::string open_session(mcp::Endpoint& e, int keys) {
  const mcp::HttpResponse r = post(e, initialize_body(keys));
  for (const auto& [name, value] : r.headers)
    if (name == "Mcp-Session-Id") return value;
  return "";
}

constexpr std::string_view kPing = R"({"jsonrpc": "2.0", "id": 2, "method": "ping"})";

void BM_PingOnSession(benchmark::State& state) {
  mcp::Endpoint e({"bench", "1.0", ""}, {}, mcp::ServerLimits{});
  const std::string session = open_session(e, static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(post(e, std::string(kPing), session));
  state.counters["refused"] = session.empty();
}
BENCHMARK(BM_PingOnSession)->ArgName("keys")->Arg(0)->Arg(62)->Arg(65'536)->Unit(benchmark::kMicrosecond);

void BM_PingBesideALargeSession(benchmark::State& state) {
  mcp::Endpoint e({"bench", "1.0", ""}, {}, mcp::ServerLimits{});
  const std::string small = open_session(e, 0);
  const std::string large = open_session(e, static_cast<int>(state.range(0)));
  std::atomic<bool> done{false};
  std::thread other([&] {
    while (!done.load()) post(e, std::string(kPing), large);
  });
  for (auto _ : state) benchmark::DoNotOptimize(post(e, std::string(kPing), small));
  done = true;
  other.join();
  state.counters["refused"] = large.empty();
}
BENCHMARK(BM_PingBesideALargeSession)->ArgName("keys")->Arg(62)->Arg(65'536)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SessionsHeld(benchmark::State& state) {
  const std::size_t sessions = mcp::ServerLimits{}.max_sessions;
  for (auto _ : state) {
    mcp::Endpoint e({"bench", "1.0", ""}, {}, mcp::ServerLimits{});
    const std::size_t before = mallinfo2().uordblks;
    std::size_t refused = 0;
    for (std::size_t i = 0; i < sessions; ++i) refused += open_session(e, static_cast<int>(state.range(0))).empty();
    const double rise = static_cast<double>(mallinfo2().uordblks - before);
    state.counters["bytes_per_session"] = rise / static_cast<double>(sessions);
    state.counters["total_mb"] = rise / 1e6;
    state.counters["refused"] = static_cast<double>(refused);
  }
}
BENCHMARK(BM_SessionsHeld)->ArgName("keys")->Arg(0)->Arg(62)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
