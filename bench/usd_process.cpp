// Whole processes. First, one reading and writing big.usda: `usda_probe roundtrip` started
// cold, against the warm read and export inside one process. Aim: (cold roundtrip of big.usda -
// cold roundtrip of a one-line layer) <= 1.5 x (warm read + warm export to a file), the figures
// being medians of 7 rounds taken alternately in this one run. Also reported, since they do
// not depend on the machine's load: the cold roundtrip's minor page faults (getrusage of the
// child) and the heap allocations of one read and export (counted by the operator new below).
// On a loaded machine the cold figures are mostly time spent waiting for a processor, so the
// processor time of each (the child's from getrusage, the warm ones of this process) is
// reported beside them, with the same ratio taken over it.
// Second, what the library costs a host's start: a program that links it and returns from main
// against a C++ program that links nothing else, medians of 41 starts taken alternately. Aim:
// the empty host within 2x of the plain program.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "scratch_dir.hpp"
#include "velmor/support/files.hpp"
#include "velmor/usd/layer.hpp"

extern char** environ;

namespace {

using namespace velmor;
using Clock = std::chrono::steady_clock;

const std::string kBig = std::string(VELMOR_CONFORMANCE_DIR) + "/bench/big.usda";

std::atomic<std::int64_t> g_allocations{0};

struct ChildRun {
  double ms;
  double cpu_ms;
  long minor_faults;
};

double cpu_ms_of(const timeval& user, const timeval& system) {
  return (static_cast<double>(user.tv_sec + system.tv_sec) * 1e3 +
          static_cast<double>(user.tv_usec + system.tv_usec) / 1e3);
}

// `argv` as a fresh process, which must succeed: its wall time, processor time and minor page
// faults.
ChildRun run_process(std::vector<std::string> argv) {
  std::vector<char*> pointers;
  for (std::string& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, pointers[0], nullptr, nullptr, pointers.data(), environ) != 0) {
    throw std::runtime_error("cannot start " + argv[0]);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(argv[0] + " failed");
  }
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return {ms, cpu_ms_of(usage.ru_utime, usage.ru_stime), usage.ru_minflt};
}

// `usda_probe roundtrip IN OUT` as a fresh process.
ChildRun roundtrip_process(const std::string& in, const std::string& out) {
  return run_process({VELMOR_USDA_PROBE, "roundtrip", in, out});
}

double process_cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return cpu_ms_of(usage.ru_utime, usage.ru_stime);
}

struct Timed {
  double ms, cpu_ms;
};

template <class F>
Timed time_ms(F&& f) {
  auto start = Clock::now();
  double cpu_start = process_cpu_ms();
  f();
  return {std::chrono::duration<double, std::milli>(Clock::now() - start).count(), process_cpu_ms() - cpu_start};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_ColdRoundtripAgainstWarm(benchmark::State& state) {
  bench::ScratchDir scratch;
  const auto& dir = scratch.path;
  std::string tiny = (dir / "tiny.usda").string();
  files::replace_atomically(tiny, "#usda 1.0\n");
  std::string out = (dir / "out.usda").string();

  constexpr int kRounds = 7;
  std::vector<double> cold_big, cold_tiny, warm_read, warm_export;
  std::vector<double> cold_big_cpu, cold_tiny_cpu, warm_read_cpu, warm_export_cpu;
  long faults = 0;
  std::int64_t allocations = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      ChildRun big = roundtrip_process(kBig, out);
      cold_big.push_back(big.ms);
      cold_big_cpu.push_back(big.cpu_ms);
      faults = big.minor_faults;
      ChildRun one_line = roundtrip_process(tiny, out);
      cold_tiny.push_back(one_line.ms);
      cold_tiny_cpu.push_back(one_line.cpu_ms);
      usd::LayerHandle layer;
      Timed read = time_ms([&] { layer = usd::Layer::FindOrOpen(kBig); });
      Timed exported = time_ms([&] { layer->Export(out); });
      warm_read.push_back(read.ms);
      warm_read_cpu.push_back(read.cpu_ms);
      warm_export.push_back(exported.ms);
      warm_export_cpu.push_back(exported.cpu_ms);
    }
    std::int64_t before = g_allocations.load();
    usd::Layer::FindOrOpen(kBig)->Export(out);
    allocations = g_allocations.load() - before;
  }

  double process = median(cold_big) - median(cold_tiny);
  double warm = median(warm_read) + median(warm_export);
  state.counters["cold_roundtrip_ms"] = median(cold_big);
  state.counters["one_line_roundtrip_ms"] = median(cold_tiny);
  state.counters["warm_read_ms"] = median(warm_read);
  state.counters["warm_export_ms"] = median(warm_export);
  state.counters["cold_minus_one_line_over_warm"] = process / warm;  // aim <= 1.5
  state.counters["cpu_cold_minus_one_line_over_warm"] =
      (median(cold_big_cpu) - median(cold_tiny_cpu)) / (median(warm_read_cpu) + median(warm_export_cpu));
  state.counters["cold_minor_faults"] = static_cast<double>(faults);
  state.counters["heap_allocations"] = static_cast<double>(allocations);
}
BENCHMARK(BM_ColdRoundtripAgainstWarm)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_EmptyHostAgainstPlainProgram(benchmark::State& state) {
  constexpr int kStarts = 41;
  std::vector<double> plain, host, plain_cpu, host_cpu;
  long plain_faults = 0, host_faults = 0;
  for (auto _ : state) {
    for (int start = 0; start < kStarts; ++start) {
      ChildRun p = run_process({VELMOR_PLAIN_PROGRAM});
      ChildRun h = run_process({VELMOR_EMPTY_HOST});
      plain.push_back(p.ms);
      plain_cpu.push_back(p.cpu_ms);
      host.push_back(h.ms);
      host_cpu.push_back(h.cpu_ms);
      plain_faults = p.minor_faults;
      host_faults = h.minor_faults;
    }
  }
  state.counters["plain_program_ms"] = median(plain);
  state.counters["empty_host_ms"] = median(host);
  state.counters["empty_host_over_plain"] = median(host) / median(plain);  // aim <= 2
  state.counters["cpu_empty_host_over_plain"] = median(host_cpu) / median(plain_cpu);
  state.counters["plain_minor_faults"] = static_cast<double>(plain_faults);
  state.counters["empty_host_minor_faults"] = static_cast<double>(host_faults);
}
BENCHMARK(BM_EmptyHostAgainstPlainProgram)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

// Counting every allocation of this process; the benchmark reads the count around one
// read and export.
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
