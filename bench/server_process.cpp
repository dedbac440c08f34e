// What ensure_server() costs when the server already runs (the check before every solver
// dispatch), on 127.0.0.1 and on ::1, next to the one `lsof` run inside it. The server is the tests' fake MCP server on
// a free loopback port under a private home; it is stopped when the program ends.
//
// And what the tail of a failed start's log costs when the log ends in one long line (the
// worst case: every byte is part of the last lines), next to a plain read of the same file.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "scratch_dir.hpp"
#include "velmor/core/server_config.hpp"
#include "velmor/core/server_process.hpp"
#include "velmor/platform/services.hpp"
#include "velmor/support/files.hpp"
#include "velmor/support/process.hpp"

namespace fs = std::filesystem;
using namespace velmor;
namespace sp = velmor::server_process;

namespace {

int free_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// The fake server listening on `host`, each under its own home and port; the settings are
// pointed at it by use().
struct Server {
  bench::ScratchDir scratch;
  const std::string host;
  const int port = free_port();
  explicit Server(std::string on) : host(std::move(on)) {
    use();
    ::unsetenv("VELMOR_FAKE_MCP");
    platform::Services s;
    s.mcp_server_program = [] { return std::string(VELMOR_FAKE_MCP_SERVER); };
    platform::install(std::move(s));
    sp::start_server();
  }
  ~Server() {
    use();
    sp::stop_server();
  }
  void use() const {
    ::setenv("VELMOR_HOME", scratch.path.c_str(), 1);
    ::setenv("VELMOR_MCP_PORT", std::to_string(port).c_str(), 1);
    ::setenv("VELMOR_MCP_HOST", host.c_str(), 1);
    server_config::server_config.cache_clear();
  }
};

Server& server(const std::string& host = "127.0.0.1") {
  static std::map<std::string, std::unique_ptr<Server>> servers;
  std::unique_ptr<Server>& s = servers[host];
  if (!s) s = std::make_unique<Server>(host);
  s->use();
  return *s;
}

void BM_EnsureServerReusesARunningServer(benchmark::State& state) {
  server();
  std::ostringstream console;
  for (auto _ : state) benchmark::DoNotOptimize(sp::ensure_server(console));
  if (!console.str().empty()) state.SkipWithError("the server was not reused");
}
BENCHMARK(BM_EnsureServerReusesARunningServer)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same for a server bound to ::1, which the checks reach after 127.0.0.1 refuses them.
void BM_EnsureServerReusesAServerOnTheIpv6Loopback(benchmark::State& state) {
  server("::1");
  std::ostringstream console;
  for (auto _ : state) benchmark::DoNotOptimize(sp::ensure_server(console));
  if (!console.str().empty()) state.SkipWithError("the server was not reused");
}
BENCHMARK(BM_EnsureServerReusesAServerOnTheIpv6Loopback)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LsofForThePort(benchmark::State& state) {
  const std::string port = std::to_string(server().port);
  for (auto _ : state)
    benchmark::DoNotOptimize(process::run({"lsof", "-nP", "-iTCP:" + port, "-sTCP:LISTEN", "-Fptn"}));
}
BENCHMARK(BM_LsofForThePort)->Unit(benchmark::kMillisecond)->UseRealTime();

// A log of `mib` MiB without a line break, written once per size.
const fs::path& unbroken_log(int64_t mib) {
  static bench::ScratchDir scratch;
  static std::map<int64_t, fs::path> logs;
  fs::path& log = logs[mib];
  if (log.empty()) {
    log = scratch.path / ("unbroken-" + std::to_string(mib) + ".log");
    files::replace_atomically(log, std::string(static_cast<size_t>(mib) << 20, 'x'));
  }
  return log;
}

void BM_LogTailOfOneLongLine(benchmark::State& state) {
  const fs::path& log = unbroken_log(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(sp::log_tail(log, 15));
  state.SetBytesProcessed(state.iterations() * (state.range(0) << 20));
}
BENCHMARK(BM_LogTailOfOneLongLine)->Arg(1)->Arg(8)->Arg(30)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainReadOfTheLog(benchmark::State& state) {
  const fs::path& log = unbroken_log(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(files::read(log));
  state.SetBytesProcessed(state.iterations() * (state.range(0) << 20));
}
BENCHMARK(BM_PlainReadOfTheLog)->Arg(1)->Arg(8)->Arg(30)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
