/*
 * Tests load_product and design_intent_keys. load_product turns a twin's default prim into a flat
 * record. It reduces attribute names to keys by namespace rank, mirrors targets as target_ keys
 * and synthesises tolerance bands, then adds usd_file and _design_keys. design_intent_keys scans
 * the text of the design_intent layer, or of the root when that layer cannot be read, for declared
 * names. load_flat writes a one-prim twin in a fresh fixture for each case.
 */
#include "velmor/core/product_twin/load.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>

#include "core/product_twin_testing.hpp"
#include "support/counted_new/counted_new.hpp"
#include "velmor/core/product_twin/values.hpp"
#include "velmor/support/errors.hpp"
#include "velmor/support/pytext.hpp"
#include "velmor/usd/error.hpp"

namespace velmor::product_twin {
namespace {

using namespace testing;


// The record of a flat twin whose default prim "car" holds `attributes`.
ProductSpec load_flat(const std::string& attributes, const std::string& type = "") {
  TwinFixture twin;
  std::string prim = "def " + (type.empty() ? "" : type + " ") + "\"car\"\n{\n" + attributes + "\n}";
  return load_product(twin.write("car/car.usda", usda(prim)));
}

TEST(LoadProduct, ReadsTheWorkedExampleTwin) {
  TwinFixture twin;
  twin.copy("demo");
  CurrentDir cwd(twin.products().parent_path());
  // The band entries come from target_range_km = 500 and a tolerance of 25, giving 475, 500 and
  // 525. _design_keys is always last.
  EXPECT_THAT(shown(load_product("products/demo/demo.usda")),
              ::testing::ElementsAre("velmor_target_src_range_km: 'img-a|img-b'",  //
                                     "range_km: 489.5",                            //
                                     "target_range_km: 500.0",                     //
                                     "range_km_tol: 25.0",                         //
                                     "target_range_km_tol: 25.0",                  //
                                     "domain: 'aero'",                             //
                                     "mass: 1850.0",                               //
                                     "lastUpdated: '2026-01-05T10:00:00+00:00'",   //
                                     "target_range_km_min: 475.0",                 //
                                     "target_range_km_nominal: 500.0",             //
                                     "target_range_km_max: 525.0",                 //
                                     "usd_file: 'products/demo/demo.usda'",        //
                                     "_design_keys: ['domain', 'mass']"));
  // usd_file is the given path after cleaning, not the resolved one.
  EXPECT_EQ(entry(load_product("products/./demo//demo.usda"), "usd_file"), Value("products/demo/demo.usda"));
}

// velmor:current beats velmor:target for the plain key, and a target is also kept under
// target_<key>. velmor:product beats an unnamespaced name. In the a_b:c case, the one listed first
// in the text wins, because ':' sorts before '_'. Only time samples give None, and a declaration
// without a value is left out. An authored usd_file is replaced by the real one.
TEST(LoadProduct, RanksNamespacesAndKeysOtherNames) {
  struct Case {
    const char* attributes;
    std::vector<std::string> expected;  // without usd_file and _design_keys
  } cases[] = {
      {"double velmor:current:cd = 0.31\n double velmor:target:cd = 0.3",
       {"cd: 0.31", "target_cd: 0.3"}},
      {"double velmor:target:cd = 0.3", {"cd: 0.3", "target_cd: 0.3"}},
      {"string velmor:target:note = \"a target's text of some length\"",
       {"note: \"a target's text of some length\"", "target_note: \"a target's text of some length\""}},
      {"string velmor:current:note = \"now\"\n string velmor:target:note = \"a target's text of some length\"",
       {"note: 'now'", "target_note: \"a target's text of some length\""}},
      {"double velmor:product:cd = 0.3", {"cd: 0.3"}},
      {"double mass = 1500\n double velmor:product:mass = 1850", {"mass: 1850.0"}},
      // Another namespace wins over a ranked entry of the same key.
      {"int foo:bar = 1\n int velmor:current:foo_bar = 2", {"foo_bar: 1"}},
      // Two names with one key: the later in listing order wins.
      {"int a_b:c = 2\n int a:b_c = 1", {"a_b_c: 2"}},
      {"double velmor:current = 1", {"current: 1.0"}},
      {"double other:current:cd = 1", {"cd: 1.0"}},
      {"double velmor:product:engine:power = 90", {"power: 90.0"}},
      {"bool velmor:aiAuthored = true\n string velmor:baseline:history = \"x\"",
       {"velmor_aiAuthored: True", "velmor_baseline_history: 'x'"}},
      // Only time samples: listed with null; declared without a value: absent.
      {"double velmor:current:cd.timeSamples = { 1: 0.3 }\n double velmor:current:cl", {"cd: None"}},
      {"string usd_file = \"mine\"", {}},
      {"int[] counts = [1, 2]\n float3 size = (1, 2, 0.5)\n token kind = \"sedan\"",
       {"counts: [1, 2]", "kind: 'sedan'", "size: [1.0, 2.0, 0.5]"}},
  };
  for (const Case& c : cases) {
    ProductSpec rec = load_flat(c.attributes);
    // usd_file and _design_keys are erased so that each case lists only the entries derived from
    // attributes.
    ASSERT_TRUE(rec.contains("usd_file")) << c.attributes;
    EXPECT_TRUE(entry(rec, "usd_file").as_string().ends_with("car/car.usda"));
    rec.erase("usd_file");
    rec.erase("_design_keys");
    EXPECT_EQ(shown(rec), c.expected) << c.attributes;
  }
}

// The allocations of a load of a twin whose history holds `lines` texts, once the process's own
// first-use tables are made.
std::int64_t allocations_of_a_load(int lines) {
  std::string history;
  for (int i = 0; i < lines; ++i)
    history += (i ? ", \"" : "\"") + std::string("2025-01-01T00:00:00+00:00|domain=aero|sid=h") + std::to_string(i) + "\"";
  TwinFixture twin;
  const fs::path root = twin.write("car/car.usda", usda("def \"car\"\n{\n string[] resultsHistory = [" + history + "]\n}"));
  // This first load makes the process's one-off tables, so the count covers only the second load.
  load_product(root);
  const std::int64_t before = testkit::allocations();
  const ProductSpec rec = load_product(root);
  const std::int64_t allocations = testkit::allocations() - before;
  EXPECT_EQ(entry(rec, "resultsHistory").as_list().size(), static_cast<std::size_t>(lines));
  return allocations;
}

// A text of the history is one block in the layers and one in the record, and no other: every
// further copy is as many blocks again that a host's heap takes and gives back at each load.
TEST(LoadProduct, AllocatesEachHistoryTextOnceForTheLayersAndOnceForTheRecord) {
  // The difference between 2000 and 1000 texts cancels the fixed costs of a load, leaving about
  // two blocks per text plus 50 for slack.
  const std::int64_t per_thousand_texts = allocations_of_a_load(2000) - allocations_of_a_load(1000);
  EXPECT_LE(per_thousand_texts, 2 * 1000 + 50);
}

// min is nominal − tol and max is nominal + tol, and true counts as 1. A negative tolerance is not
// swapped (1.5 above 0.5), and a text target or an empty KPI name gives no band. The existing
// target_cd_max of 9 keeps its place, and 0.3 − 0.1 shows its float error. In the last case cd_tol
// is 0.1 and target_cd_tol is 0.2, so the band is 1 ± 0.2.
TEST(LoadProduct, SynthesisesBandsWhereTheirKeysAreFree) {
  struct Case {
    const char* attributes;
    std::vector<std::string> bands;  // the "target_*_min/_nominal/_max" entries, in order
  } cases[] = {
      {"double target_cd = 0.3\n double cd_tol = 0.05", {"target_cd_min: 0.25", "target_cd_nominal: 0.3", "target_cd_max: 0.35"}},
      {"int target_cd = 3\n double cd_tolerance = 0.5", {"target_cd_min: 2.5", "target_cd_nominal: 3.0", "target_cd_max: 3.5"}},
      {"bool target_cd = true\n int cd_tol = 1", {"target_cd_min: 0.0", "target_cd_nominal: 1.0", "target_cd_max: 2.0"}},
      {"string target_cd = \"0.3\"\n double cd_tol = 0.05", {}},
      {"double target_cd = 1\n double cd_tol = -0.5", {"target_cd_min: 1.5", "target_cd_nominal: 1.0", "target_cd_max: 0.5"}},
      {"double _tol = 1\n double target__tol = 1", {}},
      {"double target_tol = 2", {"target_tol_min: 0.0", "target_tol_nominal: 2.0", "target_tol_max: 4.0"}},
      // A bound already there stays.
      {"double target_cd = 0.3\n double cd_tol = 0.1\n double target_cd_max = 9", {"target_cd_max: 9.0", "target_cd_min: 0.19999999999999998", "target_cd_nominal: 0.3"}},
      // Two tolerances of one KPI: the later in record order gives the band.
      {"double velmor:current:cd_tol = 0.1\n double velmor:target:cd = 1\n double velmor:target:cd_tol = 0.2",
       {"target_cd_min: 0.8", "target_cd_nominal: 1.0", "target_cd_max: 1.2"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> bands;
    for (const std::string& line : shown(load_flat(c.attributes)))
      if (line.starts_with("target_") && (line.find("_min:") != std::string::npos || line.find("_nominal:") != std::string::npos ||
                                          line.find("_max:") != std::string::npos))
        bands.push_back(line);
    EXPECT_EQ(bands, c.bands) << c.attributes;
  }
}

// An Xform prim adds its schema's fallback values for purpose and visibility even though they are
// unauthored.
TEST(LoadProduct, TypedPrimsContributeTheirSchemaFallbacks) {
  ProductSpec rec = load_flat("double x = 1", "Xform");
  EXPECT_EQ(entry(rec, "purpose"), Value("default"));
  EXPECT_EQ(entry(rec, "visibility"), Value("inherited"));
}

TEST(LoadProduct, WithoutAValidDefaultPrimIsEmpty) {
  TwinFixture twin;
  EXPECT_TRUE(load_product(twin.write("a/a.usda", usda("def \"car\"\n{\n    double x = 1\n}", {}, ""))).empty());
  EXPECT_TRUE(load_product(twin.write("b/b.usda", usda("def \"car\"\n{\n}", {}, "truck"))).empty());
}

// A missing root and a root with broken syntax both raise usd::Error.
TEST(LoadProduct, AMissingOrBrokenRootRaises) {
  TwinFixture twin;
  EXPECT_THROW(load_product(twin.products() / "none" / "none.usda"), usd::Error);
  EXPECT_THROW(load_product(twin.write("bad/bad.usda", "#usda 1.0\ndef \"car\" {")), usd::Error);
}

// In these cases a declaration counts only when it is an unprefixed double, string, int, bool or
// float followed by a name and "=". velmor:product:a:b gives b, and a plain name is kept as it
// stands. Other namespaces, velmor:target, token, arrays, float3, time samples, declarations
// without a value and unknown types give nothing.
TEST(DesignKeys, ComeFromTheDesignIntentDeclarations) {
  struct Case {
    const char* text;
    std::set<std::string> keys;
  } cases[] = {
      {"double velmor:product:mass = 1\nstring velmor:product:domain = \"aero\"\ndouble velmor:target:cd = 0.3",
       {"mass", "domain"}},
      {"custom double velmor:product:x = 1\nuniform double velmor:product:y = 1\ntoken velmor:product:z = \"a\"\n"
       "double[] velmor:product:w = [1]\nfloat3 velmor:product:v = (1, 2, 3)",
       {}},
      {"   double \t velmor:product:a:b   = 2\nstring note = \"x\"\nint n =1", {"b", "note", "n"}},
      {"double velmor:product:t.timeSamples = {1: 2}\ndouble velmor:product:u\nbool flag = true", {"flag"}},
      {"double other:product:m = 1\nintx y = 1\n  integer k = 1", {}},
      // Line starts come after "\n", "\r\n" and a lone "\r".
      {"def \"car\" {\r\n    int a = 1\r    float b = 2\n}", {"a", "b"}},
      // White space may run across lines, as the pattern's \s does.
      {"double\nacross = 1\n\u3000bool wide = true", {"across", "wide"}},
  };
  for (const Case& c : cases) {
    TwinFixture twin;
    const fs::path root = twin.write("car/car.usda", "#usda 1.0\n");
    // The layer is written as raw text because the scan reads text, not composed attributes.
    twin.write("car/layers/design_intent.usda", c.text);
    EXPECT_EQ(design_intent_keys(root), c.keys) << c.text;
  }
}

TEST(DesignKeys, FallBackToTheRootAndToNothing) {
  TwinFixture twin;
  const fs::path root = twin.write("car/car.usda", usda("def \"car\"\n{\n    double velmor:product:mass = 1\n}"));
  EXPECT_EQ(design_intent_keys(root), std::set<std::string>{"mass"});
  EXPECT_EQ(entry(load_product(root), "_design_keys"), Value(List{"mass"}));
  EXPECT_TRUE(design_intent_keys(twin.products() / "none" / "none.usda").empty());
  // A directory in the layer's place counts as no layer, so the keys come from the root again.
  fs::create_directories(twin.products() / "car/layers/design_intent.usda");  // not a regular file
  EXPECT_EQ(design_intent_keys(root), std::set<std::string>{"mass"});
}

// 0xff is invalid UTF-8, and the failed scan fails the whole load.
TEST(DesignKeys, TextThatIsNotUtf8FailsTheLoad) {
  TwinFixture twin;
  const fs::path root = twin.write("car/car.usda", usda("def \"car\"\n{\n}"));
  twin.write("car/layers/design_intent.usda", "double velmor:product:m = 1 # \xff\n");
  EXPECT_THROW(load_product(root), ValueError);
}

}  // namespace
}  // namespace velmor::product_twin
