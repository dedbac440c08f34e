// load_product in a host that only reads: glibc's default tunables, and no work in the process
// but the loads. The twins (1,250 attributes, a history of 10,000, 50,000 or 100,000 lines on
// one line, as a save writes it) are written by a child process, so that no large block of
// the writing moves this process's allocator thresholds before the first load.
//
// BM_LoadProductInAServerHost: the same loads after the process has run an MCP server (started
// and stopped, no request), which leaves the allocator's settings as they were
// (support/memory_policy.hpp), registered last so that the reading host's figures come first.
//
// Per load: the time and the minor page faults (minor_faults), which count the heap that a
// load faults in again when the last one's has gone back to the system. Aim: no fault per load
// once the first load is done.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "twin_bench.hpp"
#include "velmor/core/product_twin.hpp"
#include "velmor/mcp/server.hpp"

namespace fs = std::filesystem;
using namespace velmor;

namespace {

long minor_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// The twin with a history of `lines` lines, written by a child process.
fs::path twin_written_apart(int lines) {
  const fs::path dir = twin_bench::scratch() / ("h" + std::to_string(lines));
  const pid_t child = ::fork();
  if (child == 0) {
    twin_bench::six_layer_twin(dir, {.attributes = 1250, .history_lines = lines, .one_line_history = true});
    ::_exit(0);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return dir / "car.usda";
}

void load_products(benchmark::State& state) {
  const fs::path root = twin_written_apart(static_cast<int>(state.range(0)));
  if (root.empty()) return state.SkipWithError("the twin could not be written");
  benchmark::DoNotOptimize(product_twin::load_product(root));
  const long before = minor_faults();
  for (auto _ : state) benchmark::DoNotOptimize(product_twin::load_product(root));
  state.counters["minor_faults"] =
      benchmark::Counter(static_cast<double>(minor_faults() - before), benchmark::Counter::kAvgIterations);
}

void BM_LoadProductInAReadingHost(benchmark::State& state) { load_products(state); }
BENCHMARK(BM_LoadProductInAReadingHost)->Arg(10000)->Arg(50000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_LoadProductInAServerHost(benchmark::State& state) {
  mcp::MCPServer server("host");
  std::thread serving([&] { server.run("streamable-http", "127.0.0.1", 0); });
  if (!server.wait_until_listening(std::chrono::seconds(30))) state.SkipWithError("the server did not listen");
  server.stop();
  serving.join();
  load_products(state);
}
BENCHMARK(BM_LoadProductInAServerHost)->Arg(10000)->Arg(50000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
