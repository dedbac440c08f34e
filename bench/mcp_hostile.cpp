// The hostile-peers matrix (tests/mcp/hostile_peers_rows.hpp) measured: under each row, while its
// peers hold what they took, a legitimate client's session on a fresh connection (initialize,
// ping, tools/call, DELETE), ten times over.
// - BM_Hostile/<row>: the time is one session's, until served (with the tries again on 503 the
//   row allows) or 5 s. `unserved` counts the sessions not served by then, `attempts` the
//   sessions tried for each. `rss_rise_mib` is the server's resident memory once the ten
//   sessions are done, the peers still holding, less what it held before they came (after one
//   session of its own); `peak_rise_mib` its peak over the row less the same.
// The server runs in a child process of its own, so that its memory is its alone, not its peers'.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <string_view>

#include "tests/mcp/hostile_peers_rows.hpp"

namespace {

using namespace velmor::mcp;
using namespace velmor::mcp::hostile;

constexpr std::chrono::milliseconds kBenchBound = 5s;

// A MatrixServer in a child process, serving until this is destroyed.
class ServerProcess {
 public:
  explicit ServerProcess(const ServerLimits& limits) {
    int port_pipe[2], hold_pipe[2];
    if (::pipe2(port_pipe, O_CLOEXEC) != 0 || ::pipe2(hold_pipe, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(port_pipe[0]);
      ::close(hold_pipe[1]);
      {
        const MatrixServer server(limits);
        const int port = server.port();
        char byte;
        if (::write(port_pipe[1], &port, sizeof port) == sizeof port)
          while (::read(hold_pipe[0], &byte, 1) > 0) {
          }  // until the parent lets go: end of file
      }
      ::_exit(0);
    }
    ::close(port_pipe[1]);
    ::close(hold_pipe[0]);
    if (pid_ < 0 || ::read(port_pipe[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    ::close(port_pipe[0]);
    hold_ = hold_pipe[1];
  }
  ~ServerProcess() {
    ::close(hold_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  int port() const { return port_; }

  // The server's resident memory now ("VmRSS:"), or its peak ("VmHWM:").
  double mib(std::string_view field) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with(field)) return std::stod(line.substr(field.size())) / 1024.0;
    return 0;
  }
  // The peak starts again from what is resident now.
  void reset_peak() const { std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5"; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  int hold_ = -1;
};

void BM_Hostile(benchmark::State& state, const Row& row) {
  const ServerProcess server(row.limits);
  if (server.port() == 0) return state.SkipWithError("the server did not start");
  serve_legitimate(server.port(), Patience::at_once, kBenchBound);
  server.reset_peak();
  const double before = server.mib("VmRSS:");
  int unserved = 0, attempts = 0;
  double held = 0, peak = 0;
  {
    Peers peers(server.port());
    row.start(peers, row.limits);
    for (auto _ : state) {
      const auto start = Clock::now();
      const Outcome outcome = serve_legitimate(server.port(), row.patience, kBenchBound);
      state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
      unserved += outcome.fault.empty() ? 0 : 1;
      attempts += outcome.attempts;
    }
    held = server.mib("VmRSS:") - before;
    peak = server.mib("VmHWM:") - before;
  }
  state.counters["unserved"] = unserved;
  state.counters["attempts"] = benchmark::Counter(attempts, benchmark::Counter::kAvgIterations);
  state.counters["rss_rise_mib"] = held;
  state.counters["peak_rise_mib"] = peak;
}

const bool kRegistered = [] {
  for (const Row& row : rows())
    benchmark::RegisterBenchmark(("BM_Hostile/" + std::string(row.name)).c_str(), BM_Hostile, row)
        ->Iterations(10)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
