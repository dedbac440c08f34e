// What a registry query costs once its caches are warm: a cached alias touches no file, and an
// unchanged merged registry costs two stat() calls and no read. The counters report the file
// accesses per iteration.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "scratch_dir.hpp"
#include "velmor/core/solver/solver.hpp"
#include "velmor/platform/services.hpp"

namespace fs = std::filesystem;
using namespace velmor;

namespace {

// A private home and data directory with 40 built-ins and 40 user solvers; no `docker` on PATH,
// so every image counts as absent and its thin entry is cached.
struct World {
  bench::ScratchDir scratch;
  const fs::path& root = scratch.path;
  World() {
    fs::create_directories(root / "home");
    fs::create_directories(root / "data");
    fs::create_directories(root / "empty-path");
    std::ofstream defaults(root / "data" / "solvers-defaults.yaml");
    defaults << "solvers:\n";
    for (int i = 0; i < 40; ++i) defaults << "  b" << i << ": {image: 'reg/b" << i << ":1', tier: builtin, domains: [aero]}\n";
    defaults << "domains:\n  aero: {default: b0, status: active}\n";
    std::ofstream user(root / "home" / "solvers-registry.yaml");
    user << "solvers:\n";
    for (int i = 0; i < 40; ++i) user << "  u" << i << ": {image: 'me/u" << i << ":1', domains: [thermal]}\n";
    ::setenv("VELMOR_HOME", (root / "home").c_str(), 1);
    ::setenv("PATH", (root / "empty-path").c_str(), 1);
    platform::Services services;
    services.data_dir = [dir = root / "data"] { return dir; };
    platform::install(std::move(services));
  }
};

World& world() {
  static World w;
  return w;
}

void report_access(benchmark::State& state, const solver::RegistryFileAccess& before) {
  const solver::RegistryFileAccess after = solver::registry_file_access();
  const double n = static_cast<double>(state.iterations());
  state.counters["stats/iter"] = static_cast<double>(after.status_queries - before.status_queries) / n;
  state.counters["reads/iter"] = static_cast<double>(after.reads - before.reads) / n;
}

void BM_GetSolverConfigCachedAlias(benchmark::State& state) {
  world();
  solver::get_solver_config("u17");
  const solver::RegistryFileAccess before = solver::registry_file_access();
  for (auto _ : state) benchmark::DoNotOptimize(solver::get_solver_config("u17"));
  report_access(state, before);
}
BENCHMARK(BM_GetSolverConfigCachedAlias);

void BM_RegistryUnchanged(benchmark::State& state) {
  world();
  solver::_registry();
  const solver::RegistryFileAccess before = solver::registry_file_access();
  for (auto _ : state) benchmark::DoNotOptimize(solver::_registry());
  report_access(state, before);
}
BENCHMARK(BM_RegistryUnchanged);

// For scale: the rebuild that a changed file costs (three files read and parsed, 80 entries).
void BM_RegistryRebuild(benchmark::State& state) {
  world();
  const solver::RegistryFileAccess before = solver::registry_file_access();
  for (auto _ : state) {
    solver::_registry_reload();
    benchmark::DoNotOptimize(solver::_registry());
  }
  report_access(state, before);
}
BENCHMARK(BM_RegistryRebuild);

}  // namespace
