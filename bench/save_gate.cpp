// The save gate on the twin-write benchmark's twin (10,000 history lines in "prototype"): one
// aero result of 50 KPIs, with provenance, saved through prompt_save_usd by a client that
// writes in-process, set beside the two twin writes that save causes (the results and the
// design-intent targets) made directly; and runs of 25, 50 and 100 saves through the gate,
// which should take time in proportion to their count.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "twin_bench.hpp"
#include "velmor/core/product_model.hpp"
#include "velmor/core/product_twin.hpp"
#include "velmor/core/result_saving.hpp"
#include "velmor/platform/services.hpp"

namespace fs = std::filesystem;
using namespace velmor;

namespace {

using twin_bench::history_line;
using twin_bench::scratch;
using twin_bench::write;

constexpr int kKpis = 50;

std::string kpi_name(int i) { return "kpi_" + std::to_string(i); }

// The MCP server's save operation, in this process.
class WritingClient : public platform::SolverMCPClient {
 public:
  explicit WritingClient(fs::path root) : root_(std::move(root)) {}
  std::optional<Mapping> simulate(const platform::SimulateRequest&) override { return std::nullopt; }
  std::optional<Mapping> save_results(const platform::ResultSaveRequest& q) override {
    product_twin::write_domain_results(root_, q.domain, q.kpis,
                                       {.solver = q.solver, .provenance = q.provenance.as_mapping()});
    return Mapping{{"status", "ok"}};
  }
  std::optional<Mapping> save_results(const platform::TargetSaveRequest& q) override {
    const product_twin::DomainWriteResult r = product_twin::write_domain_results(
        root_, q.domain, q.kpis,
        {.solver = q.solver, .provenance = q.provenance.as_mapping(), .save_target = q.save_target,
         .only_missing_targets = q.only_missing_targets});
    return Mapping{{"status", "ok"}, {"written", r.targets_written}};
  }

 private:
  fs::path root_;
};

struct World {
  fs::path root, prototype, design_intent;
  std::string prototype_text, design_intent_text;
  Mapping result, kpis, provenance;

  void restore() const {
    files::replace_atomically(prototype, prototype_text);
    files::replace_atomically(design_intent, design_intent_text);
  }
};

// car/car.usda over layers/prototype.usda (10,000 history lines) and layers/design_intent.usda;
// a registry whose solver declares the 50 KPIs; the client and a silent console installed.
const World& world() {
  static const World w = [] {
    World w;
    std::string kpi_spec;
    for (int i = 0; i < kKpis; ++i) kpi_spec += (i ? ", " : "") + kpi_name(i) + ": {direction: minimize}";
    write(scratch() / "data" / "solvers-defaults.yaml",
          "solvers:\n  cfd:\n    domains: [aero]\n    kpi_spec: {kpis: {" + kpi_spec + "}}\n");
    w.root = scratch() / "car" / "car.usda";
    w.prototype = w.root.parent_path() / "layers" / "prototype.usda";
    w.design_intent = w.root.parent_path() / "layers" / "design_intent.usda";
    std::string history;
    for (int i = 0; i < 10000; ++i) history += std::string(i ? ", " : "") + "\"" + history_line(i) + "\"";
    w.prototype_text = "#usda 1.0\n\nover \"car\"\n{\n    string[] resultsHistory = [" + history + "]\n}\n\n";
    w.design_intent_text = "#usda 1.0\n\nover \"car\"\n{\n    double velmor:target:cd = 0.3\n}\n\n";
    write(w.prototype, w.prototype_text);
    write(w.design_intent, w.design_intent_text);
    write(w.root, "#usda 1.0\n(\n    defaultPrim = \"car\"\n    subLayers = [\n"
                  "        @layers/prototype.usda@,\n        @layers/design_intent.usda@\n    ]\n)\n\n"
                  "def Xform \"car\"\n{\n}\n\n");
    w.provenance = Mapping{{"fingerprint", "sha256:9f2c4e1ab37d" + std::string(52, '0')},
                           {"solver_image", "repo@sha256:feed"},
                           {"timestamp", "2026-03-05T14:07:09+00:00"},
                           {"solver_cert", "verified"}};
    w.result = Mapping{{"status", "success"}, {"converged", true}, {"solver", "cfd"}, {"provenance", w.provenance}};
    for (int i = 0; i < kKpis; ++i) {
      w.kpis.set(kpi_name(i), 0.1 + i);
      w.result.set(kpi_name(i), 0.1 + i);
    }
    platform::Services s;
    s.data_dir = [d = scratch() / "data"] { return d; };
    s.velmor_home = [d = scratch() / "home"] { return d; };
    s.mcp_client = [root = w.root] { return std::make_unique<WritingClient>(root); };
    platform::install(std::move(s));
    return w;
  }();
  return w;
}

void save_through_gate(const World& w, const product_model::ProductModel& product) {
  result_saving::prompt_save_usd(product, {.results = Mapping{{"aero", w.result}}});
}

result_saving::console::ScopedSink silent_console() { return result_saving::console::ScopedSink({.write = [](std::string_view) {}}); }

// One save through the gate: a results write and a design-intent write of 50 targets.
void BM_SaveGate(benchmark::State& state) {
  const World& w = world();
  const product_model::ProductModel product(w.root, product_twin::load_product(w.root));
  auto console = silent_console();
  for (auto _ : state) {
    save_through_gate(w, product);
    state.PauseTiming();
    w.restore();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SaveGate)->Unit(benchmark::kMillisecond);

// What the gate and the fill add: the same save through a client that writes nothing.
class IdleClient : public platform::SolverMCPClient {
 public:
  std::optional<Mapping> simulate(const platform::SimulateRequest&) override { return std::nullopt; }
  std::optional<Mapping> save_results(const platform::ResultSaveRequest&) override { return Mapping{{"status", "ok"}}; }
  std::optional<Mapping> save_results(const platform::TargetSaveRequest& q) override {
    return Mapping{{"status", "ok"}, {"written", static_cast<int64_t>(q.kpis.size())}};
  }
};

void BM_SaveGateAlone(benchmark::State& state) {
  const World& w = world();
  const product_model::ProductModel product(w.root, product_twin::load_product(w.root));
  platform::Services s = *platform::services();
  s.mcp_client = [] { return std::make_unique<IdleClient>(); };
  const platform::ScopedServices idle(std::move(s));
  auto console = silent_console();
  for (auto _ : state) save_through_gate(w, product);
}
BENCHMARK(BM_SaveGateAlone)->Unit(benchmark::kMillisecond);

// The yardstick: the same two writes made directly.
void BM_TwoTwinWrites(benchmark::State& state) {
  const World& w = world();
  for (auto _ : state) {
    product_twin::write_domain_results(w.root, "aero", w.kpis, {.solver = "cfd", .provenance = w.provenance});
    product_twin::write_domain_results(w.root, "aero", w.kpis,
                                       {.solver = "cfd", .provenance = w.provenance, .save_target = "design_intent",
                                        .only_missing_targets = true});
    state.PauseTiming();
    w.restore();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TwoTwinWrites)->Unit(benchmark::kMillisecond);

// n saves through the gate in a row, each appending to the history the one before left.
void BM_SavesInARow(benchmark::State& state) {
  const World& w = world();
  const product_model::ProductModel product(w.root, product_twin::load_product(w.root));
  auto console = silent_console();
  for (auto _ : state) {
    state.PauseTiming();
    w.restore();
    state.ResumeTiming();
    for (int i = 0; i < state.range(0); ++i) save_through_gate(w, product);
  }
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SavesInARow)->Arg(25)->Arg(50)->Arg(100)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

}  // namespace
