// Scenario tests: applicability, a solver's tests, the catalog and validated presets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/solver_served_fixture.hpp"

namespace velmor::solver::testing {
namespace {

using ::testing::ElementsAre;

constexpr const char* kMulti = R"(name: multi
kpis: {cd: {}, lap_time: {}}
products:
  sedan:
    domain: aero
    inputs:
      speed: {type: float, default: 40.0, min: 10, max: 90}
      ground: {type: bool}
      label: {type: str}
      geometry: {type: path}
  track_car:
    domain: dynamics
    inputs:
      laps: {type: int, min: 1}
  coupe:
    domain: aero
    inputs:
      speed: {type: float}
tests:
  highway: {description: Highway cruise, parameters: {speed: 33.3, ground: true}, products: [sedan, coupe]}
  any: {description: Every product, parameters: {}}
  lap: {description: Hot lap, parameters: {laps: 3}, products: [track_car]}
  slow: {parameters: {speed: 5}, products: [sedan]}
  labelled: {parameters: {label: true}, products: [sedan]}
  with_file: {parameters: {geometry: /etc/hostname}, products: [sedan]}
  ghost: {parameters: {x: 1}, products: [van]}
)";

constexpr const char* kAeroB = R"(name: aero-b
kpis: {cd: {}}
products:
  sedan: {domain: aero, inputs: {speed: {type: float}}}
tests:
  zeta: {parameters: {speed: 1}, products: [sedan]}
  alpha: {parameters: {speed: 2}, products: [sedan]}
)";

class ScenarioTestsTest : public ServedSolversTest {
 protected:
  void SetUp() override {
    serve("multi", kMulti);
    serve("aero-b", kAeroB);
    serve("plain", "name: plain\nkpis: {cd: {}}\nproducts: {sedan: {domain: aero}}\n");
  }
  std::string refusal(const std::string& alias, const std::string& test, const std::string& product) {
    Answer a = resolve_test_preset(alias, test, product);
    EXPECT_FALSE(a.value.has_value());
    return a.message.value_or("(accepted)");
  }
};

TEST_F(ScenarioTestsTest, Applicability) {
  const Value some = Mapping{{"products", List{"sedan", "coupe"}}};
  EXPECT_TRUE(test_applies_to(some, "sedan"));
  EXPECT_FALSE(test_applies_to(some, "Sedan"));
  EXPECT_FALSE(test_applies_to(some, "van"));
  EXPECT_TRUE(test_applies_to(some, ""));  // no product named: every test applies
  EXPECT_TRUE(test_applies_to(Mapping{{"products", List{}}}, "van"));
  EXPECT_TRUE(test_applies_to(Mapping{}, "van"));
  EXPECT_TRUE(test_applies_to(Mapping{{"products", nullptr}}, "van"));
}

TEST_F(ScenarioTestsTest, SolverTestsAllOrForOneProduct) {
  RecordPtr all = get_solver_tests("multi");
  EXPECT_EQ(all.get(), &get_solver_config("multi")->get("tests"));  // the record's own mapping
  EXPECT_THAT(keys(*get_solver_tests("multi", "sedan")),
              ElementsAre("highway", "any", "slow", "labelled", "with_file"));
  EXPECT_THAT(keys(*get_solver_tests("multi", "Sedan")), ElementsAre("any"));
  EXPECT_THAT(keys(*get_solver_tests("plain")), ElementsAre());
  EXPECT_THAT(keys(*get_solver_tests("nobody", "sedan")), ElementsAre());
}

TEST_F(ScenarioTestsTest, CatalogMatchesTheGoldenFile) {
  std::vector<Value> rows = tests_catalog();
  expect_golden("solver_tests_catalog.yaml", yaml::dump(List(rows.begin(), rows.end())));
}

TEST_F(ScenarioTestsTest, PresetsConvertToTheDeclaredTypes) {
  Answer highway = resolve_test_preset("multi", "highway", "sedan");
  ASSERT_TRUE(highway.ok()) << *highway.message;
  EXPECT_EQ(*highway.value, Value(Mapping{{"speed", 33.3}, {"ground", true}}));
  // A truth value travels as "true": a bool input reads it back, a text input keeps the text.
  EXPECT_EQ(*resolve_test_preset("multi", "labelled", "sedan").value, Value(Mapping{{"label", "true"}}));
  EXPECT_EQ(*resolve_test_preset("multi", "lap", "track_car").value, Value(Mapping{{"laps", 3}}));
  EXPECT_EQ(*resolve_test_preset("multi", "any", "").value, Value(Mapping{}));
  EXPECT_EQ(*resolve_test_preset("multi", "any", "coupe").value, Value(Mapping{}));
}

TEST_F(ScenarioTestsTest, RefusalsInTheirExactWords) {
  EXPECT_EQ(refusal("multi", "nope", "sedan"),
            "Unknown test 'nope' for solver 'multi'. Available: any, highway, labelled, slow, with_file");
  EXPECT_EQ(refusal("aero-b", "nope", "van"), "Unknown test 'nope' for solver 'aero-b'. Available: (none declared)");
  EXPECT_EQ(refusal("plain", "nope", "sedan"), "Unknown test 'nope' for solver 'plain'. Available: (none declared)");
  EXPECT_EQ(refusal("nobody", "x", ""), "Unknown test 'x' for solver 'nobody'. Available: (none declared)");
  EXPECT_EQ(refusal("multi", "lap", "sedan"),
            "Test 'lap' is not declared for product 'sedan' by solver 'multi'. Available for this product: any, "
            "highway, labelled, slow, with_file");
  EXPECT_EQ(refusal("aero-b", "zeta", "van"),
            "Test 'zeta' is not declared for product 'van' by solver 'aero-b'. Available for this product: (none "
            "declared)");
  EXPECT_EQ(refusal("multi", "slow", "sedan"), "Test 'slow' for solver 'multi': Parameter 'speed' must be >= 10 (got 5.0)");
  EXPECT_EQ(refusal("multi", "highway", "coupe"),
            "Test 'highway' for solver 'multi': Unknown parameter 'ground' for solver 'multi'. Available: speed");
  EXPECT_EQ(refusal("multi", "highway", ""),
            "Test 'highway' for solver 'multi': Solver 'multi' declares no inputs — cannot use --override");
  // A test's values come from the contract: a path in them is never read from this machine.
  EXPECT_EQ(refusal("multi", "with_file", "sedan"),
            "Test 'with_file' for solver 'multi': parameter 'geometry' is a file input, which a scenario test cannot "
            "set");
}

}  // namespace
}  // namespace velmor::solver::testing
