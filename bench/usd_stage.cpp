// Opening big.usda (tests/usd/conformance/bench) as a stage and reading every attribute of
// every prim: type, has-value, value at the default time and documentation. Aim: about
// 150 ms or better, and a second open of the same files costs no more than the first.
#include <benchmark/benchmark.h>

#include <string>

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

// The first open of a run and the one right after it, each timed on its own.
void BM_FirstThenSecondOpen(benchmark::State& state) {
  for (auto _ : state) {
    auto first = usd::Stage::Open(kBig);
    read_all(first->GetPseudoRoot());
    first.reset();
    auto second = usd::Stage::Open(kBig);
    read_all(second->GetPseudoRoot());
  }
}
BENCHMARK(BM_FirstThenSecondOpen)->Unit(benchmark::kMillisecond);

}  // namespace
