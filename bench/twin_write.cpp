// Writing results into a product twin whose "prototype" layer already holds 10,000 history
// lines: one domain's results save, set beside one plain read and one write of that layer, and
// runs of 25, 50 and 100 saves in a row, which should take time in proportion to their count.
// Also what the twin's lock adds to each save: the writer's lock (in-process lock and flock on
// the lock file) and the reader's, each taken and released; and how long a save waits while
// threads of the same process read the twin without pause (the aim: the p99 save latency with
// readers within twice the latency without). Last, a burst of saves from threads of one process
// or of four, each process also reading and freezing releases meanwhile: the aims are a read p99
// within twice the save p99 and freezes that keep finishing while the saves run. And a line of
// four processes saving into one twin: each save waits for the others, none gives up.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "twin_bench.hpp"
#include "velmor/core/product_twin.hpp"
#include "velmor/core/releases/freeze.hpp"

namespace fs = std::filesystem;
using namespace velmor;

namespace {

// The q-quantile of `v` (sorted here), 0 when empty.
double at(std::vector<double>& v, double q) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

using twin_bench::history_line;
using twin_bench::scratch;
using twin_bench::write;

// car/car.usda over layers/prototype.usda (the history and the usual attributes of a save) and
// layers/design_intent.usda. Returns the root; the prototype layer's text is kept for restoring.
struct Twin {
  fs::path root, prototype;
  std::string prototype_text;
};

Twin twin_with_history(int lines) {
  twin_bench::install_registry();
  Twin t;
  t.root = scratch() / "car" / "car.usda";
  t.prototype = t.root.parent_path() / "layers" / "prototype.usda";
  std::string history;
  for (int i = 0; i < lines; ++i) history += std::string(i ? ", " : "") + "\"" + history_line(i) + "\"";
  t.prototype_text = "#usda 1.0\n\nover \"car\"\n{\n    string lastModifiedBy = \"Velmor\"\n"
                     "    string[] resultsHistory = [" + history + "]\n"
                     "    double velmor:current:cd = 0.29\n    string velmor:provenance:cd = \"simulated:cfd\"\n}\n\n";
  write(t.prototype, t.prototype_text);
  write(t.root.parent_path() / "layers" / "design_intent.usda",
        "#usda 1.0\n\nover \"car\"\n{\n    double velmor:target:cd = 0.3\n}\n\n");
  write(t.root, "#usda 1.0\n(\n    defaultPrim = \"car\"\n    subLayers = [\n"
                "        @layers/prototype.usda@,\n        @layers/design_intent.usda@\n    ]\n)\n\n"
                "def Xform \"car\"\n{\n}\n\n");
  return t;
}

void save(const Twin& t) {
  product_twin::write_domain_results(t.root, "aero", twin_bench::kKpis, {.solver = "cfd", .provenance = twin_bench::kProvenance});
}

// One save onto the same 10,000 lines each time (the layer is put back between iterations).
void BM_ResultsSave(benchmark::State& state) {
  const Twin t = twin_with_history(10000);
  for (auto _ : state) {
    save(t);
    state.PauseTiming();
    files::replace_atomically(t.prototype, t.prototype_text);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ResultsSave)->Unit(benchmark::kMillisecond);

// The yardstick: the prototype layer read from its file and written back, nothing else.
void BM_ReadAndWriteLayer(benchmark::State& state) {
  const Twin t = twin_with_history(10000);
  for (auto _ : state) usd::Layer::FindOrOpen(t.prototype.string())->Save(true);
}
BENCHMARK(BM_ReadAndWriteLayer)->Unit(benchmark::kMillisecond);

// n saves in a row, each appending to the history the one before left.
void BM_SavesInARow(benchmark::State& state) {
  const Twin t = twin_with_history(10000);
  for (auto _ : state) {
    state.PauseTiming();
    files::replace_atomically(t.prototype, t.prototype_text);
    state.ResumeTiming();
    for (int i = 0; i < state.range(0); ++i) save(t);
  }
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));  // saves per second
}
BENCHMARK(BM_SavesInARow)->Arg(25)->Arg(50)->Arg(100)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

void BM_TwinLockExclusive(benchmark::State& state) {
  const Twin t = twin_with_history(0);
  for (auto _ : state) benchmark::DoNotOptimize(product_twin::lock_twin_exclusive(t.root));
}
BENCHMARK(BM_TwinLockExclusive)->Unit(benchmark::kMicrosecond);

void BM_TwinLockShared(benchmark::State& state) {
  const Twin t = twin_with_history(0);
  for (auto _ : state) benchmark::DoNotOptimize(product_twin::lock_twin_shared(t.root));
}
BENCHMARK(BM_TwinLockShared)->Unit(benchmark::kMicrosecond);

// `savers` threads saving into the 10,000-line twin (40 saves in all) while `readers` threads
// load its record and history in a loop: the latency of every save, lock wait included. With
// one saver the wait is for readers alone; with four, also for the other savers. A save waits
// at most for the reads already inside, so the p99 of one read is shown beside it.
void BM_SaveLatencyWhileReading(benchmark::State& state) {
  const int savers = static_cast<int>(state.range(0)), readers = static_cast<int>(state.range(1));
  const int saves = 40 / savers;
  std::vector<double> ms, read_ms;
  for (auto _ : state) {
    const Twin t = twin_with_history(10000);
    std::atomic<int> saving{savers};
    std::vector<std::vector<double>> per_saver(static_cast<std::size_t>(savers)),
        per_reader(static_cast<std::size_t>(readers));
    std::vector<std::thread> threads;
    for (int w = 0; w < savers; ++w)
      threads.emplace_back([&, w] {
        for (int i = 0; i < saves; ++i) {
          const auto start = std::chrono::steady_clock::now();
          save(t);
          per_saver[static_cast<std::size_t>(w)].push_back(ms_since(start));
        }
        --saving;
      });
    for (int r = 0; r < readers; ++r)
      threads.emplace_back([&, r] {
        const auto timed = [&](const auto& read) {
          const auto start = std::chrono::steady_clock::now();
          benchmark::DoNotOptimize(read(t.root));
          per_reader[static_cast<std::size_t>(r)].push_back(ms_since(start));
        };
        while (saving > 0) {
          timed(product_twin::load_product);
          timed(product_twin::load_product_history);
        }
      });
    for (std::thread& th : threads) th.join();
    for (const auto& v : per_saver) ms.insert(ms.end(), v.begin(), v.end());
    for (const auto& v : per_reader) read_ms.insert(read_ms.end(), v.begin(), v.end());
  }
  state.counters["save_p50_ms"] = at(ms, 0.50);
  state.counters["save_p99_ms"] = at(ms, 0.99);
  state.counters["save_max_ms"] = ms.empty() ? 0.0 : ms.back();
  state.counters["reads"] = static_cast<double>(read_ms.size());
  state.counters["read_p99_ms"] = at(read_ms, 0.99);
}
BENCHMARK(BM_SaveLatencyWhileReading)
    ->ArgNames({"savers", "readers"})
    ->ArgsProduct({{1, 4}, {0, 2, 4}})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// What one process saw during a burst: the latency of each save, read and freeze, and how many
// freezes finished while its saves still ran.
struct Burst {
  std::vector<double> save_ms, read_ms, freeze_ms;
  double freezes_during_saves = 0;

  void add(const Burst& other) {
    save_ms.insert(save_ms.end(), other.save_ms.begin(), other.save_ms.end());
    read_ms.insert(read_ms.end(), other.read_ms.begin(), other.read_ms.end());
    freeze_ms.insert(freeze_ms.end(), other.freeze_ms.begin(), other.freeze_ms.end());
    freezes_during_saves += other.freezes_during_saves;
  }
};

// Four threads saving 10 times each into `t`, two reading its record and history and one
// freezing releases "<tag>.<n>" for as long as the saves run.
Burst burst_of_saves(const Twin& t, int tag) {
  constexpr int kSavers = 4, kSaves = 10, kReaders = 2;
  Burst b;
  std::mutex mutex;
  std::atomic<int> saving{kSavers};
  const auto timed = [&](std::vector<double>& into, const auto& op) {
    const auto start = std::chrono::steady_clock::now();
    op();
    const double ms = ms_since(start);
    const std::lock_guard<std::mutex> guard(mutex);
    into.push_back(ms);
  };
  std::vector<std::thread> threads;
  for (int w = 0; w < kSavers; ++w)
    threads.emplace_back([&] {
      for (int i = 0; i < kSaves; ++i) timed(b.save_ms, [&] { save(t); });
      --saving;
    });
  for (int r = 0; r < kReaders; ++r)
    threads.emplace_back([&] {
      while (saving > 0) {
        timed(b.read_ms, [&] { benchmark::DoNotOptimize(product_twin::load_product(t.root)); });
        timed(b.read_ms, [&] { benchmark::DoNotOptimize(product_twin::load_product_history(t.root)); });
      }
    });
  threads.emplace_back([&] {
    for (int n = 0; saving > 0; ++n) {
      timed(b.freeze_ms, [&] {
        if (!releases::freeze_release(t.root, std::to_string(tag) + "." + std::to_string(n), "").ok()) std::abort();
      });
      if (saving > 0) b.freezes_during_saves += 1;
    }
  });
  for (std::thread& th : threads) th.join();
  return b;
}

// Writes `v`'s size and values to `fd`, or reads them back.
void send(int fd, const std::vector<double>& v) {
  const std::size_t n = v.size();
  if (::write(fd, &n, sizeof n) != sizeof n ||
      ::write(fd, v.data(), n * sizeof(double)) != static_cast<ssize_t>(n * sizeof(double)))
    std::abort();
}

std::vector<double> receive(std::FILE* in) {
  std::size_t n = 0;
  if (std::fread(&n, sizeof n, 1, in) != 1) std::abort();
  std::vector<double> v(n);
  if (std::fread(v.data(), sizeof(double), n, in) != n) std::abort();
  return v;
}

// `processes` forked processes started at once, process p running `work(p)`: the series each
// sent back, by process.
using Series = std::vector<std::vector<double>>;
std::vector<Series> from_processes(int processes, const std::function<Series(int)>& work) {
  int go[2];
  if (::pipe(go) != 0) std::abort();
  std::vector<std::pair<pid_t, std::FILE*>> children;
  for (int p = 0; p < processes; ++p) {
    int out[2];
    if (::pipe(out) != 0) std::abort();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      char c;
      if (::read(go[0], &c, 1) != 0) _exit(1);  // every process starts when the pipe closes
      const Series series = work(p);
      const std::size_t n = series.size();
      if (::write(out[1], &n, sizeof n) != sizeof n) _exit(1);
      for (const std::vector<double>& v : series) send(out[1], v);
      _exit(0);
    }
    ::close(out[1]);
    children.emplace_back(pid, ::fdopen(out[0], "r"));
  }
  ::close(go[0]);
  ::close(go[1]);
  std::vector<Series> all;
  for (auto& [pid, in] : children) {
    std::size_t n = 0;
    if (std::fread(&n, sizeof n, 1, in) != 1) std::abort();
    Series& series = all.emplace_back();
    for (std::size_t i = 0; i < n; ++i) series.push_back(receive(in));
    std::fclose(in);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  }
  return all;
}

// `processes` forked processes (this one alone when 1) each running burst_of_saves on one twin
// at once; what they saw, together.
Burst bursts_in(const Twin& t, int processes) {
  if (processes == 1) return burst_of_saves(t, 0);
  Burst all;
  for (const Series& s : from_processes(processes, [&](int p) {
         Burst b = burst_of_saves(t, p);
         return Series{b.save_ms, b.read_ms, b.freeze_ms, {b.freezes_during_saves}};
       }))
    all.add({.save_ms = s.at(0), .read_ms = s.at(1), .freeze_ms = s.at(2), .freezes_during_saves = s.at(3).at(0)});
  return all;
}

// A burst of saves from 1 or 4 processes into the 10,000-line twin, each process reading and
// freezing meanwhile. read_p99_over_save_p99 should stay within 2 and freezes_during_saves
// above 0: neither side of the twin's lock is shut out by the other.
void BM_ReadsAndFreezesDuringSaves(benchmark::State& state) {
  const int processes = static_cast<int>(state.range(0));
  Burst all;
  for (auto _ : state) {
    state.PauseTiming();
    const Twin t = twin_with_history(10000);
    fs::remove_all(t.root.parent_path() / "releases");
    state.ResumeTiming();
    all.add(bursts_in(t, processes));
  }
  const double save_p99 = at(all.save_ms, 0.99), read_p99 = at(all.read_ms, 0.99);
  state.counters["save_p99_ms"] = save_p99;
  state.counters["read_p99_ms"] = read_p99;
  state.counters["read_max_ms"] = all.read_ms.empty() ? 0.0 : all.read_ms.back();
  state.counters["read_p99_over_save_p99"] = save_p99 > 0 ? read_p99 / save_p99 : 0.0;
  state.counters["reads"] = static_cast<double>(all.read_ms.size());
  state.counters["freeze_p99_ms"] = at(all.freeze_ms, 0.99);
  state.counters["freezes_during_saves"] = all.freezes_during_saves;
}
BENCHMARK(BM_ReadsAndFreezesDuringSaves)
    ->ArgName("processes")
    ->Arg(1)
    ->Arg(4)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Four processes saving into the 10,000-line twin at once, 25 saves each and nothing else: the
// latency of each save, its wait behind the other processes' saves included. Every save waits
// its turn however long the line before it; gave_up counts the saves that failed instead (0).
void BM_SavesQueuedFromFourProcesses(benchmark::State& state) {
  constexpr int kProcesses = 4, kSaves = 25;
  std::vector<double> ms;
  double gave_up = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const Twin t = twin_with_history(10000);
    state.ResumeTiming();
    for (const Series& s : from_processes(kProcesses, [&](int) {
           Series out{{}, {0}};
           for (int i = 0; i < kSaves; ++i) {
             const auto start = std::chrono::steady_clock::now();
             try {
               save(t);
               out[0].push_back(ms_since(start));
             } catch (const std::exception&) {
               out[1][0] += 1;
             }
           }
           return out;
         })) {
      ms.insert(ms.end(), s.at(0).begin(), s.at(0).end());
      gave_up += s.at(1).at(0);
    }
  }
  state.counters["save_p50_ms"] = at(ms, 0.50);
  state.counters["save_p99_ms"] = at(ms, 0.99);
  state.counters["save_max_ms"] = ms.empty() ? 0.0 : ms.back();
  state.counters["saves"] = static_cast<double>(ms.size());
  state.counters["gave_up"] = gave_up;
}
BENCHMARK(BM_SavesQueuedFromFourProcesses)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
