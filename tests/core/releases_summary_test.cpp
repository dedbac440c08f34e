/*
 * Checks build_validation_summary on flat twins built by ReleaseTest. Each test writes a product
 * prim with velmor:target: bounds and a resultsHistory string array, opens the stage and compares
 * the one-line verdict. The expectations show that the summary judges only the last history line
 * of each domain. It pairs each KPI field with its _min/_max targets, names the failed KPIs in
 * parentheses, and prints "(no gate results recorded)" when nothing can be judged. One composed
 * stage checks which sublayer's history counts, and a target that is not numeric text must raise
 * ValueError.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/releases_testing.hpp"
#include "velmor/core/releases.hpp"
#include "velmor/usd/stage.hpp"

namespace velmor::releases {
namespace {

using namespace testing;

// A history line of the aero domain (or `domain`) carrying `fields`.
std::string line(const std::string& fields, const std::string& domain = "domain=aero") {
  // Every line shares this prefix, so the cases differ only in domain and fields. Passing a domain
  // such as "domain=aero|note=older time" adds extra fields after the domain.
  return "2026-03-05T14:07:09+00:00|" + domain + "|local=2026-03-05T14:07:09+00:00|tz=UTC|" + fields;
}

std::string string_array(const std::vector<std::string>& lines) {
  std::string out = "[";
  // out.size() is 1 only while out holds just "[", so only the first element goes without a comma:
  // {"a", "b"} gives ["a", "b"]. The elements are quoted but not escaped.
  for (const std::string& l : lines) out += (out.size() > 1 ? ", \"" : "\"") + l + "\"";
  return out + "]";
}

class ReleaseSummaryTest : public ReleaseTest {
 protected:
  // The summary of a flat twin whose product prim holds `body`.
  std::string summary(const std::string& body) const {
    // product() writes car/car.usda in the fixture's home, and the summary is built from the stage
    // opened on that file.
    return build_validation_summary(*usd::Stage::Open(product(body).string()));
  }
};

TEST_F(ReleaseSummaryTest, JudgesTheLatestLineOfEachDomain) {
  // The targets use several USD value types (double, float, int, string, bool), an inverted range
  // where min is above max, and a declaration with no value. The results show that
  // solver_iterations, status_code and override_speed are never judged, although they have
  // targets.
  const std::string targets = R"(
    double velmor:target:cd_min = 0.25
    double velmor:target:cd_max = 0.30
    float velmor:target:cl_max = 0.2
    int velmor:target:lap_s_max = 90
    string velmor:target:downforce_min = "100"
    bool velmor:target:flag_min = 1
    double velmor:target:solver_iterations_max = 1
    double velmor:target:status_code_max = -1
    double velmor:target:override_speed_max = 1
    double velmor:target:inverted_min = 2
    double velmor:target:inverted_max = 1
    double velmor:target:empty_min)";
  struct Case {
    std::vector<std::string> history;
    std::string expected;
  };
  // Worked example for the mixed case: downforce 150 meets the string target "100", and flag 0
  // fails min 1. Inverted 1.5 fails the range [2, 1], and cd 0.3e0 lies inside [0.25, 0.30]. Empty
  // has no bound and cl=abc is not a number, so neither is counted. That gives 2 of 4 passing.
  // Keys are trimmed and case-folded, the later duplicate wins, and the later domain field wins.
  // "Aero", or a line with no domain field, yields nothing.
  const std::vector<Case> cases = {
      {{line("cd=0.31|cl=0.10")}, "aero 1/2 pass (cd FAIL)"},
      {{line("cd=0.25|cl=0.2")}, "aero 2/2 pass"},  // bounds inclusive
      {{line("cd=nan|cl=-inf")}, "aero 1/2 pass (cd FAIL)"},
      {{line("lap_s=88", "domain=dynamics"), line("cd=0.28")}, "aero 1/1 pass \u00b7 dynamics 1/1 pass"},
      {{line("cd=0.20|cl=0.1"), line("cd=0.28", "domain=aero|note=older time")}, "aero 1/1 pass"},
      {{line(" Cd =0.4|CD=0.28|cl=0.3")}, "aero 1/2 pass (cl FAIL)"},  // later value, first place
      {{line("solver_iterations=12|status_code=0|override_speed=30|solver=cfd|run=abc")}, "(no gate results recorded)"},
      {{line("cd=0.26", "domain=Aero"), line("cd=0.26", "type=aero")}, "(no gate results recorded)"},
      {{line("cd=0.26", "domain=Aero|domain=aero-2")}, "aero-2 1/1 pass"},
      {{"domain=aero|cd=0.4"}, "aero 0/1 pass (cd FAIL)"},
      {{line("downforce=150|flag=0|inverted=1.5|empty=3|cd=0.3e0|cl=abc")},
       "aero 2/4 pass (flag, inverted FAIL)"},
      {{line("timestamp=1|domain=aero|mass=3")}, "(no gate results recorded)"},
      // Only plain ASCII decimals are numbers: no digit groups, no other scripts' digits.
      {{line("cd=1_0|cl=0.1")}, "aero 1/1 pass"},
      {{line("cd=\u0660.\u0662\u0668|cl=0.1")}, "aero 1/1 pass"},
      {{}, "(no gate results recorded)"},
  };
  for (const Case& c : cases) {
    // An empty history is traced as an empty string.
    SCOPED_TRACE(c.history.empty() ? "" : c.history.back());
    // The newline and indent put resultsHistory on its own line after the target block.
    EXPECT_EQ(summary(targets + "\n    string[] resultsHistory = " + string_array(c.history)), c.expected);
  }
}

TEST_F(ReleaseSummaryTest, NothingToJudge) {
  // The bodies are: no history, a declared but unassigned array, a single string instead of an
  // array, and an int array. None of them yields a judged line.
  for (const std::string& body : {std::string(""), std::string("string[] resultsHistory"),
                                  std::string("string resultsHistory = \"domain=aero|cd=1\"\n double velmor:target:cd_min = 0"),
                                  std::string("int[] resultsHistory = [1]")}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(summary(body), "(no gate results recorded)");
  }
  // This file is written directly, with an empty car prim and no product body.
  const fs::path flat = twin.write("car/flat.usda", usda("def Xform \"car\"\n{\n}", {}, ""));
  EXPECT_EQ(build_validation_summary(*usd::Stage::Open(flat.string())), "(no gate results recorded)");
}

TEST_F(ReleaseSummaryTest, StrongestLayersHistoryCountsAndBadBoundRaises) {
  twin.write("car/layers/prototype.usda",
             usda("over \"car\"\n{\n    string[] resultsHistory = [\"" + line("cd=0.4") + "\"]\n}", {}, ""));
  twin.write("car/layers/benchmark.usda",
             usda("over \"car\"\n{\n    string[] resultsHistory = [\"" + line("cl=0.4") + "\"]\n}", {}, ""));
  const fs::path root = twin.write("car/car.usda", usda("def Xform \"car\"\n{\n    double velmor:target:cd_max = 0.3\n"
                                                        "    double velmor:target:cl_max = 0.3\n}",
                                                        {"layers/prototype.usda", "layers/benchmark.usda"}));
  // The layer listed first (prototype) wins, so only its cd=0.4 line is judged against cd_max 0.3.
  // Benchmark's cl line is not counted.
  EXPECT_EQ(build_validation_summary(*usd::Stage::Open(root.string())), "aero 0/1 pass (cd FAIL)");
  // A string bound is accepted only if its text parses as a number: "100" worked above, "abc"
  // raises.
  EXPECT_THROW(summary("string velmor:target:cd_max = \"abc\"\n string[] resultsHistory = [\"" + line("cd=1") + "\"]"),
               ValueError);
}

}  // namespace
}  // namespace velmor::releases
