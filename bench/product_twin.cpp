// Reading a product twin: the attribute record of a twin with six sublayers and 200
// attributes, and the results history read back, from 1,250 to 10,000 lines.
//
// The history's records are many small allocations. With glibc's default tunables the freed
// heap of the larger runs goes back to the kernel between iterations and is faulted in again
// by the next one, which on a virtual machine can make 10,000 lines look superlinear; run with
//   GLIBC_TUNABLES=glibc.malloc.trim_threshold=4000000000:glibc.malloc.mmap_threshold=33554432
// to see the reader's own cost.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "twin_bench.hpp"
#include "velmor/core/product_twin.hpp"

namespace fs = std::filesystem;
using namespace velmor;

namespace {

using twin_bench::history_line;
using twin_bench::scratch;
using twin_bench::write;

const char* const kLayers[] = {"twin", "manufacturing", "prototype", "benchmark", "design_intent", "imported/peer"};

// car/car.usda over six sublayers and 200 attributes: attribute i is authored in layer i % 6
// and again, with another value, in the next weaker layer, so that composition has work to do.
fs::path six_layer_twin() {
  const fs::path root = scratch() / "car" / "car.usda";
  std::string bodies[6], sublayers;
  for (int i = 0; i < 200; ++i) {
    const std::string n = std::to_string(i);
    std::string decl;
    switch (i % 5) {
      case 0: decl = "double velmor:current:kpi_" + n; break;
      case 1: decl = "double velmor:target:kpi_" + n; break;
      case 2: decl = "double velmor:target:kpi_" + std::to_string(i - 1) + "_tol"; break;
      case 3: decl = "double velmor:product:param_" + n; break;
      case 4: decl = "string velmor:provenance:kpi_" + n; break;
    }
    const std::string value = i % 5 == 4 ? "\"simulated:cfd\"" : n + ".5";
    bodies[i % 6] += "    " + decl + " = " + value + "\n";
    if (i % 6 < 5) bodies[i % 6 + 1] += "    " + decl + " = " + (i % 5 == 4 ? "\"old\"" : "1") + "\n";
  }
  for (int l = 0; l < 6; ++l) {
    sublayers += std::string(l ? ",\n" : "") + "        @layers/" + kLayers[l] + ".usda@";
    write(root.parent_path() / "layers" / (std::string(kLayers[l]) + ".usda"),
          "#usda 1.0\n\nover \"car\"\n{\n" + bodies[l] + "}\n");
  }
  write(root, "#usda 1.0\n(\n    defaultPrim = \"car\"\n    subLayers = [\n" + sublayers + "\n    ]\n)\n\ndef \"car\"\n{\n}\n");
  return root;
}

fs::path twin_with_history(int lines) {
  const fs::path root = scratch() / ("h" + std::to_string(lines)) / "car.usda";
  std::string history;
  for (int i = 0; i < lines; ++i) history += std::string(i ? ",\n        " : "") + "\"" + history_line(i) + "\"";
  write(root.parent_path() / "layers" / "prototype.usda",
        "#usda 1.0\n\nover \"car\"\n{\n    string[] resultsHistory = [\n        " + history + "\n    ]\n}\n");
  write(root, "#usda 1.0\n(\n    defaultPrim = \"car\"\n    subLayers = [\n        @layers/prototype.usda@\n    ]\n)\n\n"
              "def \"car\"\n{\n}\n");
  return root;
}

void BM_LoadProduct(benchmark::State& state) {
  const fs::path root = six_layer_twin();
  std::size_t keys = 0;
  for (auto _ : state) {
    product_twin::ProductSpec spec = product_twin::load_product(root);
    keys = spec.size();
    benchmark::DoNotOptimize(spec);
  }
  state.counters["keys"] = static_cast<double>(keys);  // 200 attributes, 40 of them targets
}
BENCHMARK(BM_LoadProduct)->Unit(benchmark::kMillisecond);

void BM_LoadHistory(benchmark::State& state) {
  const fs::path root = twin_with_history(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(product_twin::load_product_history(root));
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LoadHistory)->Arg(1250)->Arg(2500)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity();

// The lines alone: parsed and sorted, without reading the layer.
void BM_ParseHistory(benchmark::State& state) {
  std::vector<std::string> lines;
  for (int i = 0; i < state.range(0); ++i) lines.push_back(history_line(i));
  for (auto _ : state) benchmark::DoNotOptimize(product_twin::parse_history(lines));
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParseHistory)->Arg(1250)->Arg(2500)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace
