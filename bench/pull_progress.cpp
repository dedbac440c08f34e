// How much a pull's reader spends per line of Docker's output: cleaning and aggregating.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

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

}  // namespace
