// load_product again and again in a host that only reads, under glibc's default tunables: each
// size in a process of its own that does nothing but the loads, so that no earlier run and no
// large block of the writing moves its allocator's thresholds. The twins (1,000 attributes, a
// history of 10,000 to 200,000 lines on one line, as a save writes it) are written by the
// benchmark in a child process of its own.
//
// BM_LoadProductInAReadingHost: the first load, then kLoadsAfter more, in a fresh process.
// BM_LoadProductOnOneThread: the same, every load on one thread other than the first, which
// lives on between them (a thread of a pool), so in an arena other than the main one.
// BM_LoadProductOnAThreadEach: the same, each load on a thread started for it, as a host that
// answers each request on a new thread. glibc hands the new thread the arena of the thread that
// ended last, the last load's, but the heap is not kept: a thread that ends frees the small
// blocks glibc cached for it, and the heap's top, which those held in place, is given back. So
// each load faults about half its heap in again, as every load does with that cache off
// (GLIBC_TUNABLES=glibc.malloc.tcache_count=0) on any layout.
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
// BM_LoadProductInAnExecedHost/<shape>/<lines>: the same in a program started by exec
// (hosts/twin_reader.cpp), whose heap owes nothing to this one's; shape 0 is three_layer_twin
// (1,000 attributes and the history in the prototype layer, as a reading host met it), shape 1
// the six-layer twin above. Each round runs the reader under the default tunables and then with
// the heap kept, so that the machine's load falls on both alike; kept_faults_per_load,
// kept_cpu_per_load and cpu_over_kept are the kept runs' figures and the ratio of the medians;
// heap_mb and top_kb (kept_heap_mb, kept_top_kb) the reader's main heap and its releasable top
// after its last load.
//
// Whether glibc gives a load's heap back depends on the order and lifetime of what the load
// allocates, not only on how much it takes. At a free of 64 KiB or more glibc trims the heap's top
// down to 128 KiB once the top exceeds its trim threshold (twice the largest mmapped block freed
// so far: a history's list, 5.6 MB at 100,000 lines), and the small blocks it keeps cached after
// their free never join the top. A load that allocates the history's texts once for the layers and
// once for the record, and frees neither before it ends, leaves its last small blocks above both,
// and the next load lays out in the same space: the second load grows the heap once (the first
// one's large blocks were mmapped), the loads after it fault in a few pages at most (in shape 0 at
// 10,000 to 200,000 lines; faults_per_load, a mean, carries the second load's growth, about 1 per
// 1,000 lines). A load that made a copy more and freed it halfway put its later blocks into that
// copy's place, and what lay above them went back at each load: 8,300 faults at 100,000 lines with
// the record's values moved in, 3,700 to 4,500 with them copied once more. A change to what a load
// allocates is checked here.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "process_usage.hpp"
#include "twin_bench.hpp"
#include "velmor/core/product_twin.hpp"
#include "velmor/mcp/server.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace velmor;

namespace {

constexpr int kLoadsAfter = 20;

// What loads cost: {first load's faults, its CPU, mean faults after it, median CPU after it}.
using Costs = std::array<double, 4>;
// The reading host's line: its Costs, then its main heap and that heap's releasable top after
// the last load (bytes, mallinfo2's arena and keepcost).
using HostLine = std::array<double, 6>;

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

// Which threads of the host load.
enum class Layout {
  caller,       // every load on the thread that asks: the process's first thread here
  one_thread,   // every load on one other thread, which lives on between loads
  thread_each,  // each load on a thread started for it, which ends after it
};

// Loads the twin in a child process that first runs `prepare`, on threads laid out as `layout`.
template <class Prepare>
bool costs_in_a_fresh_process(int lines, Prepare prepare, Layout layout, Costs& costs) {
  const fs::path dir = twin_written_apart(lines);
  if (dir.empty()) return false;
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return false;
  const auto loads = [&] {
    Costs out{};
    std::vector<double> cpu;
    for (int i = 0; i <= kLoadsAfter; ++i) {
      const bench::Usage before = bench::usage_now();
      const auto load = [&] { benchmark::DoNotOptimize(product_twin::load_product(dir / "car.usda")); };
      layout == Layout::thread_each ? std::thread(load).join() : load();
      const bench::Usage after = bench::usage_now();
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
    return out;
  };
  const bool ran = in_a_child([&] {
    ::close(pipe_fds[0]);
    prepare();
    Costs out{};
    if (layout == Layout::one_thread)
      std::thread([&] { out = loads(); }).join();
    else
      out = loads();
    return ::write(pipe_fds[1], out.data(), sizeof out) == static_cast<ssize_t>(sizeof out);
  });
  ::close(pipe_fds[1]);
  const bool read = ran && ::read(pipe_fds[0], costs.data(), sizeof costs) == static_cast<ssize_t>(sizeof costs);
  ::close(pipe_fds[0]);
  return read;
}

template <class Prepare>
void load_products(benchmark::State& state, Prepare prepare, Layout layout = Layout::caller) {
  Costs costs{};
  for (auto _ : state) {
    if (!costs_in_a_fresh_process(static_cast<int>(state.range(0)), prepare, layout, costs))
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

void BM_LoadProductOnOneThread(benchmark::State& state) {
  load_products(state, [] {}, Layout::one_thread);
}
BENCHMARK(BM_LoadProductOnOneThread)
    ->Arg(10000)->Arg(100000)->Arg(200000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_LoadProductOnAThreadEach(benchmark::State& state) {
  load_products(state, [] {}, Layout::thread_each);
}
BENCHMARK(BM_LoadProductOnAThreadEach)
    ->Arg(10000)->Arg(100000)->Arg(200000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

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

// The reader's line for `root` after `loads` loads, the heap kept when `kept`; empty on failure.
std::optional<HostLine> costs_in_an_execed_host(const fs::path& root, int loads, bool kept) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  const std::string loads_text = std::to_string(loads), root_text = root.string();
  char* argv[] = {const_cast<char*>(VELMOR_TWIN_READER), const_cast<char*>(root_text.c_str()),
                  const_cast<char*>(loads_text.c_str()), nullptr};
  std::vector<char*> env;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("GLIBC_TUNABLES=")) env.push_back(*e);
  std::string tunable = "GLIBC_TUNABLES=glibc.malloc.trim_threshold=268435456";
  if (kept) env.push_back(tunable.data());
  env.push_back(nullptr);
  pid_t pid = 0;
  const bool spawned = ::posix_spawn(&pid, VELMOR_TWIN_READER, &actions, nullptr, argv, env.data()) == 0;
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  std::string line;
  char buf[256];
  for (ssize_t n; spawned && (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) line.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  if (!spawned || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  HostLine c{};
  if (std::sscanf(line.c_str(), "%lf %lf %lf %lf %lf %lf", &c[0], &c[1], &c[2], &c[3], &c[4], &c[5]) != 6)
    return std::nullopt;
  return c;
}

double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

void BM_LoadProductInAnExecedHost(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(1));
  const fs::path dir = twin_bench::scratch() / ("execed-" + std::to_string(state.range(0)) + "-" + std::to_string(lines));
  const fs::path root = dir / "car.usda";
  if (!fs::exists(root)) {
    if (state.range(0) == 0)
      twin_bench::three_layer_twin(dir, lines);
    else
      twin_bench::six_layer_twin(dir, {.attributes = 1000, .history_lines = lines, .one_line_history = true});
  }
  constexpr int kRounds = 5;
  std::array<std::vector<double>, 6> freed, kept;  // by HostLine index
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const std::optional<HostLine> f = costs_in_an_execed_host(root, kLoadsAfter + 1, false);
      const std::optional<HostLine> k = costs_in_an_execed_host(root, kLoadsAfter + 1, true);
      if (!f || !k) return state.SkipWithError("the reading host failed");
      for (std::size_t i = 0; i < f->size(); ++i) {
        freed[i].push_back((*f)[i]);
        kept[i].push_back((*k)[i]);
      }
    }
    state.SetIterationTime(median(freed[3]));
  }
  state.counters["first_load_faults"] = median(freed[0]);
  state.counters["faults_per_load"] = median(freed[2]);
  state.counters["cpu_per_load"] = median(freed[3]);
  state.counters["kept_faults_per_load"] = median(kept[2]);
  state.counters["kept_cpu_per_load"] = median(kept[3]);
  state.counters["cpu_over_kept"] = median(freed[3]) / median(kept[3]);
  state.counters["heap_mb"] = median(freed[4]) / 1e6;
  state.counters["top_kb"] = median(freed[5]) / 1e3;
  state.counters["kept_heap_mb"] = median(kept[4]) / 1e6;
  state.counters["kept_top_kb"] = median(kept[5]) / 1e3;
}
BENCHMARK(BM_LoadProductInAnExecedHost)
    ->Args({0, 10000})->Args({0, 50000})->Args({0, 100000})->Args({0, 200000})->Args({1, 10000})->Args({1, 100000})
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
