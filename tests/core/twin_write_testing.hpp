#pragma once
// A private world for the tests of the twin's writers and the run record: a temporary home
// with a products directory, a solver registry of the test's own (entries without image or
// endpoint are answered as they stand), a log capture, and the small twin "car".
//
//   class X : public TwinWriteTest {};
//   TEST_F(X, Y) {
//     fs::path root = car();                 // products/car/car.usda over three sublayers
//     write_domain_results(root, "aero", Mapping{{"cd", 0.29}}, {.now = kAt});
//     EXPECT_EQ(layer_value(root.parent_path() / "layers/prototype.usda", "velmor:current:cd"), Value(0.29));
//     expect_reads(root.parent_path() / "layers/prototype.usda");   // velmor/usd and usda_probe
//   }
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "core/product_twin_testing.hpp"
#include "core/solver_fixture.hpp"
#include "velmor/core/product_twin/values.hpp"
#include "velmor/core/run_files.hpp"
#include "velmor/support/process.hpp"
#include "velmor/usd/layer.hpp"

namespace velmor::product_twin::testing {

// aero: cd (minimize), cl (maximize), drag_n (neutral), downforce; dynamics: lap_s.
inline constexpr const char* kWriteSolvers = R"(solvers:
  cfd:
    kind: physics
    domains: [aero]
    kpi_spec: {kpis: {cd: {unit: "-", direction: minimize}, cl: {unit: "-", direction: maximize}, drag_n: {unit: N}}}
  lift-only:
    kind: surrogate
    domains: [aero]
    kpi_spec: {kpis: {cl: {unit: "-", direction: neutral}, downforce: {unit: N}}}
  vd:
    domains: [dynamics]
    kpi_spec: {kpis: {lap_s: {unit: s, direction: minimize}}}
)";

// 2026-03-05T14:07:09.250000+00:00
inline const run_files::Instant kAt = std::chrono::sys_days(std::chrono::year{2026} / 3 / 5) + std::chrono::hours(14) +
                                      std::chrono::minutes(7) + std::chrono::seconds(9) + std::chrono::milliseconds(250);

inline const std::string kFingerprint = "sha256:9f2c4e1ab37d" + std::string(52, 'e');

// A full provenance record of a run of the image "repo@sha256:feed", AI-authored.
inline Mapping run_provenance() {
  return Mapping{{"fingerprint", kFingerprint},
                 {"solver_image", "repo@sha256:feed"},
                 {"case_yaml", "speed: 80\n"},
                 {"mesh_cache", "none"},
                 {"timestamp", "2026-03-05T14:07:00+00:00"},
                 {"timestamp_local", "2026-03-05T14:07:00+00:00"},
                 {"timestamp_zone", "UTC"},
                 {"solver_cert", "verified"},
                 {"solver_version", "1.2.0"},
                 {"geometry", Value()},
                 {"parameters", "{\"speed\":80}"},
                 {"attribution_submitter", "ana"},
                 {"attribution_job", 42},
                 {"ai_authored", "1"}};
}

class TwinWriteTest : public solver::testing::SolverTest, public TwinFiles {
 protected:
  TwinWriteTest() : TwinFiles(home_.products_dir()) {}
  void SetUp() override { write_defaults(kWriteSolvers); }

  // products/car/car.usda over layers/prototype, benchmark and design_intent. The prototype
  // layer holds one history line, a custom double cd and a float cl; the design-intent layer
  // a hand-set target of cl and a target of drag_n derived from "img-a".
  fs::path car() const {
    write("car/layers/prototype.usda", usda(R"(over "car"
{
    custom double velmor:current:cd = 0.31
    float velmor:current:cl = 0.04
    string lastUpdated = "2026-01-05T10:00:00+00:00"
    string[] resultsHistory = ["2026-01-05T10:00:00+00:00|domain=aero|local=2026-01-05T10:00:00+00:00|tz=UTC|cd=0.310000|solver=cfd|run=0123456789ab"]
})", {}, ""));
    write("car/layers/benchmark.usda", usda("over \"car\"\n{\n}", {}, ""));
    write("car/layers/design_intent.usda", usda(R"(over "car"
{
    double target_drag_n_nominal = 400
    double velmor:product:mass = 1400
    double velmor:target:cl = 0.06
    string velmor:target_src:drag_n = "img-a"
})", {}, ""));
    return write("car/car.usda",
                 usda("def Xform \"car\"\n{\n    double mass = 1500\n}",
                      {"layers/prototype.usda", "layers/benchmark.usda", "layers/design_intent.usda"}));
  }

  // What the product twin logged.
  std::vector<testkit::LogRecord> twin_records() const {
    std::vector<testkit::LogRecord> out;
    for (const testkit::LogRecord& r : records())
      if (r.logger == "velmor.core.product_twin") out.push_back(r);
    return out;
  }

  // Every file below the product's directory, by path relative to it, with its bytes; the
  // writers' empty lock file beside the root (".car.usda.lock") is no content and left out.
  static std::map<std::string, std::string> files_below(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      const bool lock_file = name.starts_with(".") && name.ends_with(".usda.lock") && fs::is_empty(e.path());
      if (e.is_regular_file() && !lock_file) out[fs::relative(e.path(), dir).string()] = files::read(e.path());
    }
    return out;
  }

  // The value the layer's spec of /car authors for `name` (null when none).
  static Value layer_value(const fs::path& layer_file, const std::string& name, const std::string& prim = "/car") {
    usd::LayerHandle layer = usd::Layer::FindOrOpen(layer_file.string());
    usd::AttributeSpecHandle attr = layer->GetAttributeAtPath(usd::Path(prim).AppendProperty(name));
    return attr ? record_value(attr->GetDefaultValue()) : Value();
  }

  // The file reads again with velmor/usd, writes back the same bytes, and passes usda_probe.
  static void expect_reads(const fs::path& file) {
    const std::string text = files::read(file);
    usd::LayerHandle layer = usd::Layer::CreateAnonymous();
    layer->ImportFromString(text);
    EXPECT_EQ(layer->ExportToString(), text) << file;
    process::Result probe = process::run({testkit::tool_path("usda_probe"), "check", file.string()},
                                         {.timeout = std::chrono::seconds(60)});
    EXPECT_EQ(probe.outcome, process::Outcome::completed);
    EXPECT_EQ(probe.returncode, 0) << file << ": " << probe.err;
  }
};

}  // namespace velmor::product_twin::testing
