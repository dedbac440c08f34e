/*
 * Tests the diff functions: diff_against_benchmark compares the product with a named competitor,
 * diff_products compares the records of two twins, and value_delta gives the third element of each
 * entry. Each test builds twins with TwinFixture and renders a diff through shown, which turns
 * every entry into its name and the pytext repr of both sides and the delta. Expectations are
 * therefore plain strings, and ElementsAre checks their order too. not_found_message turns the
 * ValueError for an unknown competitor into text that can be compared.
 */
#include "velmor/core/product_twin/diffs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/product_twin_testing.hpp"
#include "velmor/support/errors.hpp"
#include "velmor/support/pytext.hpp"

namespace velmor::product_twin {
namespace {

using namespace testing;
using ::testing::ElementsAre;

// Keeps the diff's own iteration order, so the ElementsAre checks below test ordering as well as
// content.
std::vector<std::string> shown(const AttributeDiff& diff) {
  std::vector<std::string> out;
  for (const auto& [name, d] : diff)
    out.push_back(name + ": " + pytext::repr(List{d.first, d.second, d.delta}));
  return out;
}

// Returns "no error" when the call does not throw, so a missing throw fails the comparison with a
// readable value instead of passing.
std::string not_found_message(const fs::path& root, const std::string& name) {
  try {
    diff_against_benchmark(root, name);
  } catch (const ValueError& e) {
    return e.what();
  }
  return "no error";
}

TEST(BenchmarkDiff, ComparesTheSharedAttributesOfTheWorkedExample) {
  TwinFixture twin;
  const fs::path root = twin.copy("rivals");
  // The string pair gets None as its delta, and 0.29 - 0.31 keeps its floating point remainder
  // rather than a rounded -0.02.
  EXPECT_THAT(shown(diff_against_benchmark(root, "Rival_A")),
              ElementsAre("lastModifiedBy: ['Velmor', 'Benchmarking', None]",
                          "velmor:current:cd: [0.29, 0.31, -0.020000000000000018]",
                          "velmor:product:mass: [1650, 1720, -70]"));
  EXPECT_EQ(not_found_message(root, "Rival_C"), "Competitor 'Rival_C' not found. Available: ['Rival_A']");
  EXPECT_EQ(not_found_message(root, "not a name"), "Competitor 'not a name' not found. Available: ['Rival_A']");
}

TEST(BenchmarkDiff, NamesTheCompetitorsInTheStagesOrder) {
  TwinFixture twin;
  const fs::path root = twin.write("car/car.usda", usda(R"(def "car"
{
    double x = 1
    def "Competitors"
    {
        def "Zeta"
        {
            double x
            double y = 2
        }
        def "Alpha"
        {
        }
    }
})"));
  // The available names follow the stage's child order, Zeta before Alpha, not alphabetical order.
  EXPECT_EQ(not_found_message(root, "Beta"), "Competitor 'Beta' not found. Available: ['Zeta', 'Alpha']");
  // x has a value only on the product, so the competitor's side is None.
  EXPECT_THAT(shown(diff_against_benchmark(root, "Zeta")), ElementsAre("x: [1.0, None, None]"));

  const fs::path bare = twin.write("van/van.usda", usda("def \"van\"\n{\n}", {}, "van"));
  // Neither a twin with no Competitors prim nor one with no default prim lists any available
  // competitor.
  EXPECT_EQ(not_found_message(bare, "Zeta"), "Competitor 'Zeta' not found. Available: []");
  const fs::path no_default = twin.write("bus/bus.usda", usda("def \"bus\"\n{\n}", {}, ""));
  EXPECT_EQ(not_found_message(no_default, "Zeta"), "Competitor 'Zeta' not found. Available: []");
}

TEST(ValueDelta, SubtractsNumbersOnly) {
  struct Case {
    Value a, b;
    const char* delta;
  } cases[] = {
      {3, 0.5, "2.5"},       {true, false, "1"},   {5, 5, "0"},         {0.5, 0.5, "0.0"},
      {"3", 1, "None"},      {Value(), 1, "None"}, {List{1}, 1, "None"},
      {Value(static_cast<unsigned long long>(18446744073709551615ull)), -1, "18446744073709551616"},
      {Value(static_cast<long long>(INT64_MIN)), 1, "-9223372036854775809"},
  };
  // Worked cases: true minus false gives the integer 1; 5 - 5 gives 0 but 0.5 - 0.5 gives 0.0; a
  // string, a null or a list gives None; unsigned max minus -1 and INT64_MIN minus 1 both come out
  // past 64 bits without wrapping.
  for (const Case& c : cases) EXPECT_EQ(pytext::repr(value_delta(c.a, c.b)), c.delta) << pytext::repr(c.a);
}

class ProductDiff : public ::testing::Test {
 protected:
  // An empty default_prim leaves the twin with no default prim, which
  // ATwinWithoutDefaultPrimHasNothingToCompare relies on.
  fs::path product(const std::string& name, const std::string& attributes, const std::string& default_prim = "p") {
    return twin_.write(name + "/" + name + ".usda", usda("def \"p\"\n{\n" + attributes + "\n}", {}, default_prim));
  }
  TwinFixture twin_;
};

TEST_F(ProductDiff, ComparesEveryNumericKeyBothRecordsHoldSortedByCodePoint) {
  const fs::path a = product("a", "double cd = 0.3\n int Cd = 3\n bool _x = true\n string name = \"a\"\n double only_a = 1");
  const fs::path b = product("b", "double cd = 0.25\n double Cd = 0.5\n bool _x = false\n string name = \"b\"");
  // Code-point order puts "Cd" and "_x" before "cd"; the string "name" and the one-sided only_a
  // are left out; int 3 minus double 0.5 gives 2.5.
  EXPECT_THAT(shown(diff_products(a, b)),
              ElementsAre("Cd: [3, 0.5, 2.5]", "_x: [True, False, 1]", "cd: [0.3, 0.25, 0.04999999999999999]"));
  // Diffing a twin with itself includes only_a, because both records now hold it.
  EXPECT_THAT(shown(diff_products(a, a)), ElementsAre("Cd: [3, 3, 0]", "_x: [True, True, 0]", "cd: [0.3, 0.3, 0.0]",
                                                      "only_a: [1.0, 1.0, 0.0]"));
}

TEST_F(ProductDiff, ComparesTheGivenNamesInTheirOrder) {
  const fs::path a = product("a", "double cd = 0.3\n string name = \"a\"\n double only_a = 1");
  const fs::path b = product("b", "double cd = 0.25\n string name = \"b\"\n double only_b = 2");
  // Given names keep their order, a repeated name appears once, and both non-numeric and one-sided
  // names stay in with a None delta.
  EXPECT_THAT(shown(diff_products(a, b, {"only_b", "name", "cd", "only_a", "name"})),
              ElementsAre("only_b: [None, 2.0, None]", "name: ['a', 'b', None]",
                          "cd: [0.3, 0.25, 0.04999999999999999]", "only_a: [1.0, None, None]"));
  EXPECT_EQ(shown(diff_products(a, b, {})), shown(diff_products(a, b)));
}

TEST_F(ProductDiff, ATwinWithoutDefaultPrimHasNothingToCompare) {
  const fs::path a = product("a", "double cd = 0.3", "");
  const fs::path b = product("b", "double cd = 0.25");
  // The side without a default prim has no record, so no key is shared; naming cd still reports
  // it, with None for the missing side.
  EXPECT_TRUE(diff_products(a, b).empty());
  EXPECT_THAT(shown(diff_products(a, b, {"cd"})), ElementsAre("cd: [None, 0.25, None]"));
}

}  // namespace
}  // namespace velmor::product_twin
