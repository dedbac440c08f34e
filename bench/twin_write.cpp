// Writing results into a product twin whose "prototype" layer already holds 10,000 history
// lines: one domain's results save, set beside one plain read and one write of that layer, and
// runs of 25, 50 and 100 saves in a row, which should take time in proportion to their count.
// Also what the twin's lock adds to each save: the writer's lock (in-process lock and flock on
// the lock file) and the reader's, each taken and released; and how long a save waits while
// threads of the same process read the twin without pause (the aim: the p99 save latency with
// readers within twice the latency without).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "twin_bench.hpp"
#include "velmor/core/product_twin.hpp"

namespace fs = std::filesystem;
using namespace velmor;

namespace {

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
          per_saver[static_cast<std::size_t>(w)].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
        --saving;
      });
    for (int r = 0; r < readers; ++r)
      threads.emplace_back([&, r] {
        const auto timed = [&](const auto& read) {
          const auto start = std::chrono::steady_clock::now();
          benchmark::DoNotOptimize(read(t.root));
          per_reader[static_cast<std::size_t>(r)].push_back(
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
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
  const auto at = [](std::vector<double>& v, double q) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
  };
  state.counters["save_p50_ms"] = at(ms, 0.50);
  state.counters["save_p99_ms"] = at(ms, 0.99);
  state.counters["save_max_ms"] = ms.back();
  state.counters["reads"] = static_cast<double>(read_ms.size());
  state.counters["read_p99_ms"] = at(read_ms, 0.99);
}
BENCHMARK(BM_SaveLatencyWhileReading)
    ->ArgNames({"savers", "readers"})
    ->ArgsProduct({{1, 4}, {0, 2, 4}})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
