// load_product again and again in a host that only reads, under glibc's default tunables: each
// size in a process of its own that does nothing but the loads, so that no earlier run and no
// large block of the writing moves its allocator's thresholds. The twins (1,000 attributes, a
// history of 10,000 to 200,000 lines on one line, as a save writes it) are written by the
// benchmark in a child process of its own.
//
// BM_LoadProductInAReadingHost: the first load, then kLoadsAfter more, in a fresh process.
// BM_LoadProductOnAThreadEach: the same, each load on a thread started for it, as a host that
// answers each request on a new thread (whose heap glibc keeps in another arena).
// BM_LoadProductInAServerHost: the same after the process has run an MCP server (started and
// stopped, no request), which leaves the allocator's settings as they were
// (support/memory_policy.hpp).
//
// Counters: first_load_faults and first_load_cpu (the minor page faults and CPU seconds of the
// first load); faults_per_load and cpu_per_load (the loads after it: the mean faults and the
// median CPU seconds, which the time columns show too). A minor fault after the first load is
// heap that the last load gave back to the system and this one faults in again. Aim: the loads
// after the first within 1.3x of the CPU they take when the heap is kept, seen by running this
// program with GLIBC_TUNABLES=glibc.malloc.trim_threshold=268435456 (which also fixes the mmap
// threshold, so a load's large blocks fault in each time there).
//
// Whether glibc gives a load's heap back depends on where its last blocks lie, not only on how
// much it takes: a load that built the record from the values it read and moved them in, one
// copy fewer than it makes now, gave back and faulted in its whole heap at every load here
// (12,200 faults, 4x the CPU at 100,000 lines). A change to what a load allocates is checked
// here.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "twin_bench.hpp"
#include "velmor/core/product_twin.hpp"
#include "velmor/mcp/server.hpp"

namespace fs = std::filesystem;
using namespace velmor;

namespace {

constexpr int kLoadsAfter = 20;

struct Usage {
  long faults;
  double cpu;  // user and system seconds
};

Usage usage_now() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return {u.ru_minflt, static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6};
}

// What loads cost: {first load's faults, its CPU, mean faults after it, median CPU after it}.
using Costs = std::array<double, 4>;

// Whether the child ran `work` and exited with 0.
template <class Work>
bool in_a_child(Work work) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(work() ? 0 : 1);
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The twin with a history of `lines` lines, written once by a child process, so that no large
// block of the writing moves this process's allocator thresholds, which the readers inherit.
fs::path twin_written_apart(int lines) {
  const fs::path dir = twin_bench::scratch() / std::to_string(lines);
  if (fs::exists(dir / "car.usda")) return dir;
  const bool written = in_a_child([&] {
    twin_bench::six_layer_twin(dir, {.attributes = 1000, .history_lines = lines, .one_line_history = true});
    return true;
  });
  return written ? dir : fs::path();
}

// Loads the twin in a child process that first runs `prepare`, on a thread of its own for each
// load when `thread_each`.
template <class Prepare>
bool costs_in_a_fresh_process(int lines, Prepare prepare, bool thread_each, Costs& costs) {
  const fs::path dir = twin_written_apart(lines);
  if (dir.empty()) return false;
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return false;
  const bool ran = in_a_child([&] {
    ::close(pipe_fds[0]);
    prepare();
    Costs out{};
    std::vector<double> cpu;
    for (int i = 0; i <= kLoadsAfter; ++i) {
      const Usage before = usage_now();
      const auto load = [&] { benchmark::DoNotOptimize(product_twin::load_product(dir / "car.usda")); };
      thread_each ? std::thread(load).join() : load();
      const Usage after = usage_now();
      if (i == 0) {
        out[0] = static_cast<double>(after.faults - before.faults);
        out[1] = after.cpu - before.cpu;
      } else {
        out[2] += static_cast<double>(after.faults - before.faults) / kLoadsAfter;
        cpu.push_back(after.cpu - before.cpu);
      }
    }
    std::nth_element(cpu.begin(), cpu.begin() + kLoadsAfter / 2, cpu.end());
    out[3] = cpu[kLoadsAfter / 2];
    return ::write(pipe_fds[1], out.data(), sizeof out) == static_cast<ssize_t>(sizeof out);
  });
  ::close(pipe_fds[1]);
  const bool read = ran && ::read(pipe_fds[0], costs.data(), sizeof costs) == static_cast<ssize_t>(sizeof costs);
  ::close(pipe_fds[0]);
  return read;
}

template <class Prepare>
void load_products(benchmark::State& state, Prepare prepare, bool thread_each = false) {
  Costs costs{};
  for (auto _ : state) {
    if (!costs_in_a_fresh_process(static_cast<int>(state.range(0)), prepare, thread_each, costs))
      return state.SkipWithError("the loading process failed");
    state.SetIterationTime(costs[3]);
  }
  state.counters["first_load_faults"] = costs[0];
  state.counters["first_load_cpu"] = costs[1];
  state.counters["faults_per_load"] = costs[2];
  state.counters["cpu_per_load"] = costs[3];
}

void BM_LoadProductInAReadingHost(benchmark::State& state) {
  load_products(state, [] {});
}
BENCHMARK(BM_LoadProductInAReadingHost)
    ->Arg(10000)->Arg(50000)->Arg(100000)->Arg(200000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_LoadProductOnAThreadEach(benchmark::State& state) {
  load_products(state, [] {}, true);
}
BENCHMARK(BM_LoadProductOnAThreadEach)
    ->Arg(10000)->Arg(100000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_LoadProductInAServerHost(benchmark::State& state) {
  load_products(state, [] {
    mcp::MCPServer server("host");
    std::thread serving([&] { server.run("streamable-http", "127.0.0.1", 0); });
    if (!server.wait_until_listening(std::chrono::seconds(30))) ::_exit(1);  // the run then fails
    server.stop();
    serving.join();
  });
}
BENCHMARK(BM_LoadProductInAServerHost)
    ->Arg(10000)->Arg(100000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
