// Reading a product twin: the attribute record of a twin with six sublayers and 200
// attributes, and the results history read back, from 1,250 to 10,000 lines; and the heap that
// reading 100,000 history lines takes, at its peak and held by the records it returns (aim: at
// most 1 KB per line, whether the lines stand one a line or all on one), counted by the
// operator new below.
//
// A save writes the whole history on one line of the layer (23 MB at 200,000 lines). Opening
// the twin's stage and loading its history from such a file at 50,000 to 200,000 lines
// (BM_OpenStageOneLineHistory, BM_LoadOneLineHistory): aim, the cost per line (time_per_line)
// within 1.3x across the sizes. The history's records are freed in large amounts, so read the
// load's figures with the tunables below.
//
// One history line of 10,000 or 50,000 fields (BM_ParseOneLineOfManyFields): aim, the time per
// field the same whether the keys are all distinct or a few named again and again.
//
// The history's records are many small allocations. With glibc's default tunables the freed
// heap of the larger runs goes back to the kernel between iterations and is faulted in again
// by the next one, which on a virtual machine can make 10,000 lines look superlinear; run with
//   GLIBC_TUNABLES=glibc.malloc.trim_threshold=4000000000:glibc.malloc.mmap_threshold=33554432
// to see the reader's own cost.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "twin_bench.hpp"
#include "velmor/core/product_twin.hpp"
#include "velmor/usd/stage.hpp"

namespace fs = std::filesystem;
using namespace velmor;

namespace {

// The bytes the heap holds for operator new now, and the most it has held since reset.
std::atomic<std::int64_t> g_live{0}, g_peak{0};

void reset_peak() { g_peak = g_live.load(); }

using twin_bench::history_line;
using twin_bench::scratch;
using twin_bench::write;

// A twin whose prototype layer holds `lines` history lines, one per line of the file, or all on
// one line as a save writes them.
fs::path twin_with_history(int lines, bool one_line = false) {
  const fs::path root = scratch() / ((one_line ? "l" : "h") + std::to_string(lines)) / "car.usda";
  write(root.parent_path() / "layers" / "prototype.usda",
        "#usda 1.0\n\nover \"car\"\n{\n    string[] resultsHistory = " + twin_bench::history_list(lines, one_line) + "\n}\n");
  write(root, "#usda 1.0\n(\n    defaultPrim = \"car\"\n    subLayers = [\n        @layers/prototype.usda@\n    ]\n)\n\n"
              "def \"car\"\n{\n}\n");
  return root;
}

void BM_LoadProduct(benchmark::State& state) {
  // 200 attributes, each authored in one layer and again in the next weaker one.
  const fs::path root = twin_bench::six_layer_twin(scratch() / "car", {});
  std::size_t keys = 0;
  for (auto _ : state) {
    product_twin::ProductSpec spec = product_twin::load_product(root);
    keys = spec.size();
    benchmark::DoNotOptimize(spec);
  }
  state.counters["keys"] = static_cast<double>(keys);  // 200 attributes, 40 of them targets
}
BENCHMARK(BM_LoadProduct)->Unit(benchmark::kMillisecond);

void BM_LoadHistory(benchmark::State& state) {
  const fs::path root = twin_with_history(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(product_twin::load_product_history(root));
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LoadHistory)->Arg(1250)->Arg(2500)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity();

void per_line(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * state.range(0));
  // Seconds per line, shown with its SI prefix ("650n" is 650 ns).
  state.counters["time_per_line"] = benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_OpenStageOneLineHistory(benchmark::State& state) {
  const fs::path root = twin_with_history(static_cast<int>(state.range(0)), true);
  for (auto _ : state) benchmark::DoNotOptimize(usd::Stage::Open(root.string()));
  per_line(state);
}
BENCHMARK(BM_OpenStageOneLineHistory)->Arg(50000)->Arg(100000)->Arg(150000)->Arg(200000)->Unit(benchmark::kMillisecond);

void BM_LoadOneLineHistory(benchmark::State& state) {
  const fs::path root = twin_with_history(static_cast<int>(state.range(0)), true);
  for (auto _ : state) benchmark::DoNotOptimize(product_twin::load_product_history(root));
  per_line(state);
}
BENCHMARK(BM_LoadOneLineHistory)->Arg(50000)->Arg(100000)->Arg(150000)->Arg(200000)->Unit(benchmark::kMillisecond);

// The lines alone: parsed and sorted, without reading the layer.
void BM_ParseHistory(benchmark::State& state) {
  std::vector<std::string> lines;
  for (int i = 0; i < state.range(0); ++i) lines.push_back(history_line(i));
  for (auto _ : state) benchmark::DoNotOptimize(product_twin::parse_history(lines));
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParseHistory)->Arg(1250)->Arg(2500)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity();

// One line of many fields, as a history brought in from elsewhere may hold: over as many
// distinct keys (second argument 0), or over 8 keys named again and again (8). Aim: time per
// field the same across the sizes and the two shapes.
void BM_ParseOneLineOfManyFields(benchmark::State& state) {
  const int fields = static_cast<int>(state.range(0)), keys = static_cast<int>(state.range(1));
  std::string line = "2026-03-05T14:07:09+00:00";
  for (int i = 0; i < fields; ++i) line += "|k" + std::to_string(keys ? i % keys : i) + "=" + std::to_string(i);
  for (auto _ : state) benchmark::DoNotOptimize(product_twin::parse_history_line(line));
  state.counters["time_per_field"] = benchmark::Counter(static_cast<double>(state.iterations()) * fields,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ParseOneLineOfManyFields)
    ->Args({10000, 0})->Args({50000, 0})->Args({10000, 8})->Args({50000, 8})->Unit(benchmark::kMillisecond);

void BM_HistoryMemory(benchmark::State& state) {
  const double lines = static_cast<double>(state.range(0));
  const fs::path root = twin_with_history(static_cast<int>(state.range(0)), state.range(1) != 0);
  double peak = 0, held = 0;
  for (auto _ : state) {
    const std::int64_t before = g_live.load();
    reset_peak();
    const std::vector<product_twin::HistoryRecord> history = product_twin::load_product_history(root);
    peak = static_cast<double>(g_peak.load() - before);
    held = static_cast<double>(g_live.load() - before);
    benchmark::DoNotOptimize(history.data());
  }
  state.counters["peak_bytes_per_line"] = peak / lines;
  state.counters["held_bytes_per_line"] = held / lines;
  state.counters["file_bytes_per_line"] =
      static_cast<double>(fs::file_size(root.parent_path() / "layers" / "prototype.usda")) / lines;
}
// The second argument: 1 for the history on one line.
BENCHMARK(BM_HistoryMemory)->Args({100000, 0})->Args({100000, 1})->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// Every allocation of operator new counted by its usable size.
void* operator new(std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  const std::int64_t live = g_live.fetch_add(static_cast<std::int64_t>(::malloc_usable_size(p))) +
                            static_cast<std::int64_t>(::malloc_usable_size(p));
  for (std::int64_t peak = g_peak.load(); live > peak && !g_peak.compare_exchange_weak(peak, live);) {
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  g_live.fetch_sub(static_cast<std::int64_t>(::malloc_usable_size(p)));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
