// How much a pull's reader spends per line of Docker's output: cleaning and aggregating; and
// what it spends on output shaped against it: no line end at all, and many layer ids.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "peak_memory.hpp"
#include "velmor/core/image_tools/internal.hpp"
#include "velmor/core/image_tools/pull_progress.hpp"
#include "velmor/support/text.hpp"

using namespace velmor::image_tools;

namespace {

std::vector<std::string> terminal_lines() {
  std::vector<std::string> lines;
  for (int step = 1; step <= 100; ++step)
    for (int layer = 0; layer < 8; ++layer)
      lines.push_back("\x1b[" + std::to_string(8 - layer) + "A\x1b[2K" + std::string(11, 'a') +
                      std::to_string(layer) + ": Downloading [==========>        ]  " + std::to_string(step) +
                      ".5MB/100.5MB\x1b[" + std::to_string(8 - layer) + "B");
  return lines;
}

void BM_CleanAndFeed(benchmark::State& state) {
  auto lines = terminal_lines();
  std::set<std::string> ids;
  for (int layer = 0; layer < 8; ++layer) ids.insert(std::string(11, 'a') + std::to_string(layer));
  for (auto _ : state) {
    detail::LayerProgress progress(LayerPlan{8, 804'000'000, ids});
    for (const auto& raw : lines) {
      auto line = velmor::text::strip(detail::strip_ansi(raw));
      benchmark::DoNotOptimize(progress.feed(line));
      benchmark::DoNotOptimize(progress.layers());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(lines.size()));
}
BENCHMARK(BM_CleanAndFeed);

// A docker that writes state.range(0) MB without a line end, read through a terminal as a pull
// reads it: bytes per second, and the rise of the peak memory over the run.
void BM_OutputWithoutLineEnds(benchmark::State& state) {
  const std::string bytes = std::to_string(state.range(0) * 1'000'000);
  const std::vector<std::string> argv{"/bin/sh", "-c", "head -c " + bytes + " /dev/zero | tr '\\0' a"};
  double rise = 0;
  for (auto _ : state) {
    bench::reset_peak();
    const double before = bench::peak_mib();
    benchmark::DoNotOptimize(detail::pull_once(argv, {.timeout = std::chrono::seconds(600)}));
    rise = std::max(rise, bench::peak_mib() - before);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * 1'000'000);
  state.counters["peak_rise_mib"] = rise;
}
BENCHMARK(BM_OutputWithoutLineEnds)->Arg(13)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Progress lines once 100,000 layer ids have been seen, without a plan: lines per second.
void BM_LinesAfterManyLayerIds(benchmark::State& state) {
  constexpr int kIds = 100'000;
  static const auto progress = [] {
    auto p = std::make_unique<detail::LayerProgress>(std::nullopt);
    for (int i = 0; i < kIds; ++i) p->feed("id" + std::to_string(i) + ": Downloading 1MB/2MB");
    return p;
  }();
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(progress->feed("id" + std::to_string(i) + ": Downloading 2MB/2MB"));
    i = (i + 7919) % kIds;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LinesAfterManyLayerIds);

// The costliest line: one that raises the bytes of the first of as many layers as are kept, so
// every sum after it is taken again: lines per second.
void BM_LinesRaisingTheFirstOfManyLayers(benchmark::State& state) {
  detail::LayerProgress progress(std::nullopt);
  for (std::size_t i = 0; i < detail::kMaxOtherLayers; ++i) progress.feed("id" + std::to_string(i) + ": Downloading 1B/1GB");
  std::int64_t done = 1;
  for (auto _ : state) benchmark::DoNotOptimize(progress.feed("id0: Downloading " + std::to_string(++done) + "B/1GB"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LinesRaisingTheFirstOfManyLayers);

// Byte counts past the range of a double: the percent a pull reports (a NaN would show as nan).
void BM_PercentOfEndlessByteCounts(benchmark::State& state) {
  const std::string huge = std::string(400, '9');
  double last = 0;
  for (auto _ : state) {
    detail::LayerProgress progress(std::nullopt);
    progress.feed("a: Downloading " + huge + "B/" + huge + "B");
    last = progress.feed("b: Downloading " + huge + "B/" + huge + "B").value_or(-1);
  }
  state.counters["percent"] = last;
}
BENCHMARK(BM_PercentOfEndlessByteCounts);

}  // namespace
