// Reading and writing a large .usda layer (tests/usd/conformance/bench/big.usda, 1.7 MB, 5,000
// prims). Aims: read at 25 MB/s or more, write at 35 MB/s or more, peak memory while reading
// below five times the file size.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include "scratch_dir.hpp"
#include "velmor/support/files.hpp"
#include "velmor/usd/layer.hpp"

namespace {

using namespace velmor;

const std::string kBig = std::string(VELMOR_CONFORMANCE_DIR) + "/bench/big.usda";

std::int64_t file_size() { return static_cast<std::int64_t>(std::filesystem::file_size(kBig)); }

// Heap bytes in use and their high-water mark, counted by the operators new and delete below.
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

void count(std::int64_t delta) {
  std::int64_t now = g_live += delta;
  std::int64_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

// FindOrOpen on a layer nobody holds reads the file afresh each time.
void BM_ReadBigUsda(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(usd::Layer::FindOrOpen(kBig));
  state.SetBytesProcessed(state.iterations() * file_size());
}
BENCHMARK(BM_ReadBigUsda)->Unit(benchmark::kMillisecond);

void BM_WriteBigUsdaToText(benchmark::State& state) {
  auto layer = usd::Layer::FindOrOpen(kBig);
  std::string text;
  for (auto _ : state) {
    text = layer->ExportToString();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_WriteBigUsdaToText)->Unit(benchmark::kMillisecond);

// The same, written to a file the way Save writes it (temporary sibling, fsync, rename).
void BM_ExportBigUsdaToFile(benchmark::State& state) {
  auto layer = usd::Layer::FindOrOpen(kBig);
  bench::ScratchDir dir;
  std::string out = (dir.path / "big.usda").string();
  for (auto _ : state) layer->Export(out);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(std::filesystem::file_size(out)));
}
BENCHMARK(BM_ExportBigUsdaToFile)->Unit(benchmark::kMillisecond);

// The heap's high-water mark while the layer is read (the file's text included), over the
// file's size.
void BM_ReadBigUsdaPeakMemory(benchmark::State& state) {
  double ratio = 0;
  for (auto _ : state) {
    std::int64_t before = g_live.load();
    g_peak = before;
    auto layer = usd::Layer::FindOrOpen(kBig);
    ratio = static_cast<double>(g_peak.load() - before) / static_cast<double>(file_size());
  }
  state.counters["peak_over_file_size"] = ratio;
}
BENCHMARK(BM_ReadBigUsdaPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

void* operator new(std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  count(static_cast<std::int64_t>(malloc_usable_size(p)));
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  count(-static_cast<std::int64_t>(malloc_usable_size(p)));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
