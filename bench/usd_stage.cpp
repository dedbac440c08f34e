// Opening big.usda (tests/usd/conformance/bench) as a stage and reading every attribute of
// every prim: type, has-value, value at the default time and documentation. Aims: about
// 150 ms or better, at most 1.5 times the layer read alone (BM_ReadBigUsda in usd_layer.cpp;
// BM_StageOverLayerRead takes both), and a second open of the same files costs no more than
// the first.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "alternating.hpp"
#include "velmor/usd/stage.hpp"

namespace {

using namespace velmor;

const std::string kBig = std::string(VELMOR_CONFORMANCE_DIR) + "/bench/big.usda";

std::size_t read_all(const usd::Prim& prim) {
  std::size_t values = 0;
  for (const usd::Attribute& attr : prim.GetAttributes()) {
    benchmark::DoNotOptimize(attr.GetTypeName());
    benchmark::DoNotOptimize(attr.GetDocumentation());
    if (attr.HasValue()) {
      benchmark::DoNotOptimize(attr.Get());
      ++values;
    }
  }
  for (const usd::Prim& child : prim.GetChildren()) values += read_all(child);
  return values;
}

void BM_OpenStageAndReadEveryAttribute(benchmark::State& state) {
  std::size_t values = 0;
  for (auto _ : state) {
    auto stage = usd::Stage::Open(kBig);
    values = read_all(stage->GetPseudoRoot());
  }
  state.counters["values"] = static_cast<double>(values);
}
BENCHMARK(BM_OpenStageAndReadEveryAttribute)->Unit(benchmark::kMillisecond);

// The first open of a run and the one right after it (of the same files), each timed on its
// own: the second must cost no more than the first, since nothing of the first is kept.
void BM_FirstThenSecondOpen(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  double first_ms = 0, second_ms = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    {
      auto first = usd::Stage::Open(kBig);
      read_all(first->GetPseudoRoot());
    }
    auto t1 = Clock::now();
    {
      auto second = usd::Stage::Open(kBig);
      read_all(second->GetPseudoRoot());
    }
    auto t2 = Clock::now();
    first_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    second_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
  }
  state.counters["first_ms"] = first_ms / static_cast<double>(state.iterations());
  state.counters["second_ms"] = second_ms / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FirstThenSecondOpen)->Unit(benchmark::kMillisecond);

// The stage read against the layer read alone, taken alternately, medians of 7. Aim: the
// stage costs at most 1.5 times the layer.
void BM_StageOverLayerRead(benchmark::State& state) {
  bench::Alternating runs;
  for (auto _ : state) {
    for (int round = 0; round < 7; ++round) {
      runs.time([] { read_all(usd::Stage::Open(kBig)->GetPseudoRoot()); },
                [] { benchmark::DoNotOptimize(usd::Layer::FindOrOpen(kBig)); });
    }
  }
  state.counters["stage_ms"] = runs.first();
  state.counters["layer_ms"] = runs.second();
  state.counters["stage_over_layer"] = runs.ratio();  // aim <= 1.5
}
BENCHMARK(BM_StageOverLayerRead)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
