#include "velmor/platform/schema.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"

using namespace velmor;

namespace {

class SchemaTest : public platform_test::PlatformTest {};

TEST_F(SchemaTest, KpiLookupIgnoresCase) {
  const Value result = Mapping{{"status", "success"},
                               {"CD", 0.29},
                               {"Cl", -0.1},
                               {"cl", 0.2},
                               {"ΔCP", 1.0},
                               {"lift", nullptr},
                               {"aero", Mapping{{"cm", 0.01}}},
                               {7, "seven"}};
  struct Case {
    const char* key;
    std::optional<Value> expected;
  } cases[] = {
      {"cd", 0.29},
      {"Cd", 0.29},
      {"CD", 0.29},
      {"cl", 0.2},             // written exactly as asked wins over an earlier fold match
      {"CL", -0.1},            // otherwise the first match in the record's order
      {"δcp", 1.0},            // Unicode letters fold too
      {"lift", std::nullopt},  // null counts as not there
      {"cm", std::nullopt},    // only the top level is searched
      {"drag", std::nullopt},
      {"7", std::nullopt},
  };
  platform::KpiLookup lookup(result);  // folds once, answers the same
  for (const Case& c : cases) {
    EXPECT_EQ(platform::get_kpi(result, c.key), c.expected) << c.key;
    EXPECT_EQ(lookup(c.key), c.expected) << c.key;
  }
  EXPECT_EQ(platform::get_kpi(Value(), "cd"), std::nullopt);
  EXPECT_EQ(platform::KpiLookup(Value())("cd"), std::nullopt);
  EXPECT_EQ(platform::get_kpi(List{Mapping{{"cd", 1}}}, "cd"), std::nullopt);
}

TEST_F(SchemaTest, ExtractKeepsDeclaredKpisFoundInTheResult) {
  const Value result = Mapping{{"Cl", 0.1}, {"CD", 0.29}, {"cm_pitch", nullptr}, {"extra", 5}};
  const Value spec = Mapping{{"cd", Mapping{{"unit", ""}}},
                             {"cl", Mapping{{"unit", ""}}},
                             {"cm_pitch", Mapping{}},
                             {"cdA", Mapping{}}};
  const Mapping kpis = platform::extract_kpis(result, spec);
  // The KPI list's keys and order, not the result's.
  ASSERT_EQ(kpis.size(), 2u);
  EXPECT_EQ(kpis.entries()[0].first, Value("cd"));
  EXPECT_EQ(kpis.entries()[0].second, Value(0.29));
  EXPECT_EQ(kpis.entries()[1].first, Value("cl"));
  EXPECT_EQ(kpis.entries()[1].second, Value(0.1));

  EXPECT_TRUE(platform::extract_kpis(result, Mapping{{"lift", Mapping{}}}).empty());
  EXPECT_TRUE(platform::extract_kpis(result, Mapping{}).empty());
  EXPECT_TRUE(platform::extract_kpis(result, Value()).empty());
  EXPECT_TRUE(platform::extract_kpis(Value(), spec).empty());
}

TEST_F(SchemaTest, ReplacedLookupServesExtractionAndLookups) {
  platform::Services s;
  s.get_kpi = [](const Value&, const std::string& key) -> std::optional<Value> {
    // Built in place: moving a Value here makes GCC 12 with the sanitizers warn, wrongly, of
    // uninitialized memory.
    if (key == "cd") return std::optional<Value>(std::in_place, 1.5);
    return std::nullopt;
  };
  platform::ScopedServices scope(std::move(s));
  EXPECT_EQ(platform::KpiLookup(Mapping{{"CD", 9}})("cd"), Value(1.5));
  EXPECT_EQ(platform::extract_kpis(Mapping{}, Mapping{{"cd", Mapping{}}, {"cl", Mapping{}}}),
            (Mapping{{"cd", 1.5}}));
}

}  // namespace
