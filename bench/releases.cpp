// Releases of a twin of six sublayers with 5,000 attributes on the product prim and a
// 10,000-line results history, at a quarter, half, one and two times that size (the argument
// counts quarters). Each operation is set beside plain velmor/usd work on the same bytes in the
// same run:
//   freeze        against FindOrOpen of the seven twin files plus Export of the finished release;
//   read_release  against FindOrOpen of the release file;
//   diff          against FindOrOpen of both release files (release 1.1 is frozen after one more
//                 results save and 500 changed values);
//   rendering     in bytes of text per second (the changed history is written whole four times).
// Whatever is read is dropped inside the timing on both sides. glibc's heap trimming is off, as
// the other twin benchmarks run (see product_twin.cpp), so freed memory is not faulted in again.
// Aim: a freeze costs at most its yardstick plus one process start (the git child, which
// BM_ReadGitCommit times alone), with a quarter for noise: BM_FreezeOverReadTwinWriteRelease
// takes the three alternately.
//
// Along the history alone (BM_HistoryAxis: 1,250 attributes and 10,000, 50,000 or 100,000
// history lines, the history written on one line as a save writes it), a freeze and a diff of
// two releases with its rendering are taken alternately with a load_product of the twin,
// medians of 5. Aim: freeze_over_load and diff_render_over_load stay level as the history
// grows, since all three read the whole history once.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <map>
#include <string>

#include "alternating.hpp"
#include "twin_bench.hpp"
#include "velmor/core/product_twin.hpp"
#include "velmor/core/releases.hpp"
#include "velmor/usd/layer.hpp"

namespace fs = std::filesystem;
using namespace velmor;

namespace {

const bool kNoTrimming = [] {
  mallopt(M_TRIM_THRESHOLD, INT_MAX);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  return true;
}();

const releases::FreezeTime kAt{std::chrono::local_days(std::chrono::year{2026} / 4 / 19) + std::chrono::hours(10),
                               std::chrono::minutes(0)};

struct Product {
  fs::path root;
  std::vector<fs::path> files;  // the root file and its six layers
};

twin_bench::SixLayers size_of(int quarters) { return {.attributes = 1250 * quarters, .history_lines = 2500 * quarters}; }

// The twin `name` of the given size with its releases "1.0" and "1.1", made once.
const Product& product(const std::string& name, twin_bench::SixLayers size) {
  static std::map<std::string, Product> made;
  if (auto it = made.find(name); it != made.end()) return it->second;
  const fs::path dir = twin_bench::scratch() / name;
  Product p{twin_bench::six_layer_twin(dir, size), {}};
  p.files.push_back(p.root);
  for (const auto& e : fs::recursive_directory_iterator(dir / "layers"))
    if (e.is_regular_file()) p.files.push_back(e.path());
  if (!releases::freeze_release(p.root, "1.0", "", kAt).ok()) throw std::runtime_error("freeze 1.0");
  size.changed = 500;
  twin_bench::six_layer_twin(dir, size);
  twin_bench::install_registry();
  product_twin::write_domain_results(p.root, "aero", twin_bench::kKpis, {.solver = "cfd", .provenance = twin_bench::kProvenance});
  if (!releases::freeze_release(p.root, "1.1", "", kAt).ok()) throw std::runtime_error("freeze 1.1");
  return made.emplace(name, std::move(p)).first->second;
}

const Product& product(int quarters) { return product("q" + std::to_string(quarters), size_of(quarters)); }

std::string release_file(const Product& p, const std::string& version) {
  return (p.root.parent_path() / "releases" / (version + ".usda")).string();
}

void linear(benchmark::State& state) { state.SetComplexityN(state.range(0)); }

bool freeze(const Product& p) { return releases::freeze_release(p.root, "bench", "", kAt).ok(); }

void BM_Freeze(benchmark::State& state) {
  const Product& p = product(static_cast<int>(state.range(0)));
  const fs::path file = release_file(p, "bench");
  for (auto _ : state) {
    if (!freeze(p)) state.SkipWithError("freeze failed");
    state.PauseTiming();
    fs::remove(file);
    state.ResumeTiming();
  }
  linear(state);
}
BENCHMARK(BM_Freeze)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

// The freeze's yardstick: the seven files read, and a release of this size written.
struct ReadTwinWriteRelease {
  const Product& p;
  const usd::LayerHandle release = usd::Layer::FindOrOpen(release_file(p, "1.1"));
  const std::string out = (twin_bench::scratch() / "export.usda").string();

  void operator()() const {
    for (const fs::path& f : p.files) benchmark::DoNotOptimize(usd::Layer::FindOrOpen(f.string()));
    release->Export(out);
  }
};

void BM_ReadTwinWriteRelease(benchmark::State& state) {
  const ReadTwinWriteRelease yardstick{product(static_cast<int>(state.range(0)))};
  for (auto _ : state) yardstick();
  linear(state);
}
BENCHMARK(BM_ReadTwinWriteRelease)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

// The freeze against its yardstick and a process start, taken alternately, medians of 7. Aim:
// freeze_over_yardstick <= 1.25.
void BM_FreezeOverReadTwinWriteRelease(benchmark::State& state) {
  const Product& p = product(static_cast<int>(state.range(0)));
  const fs::path file = release_file(p, "bench");
  const fs::path dir = p.root.parent_path();
  const ReadTwinWriteRelease yardstick{p};
  bench::Alternating runs, starts;
  for (auto _ : state) {
    for (int round = 0; round < 7; ++round) {
      runs.time([&] { if (!freeze(p)) state.SkipWithError("freeze failed"); }, yardstick);
      fs::remove(file);
      starts.time([&] { benchmark::DoNotOptimize(releases::read_git_commit(dir)); }, [] {});
    }
  }
  state.counters["freeze_ms"] = runs.first();
  state.counters["read_write_ms"] = runs.second();
  state.counters["process_start_ms"] = starts.first();
  state.counters["freeze_over_read_write"] = runs.ratio();
  state.counters["freeze_over_yardstick"] = runs.first() / (runs.second() + starts.first());  // aim <= 1.25
}
BENCHMARK(BM_FreezeOverReadTwinWriteRelease)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ReadRelease(benchmark::State& state) {
  const Product& p = product(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(releases::read_release(p.root, "1.1"));
  linear(state);
}
BENCHMARK(BM_ReadRelease)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

void BM_OpenRelease(benchmark::State& state) {
  const std::string file = release_file(product(static_cast<int>(state.range(0))), "1.1");
  for (auto _ : state) benchmark::DoNotOptimize(usd::Layer::FindOrOpen(file));
  linear(state);
}
BENCHMARK(BM_OpenRelease)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

void BM_DiffReleases(benchmark::State& state) {
  const Product& p = product(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(releases::diff_releases(p.root, "1.0", "1.1"));
  linear(state);
}
BENCHMARK(BM_DiffReleases)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

void BM_OpenBothReleases(benchmark::State& state) {
  const Product& p = product(static_cast<int>(state.range(0)));
  const std::string a = release_file(p, "1.0"), b = release_file(p, "1.1");
  for (auto _ : state) {
    benchmark::DoNotOptimize(usd::Layer::FindOrOpen(a));
    benchmark::DoNotOptimize(usd::Layer::FindOrOpen(b));
  }
  linear(state);
}
BENCHMARK(BM_OpenBothReleases)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

void BM_RenderDiff(benchmark::State& state) {
  const releases::ReleaseDiff diff = releases::diff_releases(product(static_cast<int>(state.range(0))).root, "1.0", "1.1");
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = releases::render_release_diff(diff);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["text_bytes"] = static_cast<double>(bytes);
  linear(state);
}
BENCHMARK(BM_RenderDiff)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

void BM_HistoryAxis(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(0));
  const Product& p = product("h" + std::to_string(lines), {.attributes = 1250, .history_lines = lines, .one_line_history = true});
  const fs::path file = release_file(p, "bench");
  const auto load = [&] { benchmark::DoNotOptimize(product_twin::load_product(p.root)); };
  bench::Alternating freezes, diffs;
  for (auto _ : state) {
    for (int round = 0; round < 5; ++round) {
      freezes.time([&] { if (!freeze(p)) state.SkipWithError("freeze failed"); }, load);
      fs::remove(file);
      diffs.time([&] { benchmark::DoNotOptimize(releases::render_release_diff(releases::diff_releases(p.root, "1.0", "1.1"))); },
                 load);
    }
  }
  state.counters["load_ms"] = freezes.second();
  state.counters["freeze_ms"] = freezes.first();
  state.counters["diff_render_ms"] = diffs.first();
  state.counters["freeze_over_load"] = freezes.ratio();
  state.counters["diff_render_over_load"] = diffs.ratio();
}
BENCHMARK(BM_HistoryAxis)->Arg(10000)->Arg(50000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ReadGitCommit(benchmark::State& state) {
  const fs::path dir = product(1).root.parent_path();
  for (auto _ : state) benchmark::DoNotOptimize(releases::read_git_commit(dir));
}
BENCHMARK(BM_ReadGitCommit)->Unit(benchmark::kMillisecond);

}  // namespace
