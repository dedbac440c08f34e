// One domain's results written into a twin: the three kinds of save against golden files, the
// KPI list, the failures that leave the files as they were, and the provenance attributes.
#include "velmor/core/product_twin/results_write.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/twin_write_testing.hpp"
#include "velmor/core/product_twin/history.hpp"
#include "velmor/core/product_twin/load.hpp"
#include "velmor/support/errors.hpp"
#include "velmor/usd/stage.hpp"

namespace velmor::product_twin {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::ThrowsMessage;

// Each test starts from the layered car twin and snapshots every file under its folder, so
// changed() can show which files a write touched.
class ResultsWrite : public TwinWriteTest {
 protected:
  void SetUp() override {
    TwinWriteTest::SetUp();
    root = car();
    dir = root.parent_path();
    before = files_below(dir);
  }

  // The files that changed since SetUp, by relative path.
  std::vector<std::string> changed() const {
    std::vector<std::string> out;
    std::map<std::string, std::string> now = files_below(dir);
    // A file counts as changed when it is new or its text differs. A deleted file is not listed,
    // since only the current files are walked.
    for (const auto& [rel, text] : now)
      if (!before.count(rel) || before.at(rel) != text) out.push_back(rel);
    return out;
  }

  // Reads one attribute of /car straight from a single layer file, not from the composed stage.
  Value prototype(const std::string& name) const { return layer_value(dir / "layers/prototype.usda", name); }
  Value design(const std::string& name) const { return layer_value(dir / "layers/design_intent.usda", name); }

  fs::path root, dir;
  std::map<std::string, std::string> before;
};

const Mapping kKpis{{"cd", 0.29}, {"cl", 0.05}, {"drag_n", 412}};

// A full results save. The fixed kAt instant keeps the golden file stable, and the speed snapshot
// marked as override is what puts override_speed into the history line.
DomainWriteOptions results_save() {
  return {.solver = "cfd",
          .provenance = run_provenance(),
          .extra_meta = Mapping{{"mesh", "fine"}},
          .parameters = Mapping{{"speed", Mapping{{"value", 80}, {"default", 60}, {"override", true}}}},
          .now = kAt};
}

// With no save_target the results go to the prototype layer. All three KPIs are written and no
// targets, one info record names the KPIs, the solver and the layer, and only the prototype file
// is rewritten.
TEST_F(ResultsWrite, ResultsSaveIntoPrototype) {
  DomainWriteResult r = write_domain_results(root, "aero", kKpis, results_save());
  EXPECT_EQ(r.to_value(), Value(Mapping{{"kpis_written", 3}, {"targets_written", 0}}));
  EXPECT_THAT(changed(), ElementsAre("layers/prototype.usda"));
  solver::testing::expect_golden("twin_write_results_prototype.usda", files::read(dir / "layers/prototype.usda"));
  expect_reads(dir / "layers/prototype.usda");
  EXPECT_THAT(twin_records(), ElementsAre(testkit::LogRecord{
                                  "velmor.core.product_twin", log::Level::info,
                                  "Wrote car results (domain=aero, KPIs=cd, cl, drag_n, solver=cfd, layer=prototype)"}));

  // The composed twin shows the new values; the history reads back with its new line last.
  auto stage = usd::Stage::Open(root.string());
  // The prototype layer declares cl as float, so the stored 0.05 reads back with float precision,
  // hence double(0.05f).
  EXPECT_EQ(record_value(stage->GetDefaultPrim().GetAttribute("velmor:current:cl").Get()), Value(double(0.05f)));
  std::vector<HistoryRecord> history = load_product_history(root);
  // The prototype layer held one history line before. The new line comes second and carries the
  // run id from the provenance and the overridden speed value 80.
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[1].get("run"), Value("9f2c4e1ab37d"));
  EXPECT_EQ(history[1].get("override_speed"), Value(80.0));
}

TEST_F(ResultsWrite, DesignIntentSaveFillsOnlyMissingTargets) {
  // Only missing targets are filled here. product_params mixes numbers with a string and a bool.
  DomainWriteOptions o{.solver = "cfd",
                       .provenance = Mapping{{"solver_image", "img-b"}},
                       .save_target = "design_intent",
                       .only_missing_targets = true,
                       .product_params = Mapping{{"mass", 1500}, {"cd", 0.3}, {"name", "x"}, {"flag", true}},
                       .now = kAt};
  DomainWriteResult r = write_domain_results(root, "aero", Mapping{{"cd", 2.0}, {"cl", 0.05}, {"drag_n", 0}}, o);
  // cd gets bounds, cl is hand-set, drag_n was derived from another image and is refreshed.
  EXPECT_EQ(r.to_value(), Value(Mapping{{"targets_written", 2}, {"kpis_written", 0}}));
  EXPECT_THAT(changed(), ElementsAre("layers/design_intent.usda"));
  solver::testing::expect_golden("twin_write_design_intent.usda", files::read(dir / "layers/design_intent.usda"));
  expect_reads(dir / "layers/design_intent.usda");
  // A design-intent save logs nothing, unlike a prototype save.
  EXPECT_THAT(twin_records(), IsEmpty());

  // The same run again finds every target derived from its own image: nothing more to write.
  before = files_below(dir);
  // Each target's marker now ends with img-b, which counts as derived from this run's own image.
  // So the new cd 2.5 is not written and the nominal stays 2.0.
  EXPECT_EQ(write_domain_results(root, "aero", Mapping{{"cd", 2.5}, {"drag_n", 1}}, o).targets_written, 0);
  EXPECT_EQ(design("target_cd_nominal"), Value(2.0));
  EXPECT_THAT(changed(), IsEmpty());  // saved again, with the same product parameters
}

// With converged false the prototype layer receives none of the KPI values; the golden file fixes
// what it does receive instead.
TEST_F(ResultsWrite, RunThatDidNotConvergeKeepsItsValuesOutOfPrototype) {
  DomainWriteOptions o = results_save();
  o.converged = false;
  DomainWriteResult r = write_domain_results(root, "aero", kKpis, o);
  EXPECT_EQ(r.kpis_written, 0);
  solver::testing::expect_golden("twin_write_not_converged.usda", files::read(dir / "layers/prototype.usda"));
  expect_reads(dir / "layers/prototype.usda");

  // On any other layer the values of such a run are written.
  EXPECT_EQ(write_domain_results(root, "aero", kKpis, {.save_target = "benchmark", .converged = false}).kpis_written, 3);
  EXPECT_EQ(layer_value(dir / "layers/benchmark.usda", "velmor:current:cd"), Value(0.29));
}

// Each case writes to a new flat twin. written lists the attributes that must hold a float. Each
// gets a velmor:provenance:<kpi> label of 'simulated', plus ':<solver>' when a solver is named.
TEST_F(ResultsWrite, SolverDeclarationChoosesTheKpis) {
  struct Case {
    std::string solver;
    Mapping kpis;
    std::vector<std::string> written;  // attributes now holding a value in the prototype layer
    std::string history_kpis;          // the KPI fields of the new line
    std::string tracking;              // the source label
  } cases[] = {
      // no solver, or one the registry does not know: the schema's KPIs in its order
      {"", Mapping{{"downforce", 90}, {"cd", 0.3}}, {"velmor:current:downforce", "velmor:current:cd"},
       "cd=0.300000|downforce=90.000000", "simulated"},
      {"nobody", Mapping{{"cl", 0.1}}, {"velmor:current:cl"}, "cl=0.100000", "simulated:nobody"},
      // a solver's list restricts the write to its KPIs, in its order
      {"lift-only", Mapping{{"cd", 0.3}, {"downforce", 90}, {"cl", 0.1}}, {"velmor:current:cl", "velmor:current:downforce"},
       "cl=0.100000|downforce=90.000000", "simulated:lift-only"},
      // a KPI the domain's schema lacks goes to velmor:current:<kpi>
      {"vd", Mapping{{"lap_s", 81.5}}, {"velmor:current:lap_s"}, "lap_s=81.500000", "simulated:vd"},
  };
  // Log records pile up across the loop, so twin_records()[2] after it belongs to the third case,
  // lift-only, whose message still names cd although cd was not written.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.solver);
    fs::path flat = write("flat/flat.usda", usda("def \"car\"\n{\n}"));
    DomainWriteResult r = write_domain_results(flat, "aero", c.kpis, {.solver = c.solver, .now = kAt});
    EXPECT_EQ(r.kpis_written, static_cast<std::int64_t>(c.written.size()));
    for (const std::string& name : c.written) EXPECT_TRUE(layer_value(flat, name).is_float()) << name;
    // substr(15) drops the 'velmor:current:' prefix (7 + 8 characters), leaving the KPI name.
    for (const std::string& name : c.written)
      EXPECT_EQ(layer_value(flat, "velmor:provenance:" + name.substr(15)), Value(c.tracking));
    // cd stays unauthored where the solver's list excludes it or the caller did not pass it.
    EXPECT_EQ(layer_value(flat, "velmor:current:cd").is_null(), c.solver == "lift-only" || c.solver == "vd" || c.solver == "nobody");
    const std::string line = layer_value(flat, "resultsHistory").as_list().back().as_string();
    // KPI fields follow '|tz=UTC|' with six decimals, in the written order, and a solver field
    // follows only when a solver was given.
    EXPECT_THAT(line, HasSubstr("|tz=UTC|" + c.history_kpis + (c.solver.empty() ? "" : "|solver=" + c.solver)));
    // Removing the flat twin lets the next case start from an empty root.
    fs::remove_all(flat.parent_path());
  }
  // The log record lists every key the caller passed.
  EXPECT_EQ(twin_records()[2].message, "Wrote flat results (domain=aero, KPIs=cd, downforce, cl, solver=lift-only, layer=prototype)");
}

// A root whose only sublayer is not a prototype layer is written like a flat twin. The values and
// the COMPLETE status land in the root, and the log reports solver=unknown when none is given,
// still with layer=prototype.
TEST_F(ResultsWrite, FlatTwinIsWrittenInItsRoot) {
  fs::path flat = write("flat/flat.usda", usda("def \"car\"\n{\n}", {"layers/other.usda"}));
  write("flat/layers/other.usda", usda("over \"car\"\n{\n}", {}, ""));
  EXPECT_EQ(write_domain_results(flat, "aero", Mapping{{"cd", 0.3}}, {.now = kAt}).kpis_written, 1);
  EXPECT_EQ(layer_value(flat, "velmor:current:cd"), Value(0.3));
  EXPECT_EQ(layer_value(flat, "simulationStatus"), Value("COMPLETE"));
  EXPECT_EQ(twin_records().back().message, "Wrote flat results (domain=aero, KPIs=cd, solver=unknown, layer=prototype)");
  expect_reads(flat);
}

// Every case must throw before saving anything and must log nothing. A null cl beside other keys
// is no error, but the absent cd is. 1e300 lies beyond float range, so the float cl attribute
// refuses it.
TEST_F(ResultsWrite, FailuresLeaveEveryFileAsItWas) {
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string message;
  } cases[] = {
      {"unknown domain", [&] { write_domain_results(root, "thermal", kKpis); }, "Unknown domain: thermal. Valid: ['aero', 'dynamics']"},
      {"no KPI value", [&] { write_domain_results(root, "aero", Mapping{{"cl", Value()}, {"other", 1}}); },
       "Missing required KPI 'cd' for domain 'aero'"},
      {"no number", [&] { write_domain_results(root, "aero", Mapping{{"cd", 0.3}, {"cl", "abc"}}); },
       "could not convert string to float: 'abc'"},
      {"history snapshot without value",
       [&] { write_domain_results(root, "aero", kKpis, {.parameters = Mapping{{"speed", Mapping{{"override", true}}}}}); },
       "Parameter snapshot 'speed' has no 'value'"},
      // the prototype layer's cl is a float
      {"value the attribute spec's type refuses", [&] { write_domain_results(root, "aero", Mapping{{"cd", 0.3}, {"cl", 1e300}}); },
       "float"},
      {"listed layer missing", [&] {
         // Deleting the listed benchmark file does not count as a change, since changed() walks
         // only the files that exist.
         fs::remove(dir / "layers/benchmark.usda");
         write_domain_results(root, "aero", kKpis, {.save_target = "benchmark"});
       }, "cannot be opened: no file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
    EXPECT_THAT(changed(), IsEmpty());
  }
  EXPECT_THAT(twin_records(), IsEmpty());
}

// cl is authored here as a string, so writing a float into it throws usd::Error. The layer object
// already open in this process must stay clean and byte-identical.
TEST_F(ResultsWrite, RefusedEditLeavesTheSharedLayerUntouched) {
  // Another holder of the prototype layer in this process must not see half a write.
  write("car/layers/prototype.usda", usda("over \"car\"\n{\n    string velmor:current:cl = \"n/a\"\n}", {}, ""));
  usd::LayerHandle held = usd::Layer::FindOrOpen((dir / "layers/prototype.usda").string());
  const std::string text = held->ExportToString();
  EXPECT_THROW(write_domain_results(root, "aero", kKpis), usd::Error);
  EXPECT_FALSE(held->IsDirty());
  EXPECT_EQ(held->ExportToString(), text);
}

TEST_F(ResultsWrite, AWriteNeverEditsALayerObjectAnotherHolderReads) {
  // A host's thread may be reading the layer it holds at any moment: the write works on its own.
  usd::LayerHandle held = usd::Layer::FindOrOpen((dir / "layers/prototype.usda").string());
  const std::string text = held->ExportToString();
  write_domain_results(root, "aero", kKpis, results_save());
  // After a successful write the held object is still unchanged, yet load_product reports the new
  // cd 0.29.
  EXPECT_FALSE(held->IsDirty());
  EXPECT_EQ(held->ExportToString(), text);
  EXPECT_EQ(*load_product(root).find(Value("cd")), Value(0.29));
}

// A directory in place of the prototype file makes the save fail. The error surfaces as
// usd::Error, and no success record is logged.
TEST_F(ResultsWrite, FailedSaveRaises) {
  usd::LayerHandle held = usd::Layer::FindOrOpen((dir / "layers/prototype.usda").string());
  fs::remove(dir / "layers/prototype.usda");
  fs::create_directory(dir / "layers/prototype.usda");  // the save cannot replace a directory
  EXPECT_THROW(write_domain_results(root, "aero", kKpis), usd::Error);
  EXPECT_THAT(twin_records(), IsEmpty());
}

// A target layer with no spec for the default prim is refused with a RuntimeError naming the prim
// path. A root without a defaultPrim is named with the placeholder text.
TEST_F(ResultsWrite, TargetLayerWithoutTheProductPrim) {
  write("car/layers/prototype.usda", usda("over \"other\"\n{\n}", {}, ""));
  before = files_below(dir);
  EXPECT_THAT([&] { write_domain_results(root, "aero", kKpis); },
              ThrowsMessage<RuntimeError>("Prim /car not found in target layer"));
  fs::path nameless = write("nameless/nameless.usda", usda("def \"car\"\n{\n}", {}, ""));
  EXPECT_THAT([&] { write_domain_results(nameless, "aero", kKpis); },
              ThrowsMessage<RuntimeError>("Prim <no defaultPrim> not found in target layer"));
  EXPECT_THAT(changed(), IsEmpty());
}

// With only_missing_targets a null cd is no error. No KPI is written, yet the status becomes
// COMPLETE and a second line joins the prototype layer's one history line.
TEST_F(ResultsWrite, MissingKpisAreNoErrorWhenOnlyFillingTargets) {
  EXPECT_EQ(write_domain_results(root, "aero", Mapping{{"cd", Value()}}, {.only_missing_targets = true}).kpis_written, 0);
  EXPECT_EQ(prototype("simulationStatus"), Value("COMPLETE"));
  EXPECT_EQ(prototype("resultsHistory").as_list().size(), 2u);
}

// Traced with v = 2.0: cd gets nominal 2.0 and max 2.2 (10% above), cl gets min 1.8 and nominal,
// and drag_n gets all three. At -5.0 the bounds are ±0.5, 10% of the magnitude, and at 0.0 they
// become ±0.01.
TEST_F(ResultsWrite, DesignIntentBounds) {
  struct Case {
    double v;
    std::vector<std::string> cd, cl, drag_n;  // min, nominal, max as texts ("" for absent)
  } cases[] = {
      {2.0, {"", "2.0", "2.2"}, {"1.8", "2.0", ""}, {"1.8", "2.0", "2.2"}},
      {-5.0, {"", "-5.0", "-4.5"}, {"-5.5", "-5.0", ""}, {"-5.5", "-5.0", "-4.5"}},
      {0.0, {"", "0.0", "0.01"}, {"-0.01", "0.0", ""}, {"-0.01", "0.0", "0.01"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    fs::path flat = write("flat/flat.usda", usda("def \"car\"\n{\n}"));
    write_domain_results(flat, "aero", Mapping{{"cd", c.v}, {"cl", c.v}, {"drag_n", c.v}}, {.save_target = "design_intent"});
    for (auto [kpi, expected] : {std::pair{"cd", c.cd}, {"cl", c.cl}, {"drag_n", c.drag_n}}) {
      std::vector<std::string> got;
      for (const char* bound : {"_min", "_nominal", "_max"}) {
        Value v = layer_value(flat, std::string("target_") + kpi + bound);
        // Bounds are rounded to nine digits before formatting, so rounding error in a computed
        // bound does not break the text comparison.
        got.push_back(v.is_null() ? "" : pytext::str(Value(pytext::round_to(v.as_float(), 9))));
      }
      EXPECT_EQ(got, expected) << kpi;
      // No solver_image is given, so each KPI's derived-target marker is the empty string.
      EXPECT_EQ(layer_value(flat, std::string("velmor:target_src:") + kpi), Value(""));
    }
    fs::remove_all(flat.parent_path());
  }
}

// A forced refresh, with only_missing_targets unset, writes all three targets even though the run
// did not converge and cd's marker already names image A.
TEST_F(ResultsWrite, ForcedRefreshMakesNoneOfTheSkipTests) {
  write("car/layers/design_intent.usda", usda(R"(over "car"
{
    double velmor:target:cl = 0.06
    string velmor:target_src:cd = "A"
    string velmor:target_src:drag_n = "A|B"
})", {}, ""));
  DomainWriteOptions o{.provenance = Mapping{{"solver_image", "A"}}, .save_target = "design_intent", .converged = false};
  EXPECT_EQ(write_domain_results(root, "aero", Mapping{{"cd", 1}, {"cl", 1}, {"drag_n", 1}}, o).targets_written, 3);
  // 'A' is already the current image in cd's marker, so the marker stays as it is. drag_n's marker
  // ends in B and gains '|A'.
  EXPECT_EQ(design("velmor:target_src:cd"), Value("A"));
  EXPECT_EQ(design("velmor:target_src:cl"), Value("A"));
  EXPECT_EQ(design("velmor:target_src:drag_n"), Value("A|B|A"));
  EXPECT_EQ(design("velmor:target:cl"), Value(0.06));  // a hand-set target is never written

  // Filling only missing targets, a run that did not converge writes none.
  o.only_missing_targets = true;
  o.provenance = Mapping{{"solver_image", "C"}};
  EXPECT_EQ(write_domain_results(root, "aero", Mapping{{"cd", 2}}, o).targets_written, 0);
  EXPECT_EQ(design("velmor:target_src:cd"), Value("A"));
}

// Only true, 1, 1.0 and the exact strings 'true' and '1' author velmor:aiAuthored = true. Every
// other value, including 'True' and 'yes', leaves the attribute unauthored.
TEST_F(ResultsWrite, AiAuthoredOnlyForTheWordsThatMeanTrue) {
  const std::pair<Value, bool> cases[] = {{true, true},  {1, true},     {1.0, true},   {"true", true}, {"1", true},
                                          {"True", false}, {"yes", false}, {false, false}, {0, false},    {Value(), false}};
  for (const auto& [flag, expected] : cases) {
    SCOPED_TRACE(pytext::repr(flag));
    fs::path flat = write("flat/flat.usda", usda("def \"car\"\n{\n}"));
    write_domain_results(flat, "aero", Mapping{{"cd", 0.3}}, {.provenance = Mapping{{"ai_authored", flag}}});
    EXPECT_EQ(layer_value(flat, "velmor:aiAuthored"), expected ? Value(true) : Value());
    fs::remove_all(flat.parent_path());
  }
}

// write_provenance_attrs stores each value as Python-style text under velmor:provenance:<key>:
// null becomes 'None' and a bool key becomes 'True'. An empty mapping changes nothing.
TEST_F(ResultsWrite, ProvenanceAttributes) {
  auto layer = usd::Layer::CreateAnonymous();
  layer->ImportFromString(usda("over \"car\"\n{\n    double velmor:provenance:a = 1\n}", {}, ""));
  usd::PrimSpecHandle spec = layer->GetPrimAtPath(usd::Path("/car"));
  const std::string text = layer->ExportToString();
  write_provenance_attrs(spec, Mapping{});
  EXPECT_EQ(layer->ExportToString(), text);
  write_provenance_attrs(spec, Mapping{{"b", Value()}, {"c", 0.35}, {true, 80}});
  EXPECT_EQ(layer->ExportToString(), usda(R"(over "car"
{
    double velmor:provenance:a = 1
    string velmor:provenance:b = "None"
    string velmor:provenance:c = "0.35"
    string velmor:provenance:True = "80"
})", {}, "") + "\n");
  // An existing spec keeps its type: a text it cannot hold is refused before anything is written.
  EXPECT_THROW(write_provenance_attrs(spec, Mapping{{"d", "x"}, {"a", "text"}}), usd::Error);
  // d comes first in the mapping yet is absent, so every value is checked before any attribute is
  // created.
  EXPECT_FALSE(spec->GetAttribute("velmor:provenance:d"));

  // On a stage's prim the attribute is created custom, in the namespace given.
  auto record = usd::Layer::CreateAnonymous();
  auto stage = usd::Stage::Open(record);
  // On a stage the new attribute is authored into its edit target, here the anonymous record
  // layer, which is why it is looked up there.
  usd::Prim run = stage->DefinePrim(usd::Path("/car/SimulationRuns/run_1"), "Scope");
  write_provenance_attrs(run, Mapping{{"a", Value()}}, "velmor:run:provenance");
  usd::AttributeSpecHandle a = record->GetAttributeAtPath(usd::Path("/car/SimulationRuns/run_1.velmor:run:provenance:a"));
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->IsCustom());
  EXPECT_EQ(record_value(a->GetDefaultValue()), Value("None"));
}

}  // namespace
}  // namespace velmor::product_twin
