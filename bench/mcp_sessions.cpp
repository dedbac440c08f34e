// What a session costs the MCP endpoint, on plain requests (no sockets), with the server's
// default limits.
// - BM_PingOnSession/keys:K: a ping on a session whose clientInfo holds a name, a version and K
//   small keys besides ("k0": 0, ...; 62 are the most a session keeps, 65,536 are about 1 MB of
//   JSON). `refused` is 1 when initialize refused that clientInfo (the ping then gets 404).
// - BM_PingBesideALargeSession/keys:K: the same ping on a session with a name and a version
//   while another thread pings, without pause, a session whose clientInfo holds K small keys:
//   what one client's record costs every other client.
// - BM_SessionsHeld/keys:K/texts:T/addresses:A: the table filled (max_sessions) through
//   initialize, each clientInfo with a name, a version, K small keys and a list of T texts of 31
//   characters (70 are the most a session keeps; 132 passed when texts of up to 31 characters
//   were counted as kept inline, where libstdc++ keeps 15), from one address (A = 1) or each from
//   an address of its own (A = 0). `total_mb` is the rise of the heap in use (mallinfo2) over what
//   it held before, once the requests are gone, `bytes_per_session` that rise over the sessions
//   opened; `refused` counts the initializes refused (one address: all past its share).
// - BM_NewcomerBesideAHolder/other_address:O: as many sessions as one address (192.0.2.1) may
//   hold, whose every session one thread pings round the table without pause (each used far within
//   the grace) while another initializes more from it without pause. The time is a newcomer's
//   wait for a session, an initialize every 10 ms, from another address (O = 1) or from the
//   holder's own (O = 0, which is how every newcomer fared while the table knew no addresses),
//   until served or 3 s; `unserved` counts those not served by then. A served newcomer ends its
//   session.
// - BM_ClientsBesideManyAddresses/clients:C/call:L: C clients of 127.0.0.1 hold a session each
//   and ping it between the steps of a peer that fills the table from 998 addresses 127.0.X.Y
//   (10 sessions each, the last fewer: as many as the clients leave room for), then initializes once from each
//   of 2,000 fresh addresses; with L = 1 one more client of 127.0.0.1 has a call in flight
//   throughout (its session held as a request holds it). Every step of the peer is well within
//   the grace of the clients' last pings, which come after every 100 of its initializes.
//   `sessions_lost` counts the clients whose ping at the end is answered 404 (a session given
//   up is never back), `newcomers_served` the fresh addresses given a session; the time is the
//   whole attack's.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "velmor/mcp/endpoint.hpp"

namespace {

using namespace velmor;
using namespace std::chrono_literals;

constexpr std::string_view kHolder = "192.0.2.1";

mcp::HttpResponse post(mcp::Endpoint& e, std::string body, const std::string& session = "", std::string_view from = "") {
  mcp::Headers headers{{"Content-Type", "application/json"}};
  if (!session.empty()) headers.emplace_back("Mcp-Session-Id", session);
  return e.handle({.method = "POST", .path = "/mcp", .headers = std::move(headers), .body = std::move(body),
                   .remote_address = std::string(from)});
}

std::string initialize_body(int keys, int texts = 0) {
  std::string info = R"({"name": "bench-client", "version": "1.0.0")";
  for (int i = 0; i < keys; ++i) info += ", \"k" + std::to_string(i) + "\": " + std::to_string(i);
  if (texts > 0) {
    info += R"(, "texts": [)";
    for (int i = 0; i < texts; ++i) info += (i ? ", \"" : "\"") + std::string(31, static_cast<char>('a' + i % 26)) + "\"";
    info += "]";
  }
  return R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "2025-11-25", )"
         R"("capabilities": {}, "clientInfo": )" + info + "}}}";
}

// The new session's id; empty when initialize was refused.
std::string open_session(mcp::Endpoint& e, const std::string& initialize, std::string_view from = "") {
  const mcp::HttpResponse r = post(e, initialize, "", from);
  for (const auto& [name, value] : r.headers)
    if (name == "Mcp-Session-Id") return value;
  return "";
}

constexpr std::string_view kPing = R"({"jsonrpc": "2.0", "id": 2, "method": "ping"})";

void BM_PingOnSession(benchmark::State& state) {
  mcp::Endpoint e({"bench", "1.0", ""}, {}, mcp::ServerLimits{});
  const std::string session = open_session(e, initialize_body(static_cast<int>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(post(e, std::string(kPing), session));
  state.counters["refused"] = session.empty();
}
BENCHMARK(BM_PingOnSession)->ArgName("keys")->Arg(0)->Arg(62)->Arg(65'536)->Unit(benchmark::kMicrosecond);

void BM_PingBesideALargeSession(benchmark::State& state) {
  mcp::Endpoint e({"bench", "1.0", ""}, {}, mcp::ServerLimits{});
  const std::string small = open_session(e, initialize_body(0));
  const std::string large = open_session(e, initialize_body(static_cast<int>(state.range(0))));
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
  const std::string initialize = initialize_body(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  std::vector<std::string> addresses(state.range(2) ? 1 : sessions);
  for (std::size_t i = 0; i < addresses.size(); ++i)
    addresses[i] = "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255);
  for (auto _ : state) {
    mcp::Endpoint e({"bench", "1.0", ""}, {}, mcp::ServerLimits{});
    const std::size_t before = mallinfo2().uordblks;
    std::size_t refused = 0;
    for (std::size_t i = 0; i < sessions; ++i) refused += open_session(e, initialize, addresses[i % addresses.size()]).empty();
    const double rise = static_cast<double>(mallinfo2().uordblks - before);
    state.counters["bytes_per_session"] = refused < sessions ? rise / static_cast<double>(sessions - refused) : 0;
    state.counters["total_mb"] = rise / 1e6;
    state.counters["refused"] = static_cast<double>(refused);
  }
}
BENCHMARK(BM_SessionsHeld)
    ->ArgNames({"keys", "texts", "addresses"})
    ->Args({0, 0, 1})
    ->Args({0, 0, 0})
    ->Args({62, 0, 1})
    ->Args({0, 70, 1})
    ->Args({0, 132, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_NewcomerBesideAHolder(benchmark::State& state) {
  const std::string_view newcomer = state.range(0) ? "198.51.100.7" : kHolder;
  const std::string initialize = initialize_body(0);
  mcp::Endpoint e({"bench", "1.0", ""}, {}, mcp::ServerLimits{});
  std::vector<std::string> held;
  for (std::string id; !(id = open_session(e, initialize, kHolder)).empty();) held.push_back(std::move(id));
  std::atomic<bool> done{false};
  std::thread pinging([&] {
    for (std::size_t i = 0; !done.load(); ++i) post(e, std::string(kPing), held[i % held.size()], kHolder);
  });
  std::thread initializing([&] {
    while (!done.load()) open_session(e, initialize, kHolder);
  });
  std::size_t unserved = 0;
  for (auto _ : state) {
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    std::string id;
    while ((id = open_session(e, initialize, newcomer)).empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    unserved += id.empty() ? 1 : 0;
    if (!id.empty()) e.handle({.method = "DELETE", .path = "/mcp", .headers = {{"Mcp-Session-Id", id}}});
  }
  done = true;
  pinging.join();
  initializing.join();
  state.counters["unserved"] = static_cast<double>(unserved);
}
BENCHMARK(BM_NewcomerBesideAHolder)
    ->ArgName("other_address")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The address 127.0.X.Y of the peer's `i`th, with X.Y past the first (127.0.0.1, the clients').
std::string peer_address(std::size_t i) { return "127.0." + std::to_string((i + 2) >> 8) + "." + std::to_string((i + 2) & 255); }

void BM_ClientsBesideManyAddresses(benchmark::State& state) {
  const std::size_t clients = static_cast<std::size_t>(state.range(0));
  const bool call_in_flight = state.range(1) != 0;
  const mcp::ServerLimits limits;
  const std::string initialize = initialize_body(0);
  const std::string call =
      R"({"jsonrpc": "2.0", "id": 3, "method": "tools/call", "params": {"name": "wait", "arguments": {}}})";
  double lost = 0, served = 0;
  for (auto _ : state) {
    std::latch entered(1), release(1);
    mcp::Tool wait{"wait", "Waits for the attack's end", velmor::Mapping{{"type", "object"}},
                   [&](const velmor::Value&, const mcp::Context&) {
                     entered.count_down();
                     release.wait();
                     return mcp::ToolResult{};
                   }};
    mcp::Endpoint e({"bench", "1.0", ""}, {wait}, limits);
    std::vector<std::string> sessions;
    for (std::size_t i = 0; i < clients + (call_in_flight ? 1 : 0); ++i)
      sessions.push_back(open_session(e, initialize, "127.0.0.1"));
    std::thread calling;
    if (call_in_flight) {
      calling = std::thread([&] { post(e, call, sessions.back(), "127.0.0.1"); });
      entered.wait();
    }
    const auto ping_all = [&] {
      for (std::size_t i = 0; i < clients; ++i) post(e, std::string(kPing), sessions[i], "127.0.0.1");
    };
    const std::size_t room = limits.max_sessions - sessions.size();
    std::size_t step = 0;
    for (std::size_t i = 0; i < room; ++i) {
      open_session(e, initialize, peer_address(i / 10));
      if (++step % 100 == 0) ping_all();
    }
    for (std::size_t a = room / 10 + 1; a < room / 10 + 2'001; ++a) {
      served += !open_session(e, initialize, peer_address(a)).empty();
      if (++step % 100 == 0) ping_all();
    }
    for (std::size_t i = 0; i < clients; ++i) lost += post(e, std::string(kPing), sessions[i], "127.0.0.1").status == 404;
    release.count_down();
    if (calling.joinable()) calling.join();
  }
  state.counters["sessions_lost"] = lost / static_cast<double>(state.iterations());
  state.counters["newcomers_served"] = served / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ClientsBesideManyAddresses)
    ->ArgNames({"clients", "call"})
    ->Args({20, 0})
    ->Args({20, 1})
    ->Args({4, 0})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
