// The MCP server through the whole layer over loopback: HTTP, JSON-RPC, the roads' checks, the
// handler and the JSON reply.
// - BM_ToolsCallNoOp/idle:N: one tools/call of a no-op tool (a new connection per call) while N
//   other connections sit open and idle, half of them kept alive after a request, half silent.
//   `minor_faults`: this process's minor page faults per call (the server's and the client's);
//   `processor_us`: the processor time it took per call, every thread's.
// - BM_ToolsCallWithText/mib:N: tools/call of the no-op tool on one kept-alive connection, its
//   body N MiB, most of it a text in the arguments (0: no arguments, a small request);
//   `minor_faults` and `processor_us` as above.
// - BM_ConcurrentClients: 200 clients at once, each on its own kept-alive connection: a session
//   as the official SDK's client runs it (initialize, the initialized notification, the GET of
//   an event stream the server declines, tools/list, tools/call, DELETE). The time is the whole
//   crowd's; `failed` counts clients that missed an answer, `rss_mib` is this process's resident
//   memory after the crowd (the server's, plus the clients' threads).
// - BM_LargeBodiesAtOnce/shape: 16 bodies of 4 MiB posted at once, each of one shape (0: a list
//   of zeros, 1: of `{}`, 2: of `[]`, 3: an object of many keys, 4: one long string), with the
//   server's default limits (a peer budget of 64 MiB). `rss_rise_mib` is the rise of this
//   process's peak resident memory over what it held before the bodies came: what the bodies
//   cost the server, raw and parsed, plus what the allocator kept of it.
//   Its time and processor time follow the give-backs that run during the bodies (one an
//   interval at most: support/memory_policy.hpp), not the thread that reads them: each gives the
//   workers' freed parses back, which the next parses fault in again, and a machine's load that
//   stretches a burst fits more of them in. Shape 2 pinned to 6 processors at a load of 28-39 on
//   8, 32 runs of its 3 bursts: 3 give-backs a run took 3.5 s of processor time (median), 6 took
//   4.8 s. Alternating with the server as it was when its caller's thread read the bodies, that
//   one's time over this one's was 0.74-1.37 (median 1.01) in 8 pairs at a load of 28-39 and
//   0.89-1.27 (median 1.05) in 8 at 24-33, and it took 7% and 9% more processor time (medians);
//   this server with its caller's thread reading, as then, ran as this one does.
// - BM_ResidentAfterRounds/at_once:N: 20 rounds of bodies of the five shapes above, round r at
//   (r % 4) + 1 MiB; N 1: each round posts the five one at a time; N 16: each round posts 16 at
//   once, the shapes in turn. With the server's default limits. `base_mib` is this process's
//   resident memory with the server listening and every body built, before the first round;
//   `peak_mib` its peak over the rounds; `idle_mib` the most it kept between rounds, once every
//   answer had come: what the allocator did not give back.
// - BM_IdleAfterBodies/bodies:12: 12 bodies of 4 MiB posted one after another, the five shapes
//   above in turn; `base_mib` this process's resident memory before them, `idle_mib` once the
//   last answer has come.
// - BM_IdleAfterSlowHeaders/peers:3000: 3,000 connections each sending 12 KiB of a request
//   header and never its end, then all closed by their peers; `base_mib` before them, `open_mib` with all of them open,
//   `idle_mib` two and a half give-back intervals after they closed (the server has no request
//   to serve meanwhile).
// - BM_UnreadAnswers/peers:N/read:R: N connections one after another, each posting a ping whose
//   id is 4 MiB of text (answered 400, no session, with the id echoed whole) and, with read:0,
//   reading nothing of its answer once it has begun, the connection left open until all N are
//   done; with read:1 each reads its answer and closes. The server's default limits.
//   `rss_rise_mib` as above; `left_mib` the rise of this process's resident memory two and a
//   half give-back intervals after the last answer (what the burst left once the give-back
//   owed to it ran); `served` counts the peers answered 400, `refused` those told 503.
// - BM_ResetWhileQueued/peers:N: every worker held by a slow route, N peers one after another
//   each post a ping, wait until the server has read it (its bytes in the budget) and reset.
//   `rss_rise_mib`: the rise of this process's resident memory over the N peers, the workers
//   still held: what the server keeps of peers gone while their requests waited.
// - BM_ZeroListsBeside/zeros:N/host_heap:H: 8 peers, each on a kept-alive connection of its own,
//   post 40 lists of N zeros one after another (about 2N bytes each; their parsed form is allowed
//   about 60 times their text: up to 9,000 refused 400 once parsed, since no batch holds that
//   many; 600,000, past 1 MiB, refused as their parse passes the budget), while a legitimate
//   client initializes over and over on a connection of its own (N 0: no peers, the client alone
//   for 20 initializes). The time is the whole flood's, until the last peer's last answer;
//   `initialize_ms` the median of the client's initialize latencies meanwhile,
//   `initialize_p90_ms` their 90th percentile, `busy` the initializes told 503 while the peers'
//   bodies and parses filled the budget, `failed` the requests not answered as expected;
//   `processor_ms` the processor time it all took, every thread's (less swayed than the time by
//   what else the machine runs).
//   With H 1, this process holds a host's heap of 100k free blocks of 12 KiB, each kept apart
//   by a live one, as a host that has churned through many mid-sized blocks does: every
//   give-back of the server's then walks them all.
// - BM_PingBesidePoster/poster:P/heap:H: the server served from this process's main thread, as a
//   host's main serves it (the example server), over a host's heap of 400,000 free blocks of
//   12 KiB: with H 0 in the main thread's arena, with H 1 built by a loader thread that ended
//   before the server started (glibc hands its arena to the next thread that allocates). A
//   client pings its session every 50 ms for 8 s, another asks GET /health (a light route, as the
//   SDK makes it) as often, while, with P 1, one peer posts a tools/call of 1 MiB each second
//   (each large enough to ask for a give-back). `ping_ms`, `ping_p99_ms`, `ping_max_ms`: the
//   median, 99th percentile and most of the pings' latencies (a ping held long delays the next:
//   `ping_max_ms` shows a stall whole); `health_p99_ms`, `health_max_ms` the same of /health;
//   `failed` the pings, asks and posts not answered 200. The clients time out after 60 s, not
//   httplib's 5.
// - BM_PipelinedPings/pings:N: N pings of one session sent back to back on one kept-alive
//   connection, without waiting for answers, while the same connection reads them: the rate is
//   pings answered a second (each one read, handed to a worker and written back in turn);
//   `processor_us` the processor time per ping, every thread's, and `switches` this process's
//   context switches per ping (each hand-over between threads that waits costs one or two).
// - BM_PooledClients: the same crowd with 64 idle connections open (as above), each client
//   pooling its requests over 3 kept-alive connections, as the SDK over Node's fetch does, and
//   keeping them 4 s after its last answer, as Node does: 600 sockets and more at the peak, with
//   the server's default limits. The time runs until the last client's last answer.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "velmor/mcp/server.hpp"
#include "velmor/support/http.hpp"
#include "velmor/support/memory_policy.hpp"

namespace {

using namespace velmor;
using memory::kGiveBackInterval;

constexpr std::string_view kStatelessMeta =
    R"("_meta": {"io.modelcontextprotocol/protocolVersion": "2026-07-28", "io.modelcontextprotocol/clientCapabilities": {}})";

class Serving {
 public:
  // `more` adds what a benchmark needs beside the no-op tool and /health.
  explicit Serving(const std::function<void(mcp::MCPServer&)>& more = {}) : server_("bench") {
    server_.add_tool("noop", "Does nothing", Mapping{{"type", "object"}},
                     [](const Value&, const mcp::Context&) { return mcp::ToolResult{.text = "ok"}; });
    server_.add_route("GET", "/health", [](const mcp::HttpRequest&) { return mcp::HttpResponse{.body = "{}"}; });
    if (more) more(server_);
    thread_ = std::thread([this] { server_.run("streamable-http", "127.0.0.1", 0); });
    port_ = server_.wait_until_listening(std::chrono::seconds(30)).value();
  }
  ~Serving() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  const mcp::MCPServer& server() const { return server_; }

 private:
  mcp::MCPServer server_;
  std::thread thread_;
  int port_ = 0;
};

// A socket connected to the server on loopback; -1 when it could not connect.
int connected(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  ::close(fd);
  return -1;
}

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
    fd_ = connected(port);
  }
  ~IdleConnection() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  std::unique_ptr<httplib::Client> client_;
  int fd_ = -1;
};

// This process's resident memory now ("VmRSS:"), or its peak ("VmHWM:").
double resident_mib(std::string_view field = "VmRSS:") {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field)) return std::stod(line.substr(field.size())) / 1024.0;
  return 0;
}

rusage usage_so_far() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage;
}

long minor_faults() { return usage_so_far().ru_minflt; }

// The processor time this process has taken, in microseconds (every thread's, the system's part
// included): less swayed than the elapsed time by what else the machine runs.
long processor_us() {
  const rusage usage = usage_so_far();
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1'000'000L + usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
}

long context_switches() {
  const rusage usage = usage_so_far();
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

benchmark::Counter per_iteration(long count) {
  return benchmark::Counter(static_cast<double>(count), benchmark::Counter::kAvgIterations);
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
  const long faults = minor_faults(), processor = processor_us();
  for (auto _ : state) {
    http::Result r = http::post(url, body, options);
    if (r.status != 200) state.SkipWithError("the call failed");
  }
  state.counters["minor_faults"] = per_iteration(minor_faults() - faults);
  state.counters["processor_us"] = per_iteration(processor_us() - processor);
}
BENCHMARK(BM_ToolsCallNoOp)->ArgName("idle")->Arg(0)->Arg(64)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

void BM_ToolsCallWithText(benchmark::State& state) {
  Serving serving;
  httplib::Client client("127.0.0.1", serving.port());
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  const std::string head = R"({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "noop", )";
  const std::string tail = std::string(kStatelessMeta) + "}}";
  std::string body = head + tail;  // the body of N MiB, at the server's default limit for 4
  if (const std::size_t bytes = static_cast<std::size_t>(state.range(0)) << 20)
    body = head + R"("arguments": {"text": ")" + std::string(bytes - body.size() - 28, 'x') + R"("}, )" + tail;
  const httplib::Headers headers{{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/call"}, {"Mcp-Name", "noop"}};
  const long faults = minor_faults(), processor = processor_us();
  for (auto _ : state) {
    const auto r = client.Post("/mcp", headers, body, "application/json");
    if (!r || r->status != 200) state.SkipWithError("the call failed");
  }
  state.counters["minor_faults"] = per_iteration(minor_faults() - faults);
  state.counters["processor_us"] = per_iteration(processor_us() - processor);
}
BENCHMARK(BM_ToolsCallWithText)->ArgName("mib")->Arg(0)->Arg(1)->Arg(2)->Arg(4)->Repetitions(5)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

// `mib` MiB of JSON of one shape (see BM_LargeBodiesAtOnce).
std::string large_body(int64_t shape, std::size_t mib = 4) {
  const std::size_t kBytes = mib << 20;
  if (shape == 4) return R"({"text": ")" + std::string(kBytes - 12, 'x') + R"("})";
  const char* const items[] = {"0", "{}", "[]"};
  std::string text = shape == 3 ? "{" : "[";
  for (std::size_t i = 0; text.size() + 24 < kBytes; ++i) {
    if (i) text += ',';
    text += shape == 3 ? "\"k" + std::to_string(i) + "\": 0" : items[shape];
  }
  return text + (shape == 3 ? "}" : "]");
}

// A connection to the server that has posted `body` to /mcp straight from the caller's text, so
// that the clients hold no copies of it; -1 when it could not connect. With a small receive
// buffer, little of the answer leaves the server until the peer reads.
int post_without_copy(int port, const std::string& body, bool small_receive_buffer = false) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int least = 1;
  if (small_receive_buffer) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &least, sizeof least);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Accept: application/json, text/event-stream\r\nConnection: close\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  for (const std::string_view part : {std::string_view(head), std::string_view(body)})
    for (std::size_t sent = 0; sent < part.size();) {
      const ssize_t n = ::send(fd, part.data() + sent, part.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return fd;
      sent += static_cast<std::size_t>(n);
    }
  return fd;
}

// The status of the answer on `fd` (0: none), read from its first bytes; closes `fd`.
int status_and_close(int fd) {
  char answer[64] = {};
  const ssize_t n = fd < 0 ? 0 : ::recv(fd, answer, sizeof answer - 1, 0);
  if (fd >= 0) ::close(fd);
  return n > 12 ? std::atoi(answer + 9) : 0;
}

void BM_LargeBodiesAtOnce(benchmark::State& state) {
  const std::string body = large_body(state.range(0));
  double rise = 0;
  for (auto _ : state) {
    Serving serving;
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from what is resident now
    const double before = resident_mib("VmHWM:");
    std::vector<std::thread> posts;
    for (int i = 0; i < 16; ++i)
      posts.emplace_back([&] { status_and_close(post_without_copy(serving.port(), body)); });
    for (std::thread& t : posts) t.join();
    rise = std::max(rise, resident_mib("VmHWM:") - before);
  }
  state.counters["rss_rise_mib"] = rise;
}
BENCHMARK(BM_LargeBodiesAtOnce)->ArgName("shape")->DenseRange(0, 4)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ResidentAfterRounds(benchmark::State& state) {
  constexpr int kShapes = 5, kSizes = 4, kRounds = 20;
  const int at_once = static_cast<int>(state.range(0));
  std::vector<std::string> bodies;  // shape s at size m + 1 MiB: bodies[s * kSizes + m]
  for (int s = 0; s < kShapes; ++s)
    for (int m = 0; m < kSizes; ++m) bodies.push_back(large_body(s, static_cast<std::size_t>(m) + 1));
  double base = 0, peak = 0, idle = 0;
  for (auto _ : state) {
    Serving serving;
    base = resident_mib();
    std::ofstream("/proc/self/clear_refs") << "5";
    for (int round = 0; round < kRounds; ++round) {
      const int size = round % kSizes;
      if (at_once == 1) {
        for (int s = 0; s < kShapes; ++s) status_and_close(post_without_copy(serving.port(), bodies[s * kSizes + size]));
      } else {
        std::vector<std::thread> posts;
        for (int i = 0; i < at_once; ++i)
          posts.emplace_back(
              [&, i] { status_and_close(post_without_copy(serving.port(), bodies[(i % kShapes) * kSizes + size])); });
        for (std::thread& t : posts) t.join();
      }
      idle = std::max(idle, resident_mib());
    }
    peak = resident_mib("VmHWM:");
  }
  state.counters["base_mib"] = base;
  state.counters["peak_mib"] = peak;
  state.counters["idle_mib"] = idle;
}
BENCHMARK(BM_ResidentAfterRounds)->ArgName("at_once")->Arg(1)->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IdleAfterBodies(benchmark::State& state) {
  std::vector<std::string> bodies;
  for (int s = 0; s < 5; ++s) bodies.push_back(large_body(s));
  double base = 0, idle = 0;
  for (auto _ : state) {
    Serving serving;
    base = resident_mib();
    for (int64_t i = 0; i < state.range(0); ++i) status_and_close(post_without_copy(serving.port(), bodies[i % 5]));
    idle = resident_mib();
  }
  state.counters["base_mib"] = base;
  state.counters["idle_mib"] = idle;
}
BENCHMARK(BM_IdleAfterBodies)->ArgName("bodies")->Arg(12)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IdleAfterSlowHeaders(benchmark::State& state) {
  const std::string half_header = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: " + std::string(12 * 1024, 'p') + "\r\n";
  double base = 0, open = 0, idle = 0;
  for (auto _ : state) {
    Serving serving;
    base = resident_mib();
    std::vector<int> fds;
    for (int64_t i = 0; i < state.range(0); ++i) {
      const int fd = connected(serving.port());
      if (fd >= 0) (void)::send(fd, half_header.data(), half_header.size(), MSG_NOSIGNAL);
      fds.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));  // every header begun has been read
    open = resident_mib();
    for (const int fd : fds)
      if (fd >= 0) ::close(fd);
    std::this_thread::sleep_for(kGiveBackInterval * 2.5);  // the give-back their fall is owed has come
    idle = resident_mib();
  }
  state.counters["base_mib"] = base;
  state.counters["open_mib"] = open;
  state.counters["idle_mib"] = idle;
}
BENCHMARK(BM_IdleAfterSlowHeaders)->ArgName("peers")->Arg(3000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UnreadAnswers(benchmark::State& state) {
  const int peers = static_cast<int>(state.range(0));
  const bool read = state.range(1) != 0;
  const std::string ping = R"({"jsonrpc": "2.0", "id": ")" + std::string((std::size_t{4} << 20) - 64, 'i') +
                           R"(", "method": "ping"})";
  double rise = 0, left = 0;
  int served = 0, refused = 0;
  for (auto _ : state) {
    Serving serving;
    std::ofstream("/proc/self/clear_refs") << "5";
    const double before = resident_mib("VmHWM:"), resident_before = resident_mib();
    std::vector<int> fds(static_cast<std::size_t>(peers), -1);
    std::vector<int> statuses(fds.size(), 0);
    for (std::size_t i = 0; i < fds.size(); ++i) {
      fds[i] = post_without_copy(serving.port(), ping, !read);
      pollfd answer_begun{fds[i], POLLIN, 0};
      if (read) statuses[i] = status_and_close(fds[i]);
      else if (fds[i] >= 0) ::poll(&answer_begun, 1, 30'000);
    }
    rise = std::max(rise, resident_mib("VmHWM:") - before);
    for (std::size_t i = 0; i < fds.size() && !read; ++i) statuses[i] = status_and_close(fds[i]);
    served += static_cast<int>(std::count(statuses.begin(), statuses.end(), 400));
    refused += static_cast<int>(std::count(statuses.begin(), statuses.end(), 503));
    std::this_thread::sleep_for(kGiveBackInterval * 2.5);  // the give-back a burst is owed has come
    left = resident_mib() - resident_before;
  }
  state.counters["rss_rise_mib"] = rise;
  state.counters["left_mib"] = left;
  state.counters["served"] = served;
  state.counters["refused"] = refused;
}
BENCHMARK(BM_UnreadAnswers)->ArgNames({"peers", "read"})->Args({100, 0})->Args({100, 1})->Iterations(1)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

// Whether `holds` comes true within 10 s, looked at without pause.
bool spin_until(const std::function<bool()>& holds) {
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10); !holds();)
    if (std::chrono::steady_clock::now() > end) return false;
  return true;
}

void BM_ResetWhileQueued(benchmark::State& state) {
  const int peers = static_cast<int>(state.range(0));
  const std::string ping = R"({"jsonrpc": "2.0", "id": 1, "method": "ping"})";
  const int workers = static_cast<int>(std::max(8u, std::thread::hardware_concurrency()));
  double rise = 0;
  for (auto _ : state) {
    std::atomic<int> inside{0};
    std::atomic<bool> open{false};
    Serving serving([&](mcp::MCPServer& server) {
      server.add_route("GET", "/slow", [&](const mcp::HttpRequest&) {
        ++inside;
        open.wait(false);
        return mcp::HttpResponse{.body = "{}"};
      });
    });
    std::vector<std::thread> slow;
    for (int i = 0; i < workers; ++i)
      slow.emplace_back([&] { httplib::Client("127.0.0.1", serving.port()).Get("/slow"); });
    if (!spin_until([&] { return inside == workers; })) state.SkipWithError("the workers were not all taken");
    const double before = resident_mib();
    const auto in_budget = [&](std::size_t bytes) { return serving.server().peer_bytes_held() == bytes; };
    for (int i = 0; i < peers && spin_until([&] { return in_budget(0); }); ++i) {
      const int fd = post_without_copy(serving.port(), ping);
      if (!spin_until([&] { return in_budget(ping.size()); })) state.SkipWithError("a ping was not read");
      const linger reset{.l_onoff = 1, .l_linger = 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(fd);
    }
    rise = std::max(rise, resident_mib() - before);
    open = true;
    open.notify_all();
    for (std::thread& t : slow) t.join();
  }
  state.counters["rss_rise_mib"] = rise;
}
BENCHMARK(BM_ResetWhileQueued)->ArgName("peers")->Arg(20'000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A list of `zeros` zeros as JSON.
std::string zero_list(int64_t zeros) {
  std::string text = "[0";
  for (int64_t i = 1; i < zeros; ++i) text += ",0";
  return text + "]";
}

// Free blocks of 12 KiB in this thread's heap, kept apart by live ones so that none merge, until
// destroyed.
class FreeBlocks {
 public:
  explicit FreeBlocks(std::size_t blocks) {
    std::vector<void*> freed;
    for (std::size_t i = 0; i < blocks; ++i) {
      freed.push_back(std::malloc(12 << 10));
      live_.push_back(std::malloc(64));
    }
    for (void* block : freed) std::free(block);
  }
  ~FreeBlocks() {
    for (void* block : live_) std::free(block);
  }
  FreeBlocks(const FreeBlocks&) = delete;
  FreeBlocks& operator=(const FreeBlocks&) = delete;

 private:
  std::vector<void*> live_;
};

// The `q` quantile of `samples`.
double quantile(std::vector<double> samples, double q) {
  if (samples.empty()) return 0;
  const auto at = samples.begin() + static_cast<std::ptrdiff_t>(q * static_cast<double>(samples.size() - 1));
  std::nth_element(samples.begin(), at, samples.end());
  return *at;
}

void BM_ZeroListsBeside(benchmark::State& state) {
  constexpr int kPeers = 8, kLists = 40, kAlone = 20;
  const int64_t zeros = state.range(0);
  const std::string list = zero_list(zeros);
  const FreeBlocks host_heap(state.range(1) ? 100'000 : 0);
  const std::string initialize = R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "2025-11-25",
    "capabilities": {}, "clientInfo": {"name": "bench"}}})";
  std::vector<double> latencies;
  std::atomic<int> failed{0};
  int busy = 0;
  const long processor = processor_us();
  for (auto _ : state) {
    Serving serving;
    const int flooders = zeros ? kPeers : 0;
    std::atomic<int> flooding{flooders};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> peers;
    for (int i = 0; i < flooders; ++i)
      peers.emplace_back([&] {
        httplib::Client client("127.0.0.1", serving.port());
        client.set_keep_alive(true);
        client.set_tcp_nodelay(true);
        for (int n = 0; n < kLists; ++n) {
          const auto r = client.Post("/mcp", list, "application/json");
          failed += r && r->status >= 400 ? 0 : 1;
        }
        --flooding;
      });
    httplib::Client client("127.0.0.1", serving.port());
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    for (int n = 0; flooding > 0 || (zeros == 0 && n < kAlone); ++n) {
      const auto asked = std::chrono::steady_clock::now();
      const auto r = client.Post("/mcp", initialize, "application/json");
      latencies.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
      busy += r && r->status == 503 ? 1 : 0;
      failed += r && (r->status == 200 || r->status == 503) ? 0 : 1;
    }
    for (std::thread& t : peers) t.join();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["initialize_ms"] = quantile(latencies, 0.5);
  state.counters["initialize_p90_ms"] = quantile(latencies, 0.9);
  state.counters["failed"] = failed.load();
  state.counters["busy"] = busy;
  state.counters["processor_ms"] = static_cast<double>(processor_us() - processor) / 1000.0;
}
BENCHMARK(BM_ZeroListsBeside)->ArgNames({"zeros", "host_heap"})->ArgsProduct({{0, 4000, 8000, 9000, 600'000}, {0, 1}})
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
// The session an initialize opened on `port`; empty when none.
std::string open_session(int port) {
  httplib::Client client("127.0.0.1", port);
  const auto init = client.Post("/mcp", R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "2025-11-25",
    "capabilities": {}, "clientInfo": {"name": "bench"}}})", "application/json");
  return init && init->status == 200 ? init->get_header_value("Mcp-Session-Id") : "";
}

// Reads `count` answers off `fd`, each framed by its Content-Length; how many were 200.
int read_answers(int fd, int count) {
  std::string in;
  int ok = 0;
  char buffer[64 << 10];
  for (int answered = 0; answered < count;) {
    const std::size_t head_end = in.find("\r\n\r\n");
    const std::size_t length_at = in.find("Content-Length: ");
    if (head_end != std::string::npos && length_at < head_end) {
      const std::size_t end = head_end + 4 + std::strtoul(in.c_str() + length_at + 16, nullptr, 10);
      if (in.size() >= end) {
        ok += in.compare(9, 3, "200") == 0 ? 1 : 0;
        in.erase(0, end);
        ++answered;
        continue;
      }
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    in.append(buffer, static_cast<std::size_t>(n));
  }
  return ok;
}

// Serves `server` from this thread, as a host's main thread does, while each of `drives` runs on a
// thread of its own with the bound port; returns once they have returned and the server has
// stopped. `before` runs on this thread just before it serves, once every driving thread has its
// arena, so that an arena `before` leaves free goes to the server's threads, as in a host whose
// only other thread is the one that ended.
void serve_from_this_thread(mcp::MCPServer& server, const std::vector<std::function<void(int port)>>& drives,
                            const std::function<void()>& before = [] {}) {
  std::latch have_their_arenas(static_cast<std::ptrdiff_t>(drives.size()));
  std::atomic<std::size_t> running{drives.size()};
  std::vector<std::thread> driving;
  for (const auto& drive : drives)
    driving.emplace_back([&] {
      std::string first(64, 'd');  // glibc gives a thread its arena at its first allocation
      benchmark::DoNotOptimize(first);
      have_their_arenas.count_down();
      if (const std::optional<int> port = server.wait_until_listening(std::chrono::seconds(30))) drive(*port);
      if (--running == 0) server.stop();
    });
  have_their_arenas.wait();
  before();
  server.run("streamable-http", "127.0.0.1", 0);
  for (std::thread& t : driving) t.join();
}

// Latencies of requests asked every 50 ms until `end`, each as `ask` answers it; counts in
// `failed` those not answered 200.
std::vector<double> asked_every_50ms(std::chrono::steady_clock::time_point end,
                                     const std::function<httplib::Result()>& ask, std::atomic<int>& failed) {
  std::vector<double> latencies;
  for (auto next = std::chrono::steady_clock::now(); next < end; next += std::chrono::milliseconds(50)) {
    std::this_thread::sleep_until(next);
    const auto asked = std::chrono::steady_clock::now();
    const auto r = ask();
    latencies.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
    failed += r && r->status == 200 ? 0 : 1;
  }
  return latencies;
}

// A kept-alive client of `port` that waits 60 s for an answer: a request held is measured, not
// dropped.
std::unique_ptr<httplib::Client> patient_client(int port) {
  auto client = std::make_unique<httplib::Client>("127.0.0.1", port);
  client->set_keep_alive(true);
  client->set_tcp_nodelay(true);
  client->set_read_timeout(std::chrono::seconds(60));
  return client;
}

void BM_PingBesidePoster(benchmark::State& state) {
  using namespace std::chrono_literals;
  if (::gettid() != ::getpid()) return state.SkipWithError("not on the process's main thread");
  constexpr std::size_t kHostBlocks = 400'000;
  const bool posting = state.range(0) != 0, loader_heap = state.range(1) != 0;
  std::optional<FreeBlocks> host_heap;
  if (!loader_heap) host_heap.emplace(kHostBlocks);
  const std::string head = R"({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "noop", )";
  const std::string tail = std::string(kStatelessMeta) + "}}";
  const std::string large = head + R"("arguments": {"text": ")" + std::string(std::size_t{1} << 20, 'x') + R"("}, )" + tail;
  const httplib::Headers call{{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/call"}, {"Mcp-Name", "noop"}};
  const std::string ping = R"({"jsonrpc": "2.0", "id": 2, "method": "ping"})";
  std::vector<double> pings, healths;
  std::atomic<int> failed{0};
  for (auto _ : state) {
    mcp::MCPServer server("bench");
    server.add_tool("noop", "Does nothing", Mapping{{"type", "object"}},
                    [](const Value&, const mcp::Context&) { return mcp::ToolResult{.text = "ok"}; });
    server.add_route("GET", "/health", [](const mcp::HttpRequest&) { return mcp::HttpResponse{.body = "{}"}; },
                     mcp::RouteLoad::light);
    const auto build_heap_on_a_loader = [&] {
      if (loader_heap) std::thread([&] { host_heap.emplace(kHostBlocks); }).join();
    };
    // Each client on a thread of its own, which took its arena before the host's heap was left.
    const auto poster = [&](int port) {
      const auto end = std::chrono::steady_clock::now() + 8s;
      const auto client = patient_client(port);  // its answer waits for the give-back it asked for
      for (auto next = std::chrono::steady_clock::now(); posting && next < end; next += 1s) {
        std::this_thread::sleep_until(next);
        const auto r = client->Post("/mcp", call, large, "application/json");
        failed += r && r->status == 200 ? 0 : 1;
      }
    };
    const auto health = [&](int port) {
      const auto client = patient_client(port);
      healths = asked_every_50ms(std::chrono::steady_clock::now() + 8s, [&] { return client->Get("/health"); }, failed);
    };
    const auto pinger = [&](int port) {
      const std::string session = open_session(port);
      const auto client = patient_client(port);
      const httplib::Headers headers{{"Mcp-Session-Id", session}, {"MCP-Protocol-Version", "2025-11-25"}};
      pings = asked_every_50ms(std::chrono::steady_clock::now() + 8s,
                               [&] { return client->Post("/mcp", headers, ping, "application/json"); }, failed);
    };
    serve_from_this_thread(server, {poster, health, pinger}, build_heap_on_a_loader);
  }
  state.counters["ping_ms"] = quantile(pings, 0.5);
  state.counters["ping_p99_ms"] = quantile(pings, 0.99);
  state.counters["ping_max_ms"] = quantile(pings, 1.0);
  state.counters["health_p99_ms"] = quantile(healths, 0.99);
  state.counters["health_max_ms"] = quantile(healths, 1.0);
  state.counters["failed"] = failed.load();
}
BENCHMARK(BM_PingBesidePoster)->ArgNames({"poster", "heap"})->ArgsProduct({{0, 1}, {0, 1}})->Iterations(1)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PipelinedPings(benchmark::State& state) {
  Serving serving;
  const int pings = static_cast<int>(state.range(0));
  const std::string session = open_session(serving.port());
  const std::string body = R"({"jsonrpc": "2.0", "id": 2, "method": "ping"})";
  const std::string ping = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Accept: application/json, text/event-stream\r\nMcp-Session-Id: " + session +
                           "\r\nMCP-Protocol-Version: 2025-11-25\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n" + body;
  constexpr int kBurst = 50;  // pings a send() takes, a divisor of the count
  std::string burst;
  for (int i = 0; i < kBurst; ++i) burst += ping;
  int failed = 0;
  const long processor = processor_us(), switches = context_switches();
  for (auto _ : state) {
    const int fd = connected(serving.port());
    std::thread sending([&] {
      for (int sent = 0; sent < pings; sent += kBurst)
        for (std::size_t at = 0; at < burst.size();) {
          const ssize_t n = ::send(fd, burst.data() + at, burst.size() - at, MSG_NOSIGNAL);
          if (n <= 0) return;
          at += static_cast<std::size_t>(n);
        }
    });
    failed += pings - read_answers(fd, pings);
    sending.join();
    ::close(fd);
  }
  if (session.empty() || failed) state.SkipWithError("a ping was not answered 200");
  state.SetItemsProcessed(state.iterations() * pings);
  const auto per_ping = [&](long count) { return static_cast<double>(count) / static_cast<double>(state.iterations() * pings); };
  state.counters["processor_us"] = per_ping(processor_us() - processor);
  state.counters["switches"] = per_ping(context_switches() - switches);
}
BENCHMARK(BM_PipelinedPings)->ArgName("pings")->Arg(100'000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// One client's session over a pool of `connections` kept-alive connections, each request on the
// next one; whether every answer came. `answered` counts down at the last answer, and the pool
// is kept `kept` longer.
bool one_client(int port, int connections, std::chrono::milliseconds kept, std::latch& answered) {
  std::vector<std::unique_ptr<httplib::Client>> pool;
  for (int i = 0; i < connections; ++i) {
    pool.push_back(std::make_unique<httplib::Client>("127.0.0.1", port));
    pool.back()->set_keep_alive(true);
    pool.back()->set_read_timeout(60, 0);
  }
  size_t next = 0;
  auto connection = [&]() -> httplib::Client& { return *pool[next++ % pool.size()]; };
  auto init = connection().Post("/mcp", R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "2025-11-25",
    "capabilities": {}, "clientInfo": {"name": "bench"}}})", "application/json");
  bool ok = init && init->status == 200;
  if (ok) {
    const httplib::Headers session{{"Mcp-Session-Id", init->get_header_value("Mcp-Session-Id")},
                                   {"MCP-Protocol-Version", "2025-11-25"}};
    auto note = connection().Post("/mcp", session, R"({"jsonrpc": "2.0", "method": "notifications/initialized"})", "application/json");
    auto stream = connection().Get("/mcp", session);
    auto list = connection().Post("/mcp", session, R"({"jsonrpc": "2.0", "id": 2, "method": "tools/list"})", "application/json");
    auto call = connection().Post("/mcp", session, R"({"jsonrpc": "2.0", "id": 3, "method": "tools/call", "params": {"name": "noop"}})",
                                  "application/json");
    auto end = connection().Delete("/mcp", session);
    ok = note && note->status == 202 && stream && stream->status == 405 && list && list->status == 200 && call &&
         call->status == 200 && Value::parse_json(call->body).get("result").get("isError") == Value(false) && end &&
         end->status == 204;
  }
  answered.count_down();
  std::this_thread::sleep_for(kept);
  return ok;
}

// How each client of a crowd connects, and what else is open meanwhile.
struct Crowd {
  int connections;                  // pooled by each client
  std::chrono::milliseconds kept;   // the pool outlives the last answer by this
  int idle;                         // other connections open, as BM_ToolsCallNoOp's
};

// `clients` at once, each as one_client runs it; the time until the last answer.
void run_crowd(benchmark::State& state, Crowd crowd_shape) {
  Serving serving;
  std::vector<std::unique_ptr<IdleConnection>> idle;
  for (int i = 0; i < crowd_shape.idle; ++i) idle.push_back(std::make_unique<IdleConnection>(serving.port(), i % 2 == 0));
  const int clients = static_cast<int>(state.range(0));
  int failed = 0;
  for (auto _ : state) {
    std::atomic<int> ok{0};
    std::latch answered(clients);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> crowd;
    for (int i = 0; i < clients; ++i)
      crowd.emplace_back([&] { ok += one_client(serving.port(), crowd_shape.connections, crowd_shape.kept, answered) ? 1 : 0; });
    answered.wait();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    for (std::thread& t : crowd) t.join();
    failed += clients - ok;
  }
  state.counters["failed"] = failed;
  state.counters["rss_mib"] = resident_mib();
}

void BM_ConcurrentClients(benchmark::State& state) { run_crowd(state, {.connections = 1, .kept = std::chrono::milliseconds(0), .idle = 0}); }
BENCHMARK(BM_ConcurrentClients)->ArgName("clients")->Arg(200)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PooledClients(benchmark::State& state) { run_crowd(state, {.connections = 3, .kept = std::chrono::milliseconds(4000), .idle = 64}); }
BENCHMARK(BM_PooledClients)->ArgName("clients")->Arg(200)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
