// Fingerprinting a run whose parameter snapshot holds many parameters: the cost should grow
// linearly with the snapshot (sorting aside), since every run record pays it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "scratch_dir.hpp"
#include "velmor/core/provenance.hpp"

namespace {

using namespace velmor;

Mapping snapshot(int64_t n) {
  Mapping m;
  for (int64_t i = 0; i < n; ++i) {
    m.set("param_" + std::to_string(i * 7919 % n),  // not built in key order
          Mapping{{"value", 0.1 * static_cast<double>(i)}, {"default", 1.5}, {"path", "solver.p"},
                  {"override", i % 2 == 0}});
  }
  return m;
}

const char* kCase = "solver: cfd\nnprocs: 8\nspeed: 30.0\nyaw: [0, 5, 10]\n";

void BM_ComputeRunFingerprint(benchmark::State& state) {
  provenance::FingerprintInputs in{.image_digest = "velmor/cfd@sha256:abc", .solver_version = "1.2",
                                   .solver_cert = "verified", .case_yaml = kCase,
                                   .parameters = snapshot(state.range(0))};
  for (auto _ : state) benchmark::DoNotOptimize(provenance::compute_run_fingerprint(in));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ComputeRunFingerprint)->RangeMultiplier(10)->Range(100, 100000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

// The whole record: digest query (no docker on PATH here), fingerprint, and the snapshot's
// canonical JSON stored beside it.
void BM_BuildProvenanceRecord(benchmark::State& state) {
  static bench::ScratchDir empty;
  ::setenv("PATH", empty.path.c_str(), 1);
  provenance::RecordOptions options{.parameters = snapshot(state.range(0)), .solver_cert = "verified"};
  for (auto _ : state)
    benchmark::DoNotOptimize(provenance::build_provenance_record("velmor/cfd:1.2", kCase, {}, options));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_BuildProvenanceRecord)->RangeMultiplier(10)->Range(100, 100000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

}  // namespace
