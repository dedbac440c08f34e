#pragma once
// What the product-twin benchmarks share: a scratch products directory, history lines and a
// twin of six sublayers.
//
//   const fs::path& dir = twin_bench::scratch();          // removed when the program ends
//   twin_bench::write(dir / "car" / "car.usda", text);    // directories made
//   std::string line = twin_bench::history_line(7);       // as a results save writes one
//   std::string list = twin_bench::history_list(9, true);  // "[...]", the lines on one line
//   fs::path root = twin_bench::six_layer_twin(dir / "big", {.attributes = 5000, .history_lines = 10000});
//   fs::path car = twin_bench::three_layer_twin(dir / "car", 100000);   // the prototype's history
//   twin_bench::install_registry();                     // solver "cfd" for kKpis saves
#include <cstdio>
#include <filesystem>
#include <string>

#include "scratch_dir.hpp"
#include "velmor/platform/services.hpp"
#include "velmor/support/files.hpp"
#include "velmor/support/value.hpp"

namespace twin_bench {

namespace fs = std::filesystem;

inline const fs::path& scratch() {
  static bench::ScratchDir s;
  return s.path;
}

inline void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  velmor::files::replace_atomically(path, text);
}

// A results-history line as a save writes it, its time spread over a year.
inline std::string history_line(int i) {
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "2026-%02d-%02dT%02d:%02d:%02d.250000+00:00", 1 + (i * 7) % 12, 1 + i % 28,
                i % 24, i % 60, (i * 13) % 60);
  return std::string(stamp) +
         "|domain=aero|local=2026-03-05T15:07:09.250000+01:00|tz=Europe/Berlin|cd=0.291000|cl=0.052000|"
         "solver=cfd|override_speed=80|run=9f2c4e1ab37d";
}

// The value of a resultsHistory of `lines` lines: one item a line, indented in a prim's body, or
// all on one line as a save writes them.
inline std::string history_list(int lines, bool one_line) {
  const std::string separator = one_line ? ", " : ",\n        ";
  std::string items;
  for (int i = 0; i < lines; ++i) items += (i ? separator : "") + "\"" + history_line(i) + "\"";
  return one_line ? "[" + items + "]" : "[\n        " + items + "\n    ]";
}

// The solver registry of this run: one solver "cfd" declaring the aero KPIs, as written.
inline void install_registry() {
  write(scratch() / "data" / "solvers-defaults.yaml",
        "solvers:\n  cfd:\n    domains: [aero]\n    kpi_spec: {kpis: {cd: {direction: minimize}, cl: {}, drag_n: {unit: N}}}\n");
  velmor::platform::Services s;
  s.data_dir = [d = scratch() / "data"] { return d; };
  s.velmor_home = [d = scratch() / "home"] { return d; };
  velmor::platform::install(std::move(s));
}

// One aero results save's KPIs and provenance.
inline const velmor::Mapping kKpis{{"cd", 0.287}, {"cl", 0.051}, {"drag_n", 409.5}};
inline const velmor::Mapping kProvenance{
    {"fingerprint", "sha256:9f2c4e1ab37d0000000000000000000000000000000000000000000000000000"},
    {"solver_image", "repo@sha256:feed"},
    {"timestamp", "2026-03-05T14:07:09+00:00"},
    {"solver_cert", "verified"}};

struct SixLayers {
  int attributes = 200;
  int history_lines = 0;  // a resultsHistory of this many lines in the prototype layer
  int changed = 0;        // the first this many attributes take other values
  bool one_line_history = false;  // the history on one line of the file, as a save writes it
};

// <dir>/car.usda over six sublayers (twin, manufacturing, prototype, benchmark, design_intent,
// imported/peer) that author `attributes` attributes on /car: attribute i is authored in layer
// i % 6 and again, with another value, in the next weaker layer, so that composition has work
// to do.
inline fs::path six_layer_twin(const fs::path& dir, const SixLayers& o) {
  static const char* const kLayers[] = {"twin", "manufacturing", "prototype", "benchmark", "design_intent", "imported/peer"};
  std::string bodies[6], sublayers;
  for (int i = 0; i < o.attributes; ++i) {
    const std::string n = std::to_string(i);
    std::string decl;
    switch (i % 5) {
      case 0: decl = "double velmor:current:kpi_" + n; break;
      case 1: decl = "double velmor:target:kpi_" + n; break;
      case 2: decl = "double velmor:target:kpi_" + std::to_string(i - 1) + "_tol"; break;
      case 3: decl = "double velmor:product:param_" + n; break;
      case 4: decl = "string velmor:provenance:kpi_" + n; break;
    }
    const std::string number = i < o.changed ? n + ".75" : n + ".5";
    const std::string value = i % 5 == 4 ? (i < o.changed ? "\"simulated:fea\"" : "\"simulated:cfd\"") : number;
    bodies[i % 6] += "    " + decl + " = " + value + "\n";
    if (i % 6 < 5) bodies[i % 6 + 1] += "    " + decl + " = " + (i % 5 == 4 ? "\"old\"" : "1") + "\n";
  }
  if (o.history_lines > 0) {
    bodies[2] += "    string[] resultsHistory = " + history_list(o.history_lines, o.one_line_history) + "\n";
  }
  for (int l = 0; l < 6; ++l) {
    sublayers += std::string(l ? ",\n" : "") + "        @layers/" + kLayers[l] + ".usda@";
    write(dir / "layers" / (std::string(kLayers[l]) + ".usda"), "#usda 1.0\n\nover \"car\"\n{\n" + bodies[l] + "}\n");
  }
  const fs::path root = dir / "car.usda";
  write(root, "#usda 1.0\n(\n    defaultPrim = \"car\"\n    subLayers = [\n" + sublayers + "\n    ]\n)\n\ndef \"car\"\n{\n}\n");
  return root;
}

// A results-history line as a host of its own writes it: UTC, a short run id.
inline std::string utc_history_line(int i) {
  char line[256];
  std::snprintf(line, sizeof line,
                "2025-%02d-%02dT%02d:%02d:%02d+00:00|domain=aero|local=2025-%02d-%02dT%02d:%02d:%02d+00:00|tz=UTC|"
                "cd=0.%06d|solver=cfd|sid=h%06d",
                1 + (i * 7) % 12, 1 + i % 28, i % 24, i % 60, (i * 13) % 60, 1 + (i * 7) % 12, 1 + i % 28, i % 24,
                i % 60, (i * 13) % 60, 280000 + i % 60000, i);
  return line;
}

// <dir>/car.usda over three sublayers (prototype, benchmark, design_intent): the prototype's
// `over "car"` holds a resultsHistory of `lines` lines on one line and 1,000 double attributes,
// in the order a save writes them, the other two a few attributes each.
inline fs::path three_layer_twin(const fs::path& dir, int lines) {
  std::string items;
  for (int i = 0; i < lines; ++i) items += (i ? ", \"" : "\"") + utc_history_line(i) + "\"";
  std::string prototype = "    string[] resultsHistory = [" + items + "]\n";
  for (int i = 0; i < 1000; ++i) prototype += "    double velmor:current:kpi_" + std::to_string(i) + " = 0." + std::to_string(i) + "\n";
  const std::string over = "#usda 1.0\n\nover \"car\"\n{\n";
  write(dir / "layers" / "prototype.usda", over + prototype + "}\n");
  write(dir / "layers" / "benchmark.usda", over + "    double velmor:current:kpi_0 = 0.5\n    string velmor:provenance:kpi_0 = \"benchmark\"\n}\n");
  write(dir / "layers" / "design_intent.usda",
        over + "    double velmor:target:kpi_0 = 0.3\n    double velmor:target:kpi_0_tol = 0.01\n    double velmor:product:mass_kg = 1650\n}\n");
  const fs::path root = dir / "car.usda";
  write(root, "#usda 1.0\n(\n    defaultPrim = \"car\"\n    subLayers = [\n        @layers/prototype.usda@,\n"
              "        @layers/benchmark.usda@,\n        @layers/design_intent.usda@\n    ]\n)\n\ndef \"car\"\n{\n}\n");
  return root;
}

}  // namespace twin_bench
