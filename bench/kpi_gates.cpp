// Gate evaluation of a product with many gated KPIs: half range targets, half single targets,
// one KPI in ten found in no result, the values spread over three domain results so that most
// lookups first miss a record. The registry declares every KPI with a direction.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "scratch_dir.hpp"
#include "velmor/core/kpi_gates.hpp"
#include "velmor/core/solver/solver.hpp"
#include "velmor/platform/services.hpp"

namespace fs = std::filesystem;
using namespace velmor;

namespace {

std::string kpi(int i) { return "k" + std::to_string(i); }

platform::Services data_dir_at(const fs::path& dir) {
  platform::Services services;
  services.data_dir = [dir] { return dir; };
  return services;
}

// A private home whose shipped registry has three solvers, one per domain, declaring the KPIs.
struct World {
  bench::ScratchDir scratch;
  const fs::path& root = scratch.path;
  platform::ScopedServices services{data_dir_at(root / "data")};

  explicit World(int n) {
    fs::create_directories(root / "home");
    fs::create_directories(root / "data");
    std::ofstream defaults(root / "data" / "solvers-defaults.yaml");
    defaults << "solvers:\n";
    for (int d = 0; d < 3; ++d) {
      defaults << "  s" << d << ":\n    domains: [d" << d << "]\n    kpi_spec:\n      kpis:\n";
      for (int i = d; i < n; i += 3)
        defaults << "        " << kpi(i) << ": {direction: " << (i % 2 ? "maximize" : "minimize") << "}\n";
    }
    defaults.close();
    ::setenv("VELMOR_HOME", (root / "home").c_str(), 1);
    solver::invalidate_solver_cache();
  }
  ~World() { solver::invalidate_solver_cache(); }
};

class Product : public kpi_gates::GatesMixin {
 public:
  explicit Product(int n) {
    for (int i = 0; i < n; ++i) {
      if (i % 2)
        targets_.set(kpi(i) + "_min", 1.0), targets_.set(kpi(i) + "_max", 3.0);
      else
        vehicle_.set("target_" + kpi(i), 2.0);
    }
    targets_.set("unrelated", 1.0);
  }

 protected:
  std::optional<Mapping> gate_targets() const override { return targets_; }
  const Mapping& gate_vehicle() const override { return vehicle_; }

 private:
  Mapping targets_;
  Mapping vehicle_;
};

// Each KPI lives in the result of domain i % 3; every tenth is in none.
Mapping results(int n) {
  Mapping domains[3];
  for (int i = 0; i < n; ++i)
    if (i % 10 != 9) domains[i % 3].set(kpi(i), 2.0);
  Mapping out;
  for (int d = 0; d < 3; ++d) {
    domains[d].set("status", "success");
    out.set("d" + std::to_string(d), std::move(domains[d]));
  }
  return out;
}

void BM_EvaluateGates(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  World world(n);
  const Product product(n);
  const Mapping run = results(n);
  for (auto _ : state) benchmark::DoNotOptimize(product.evaluate_gates(run));
  state.SetComplexityN(n);
}
BENCHMARK(BM_EvaluateGates)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

}  // namespace
