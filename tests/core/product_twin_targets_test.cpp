/*
 * Tests the target helpers and baseline tagging. The helpers read one layer's spec of /car. A
 * target counts as hand-set by its exact velmor:target names, while a velmor:target_src marker
 * holds '|'-separated image ids; the last segment is the current one, and append_origin extends
 * the marker. tag_baseline appends a formatted line to the velmor:baseline:history string array of
 * the prototype layer, or of the root when none is listed. It returns false or throws without
 * touching files when there is no place for the line or a value is no number.
 */
#include "velmor/core/product_twin/targets.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include "core/product_twin_testing.hpp"
#include "support/testkit.hpp"
#include "velmor/core/product_twin/iso_time.hpp"
#include "velmor/support/errors.hpp"
#include "velmor/usd/layer.hpp"

namespace velmor::product_twin {
namespace {

using namespace std::chrono;
using namespace testing;
using ::testing::ElementsAre;

// A layer whose spec of /car holds `attributes`.
struct LayerPrim {
  // The layer member owns the anonymous layer, so the spec returned by operator* lives as long as
  // the LayerPrim. prim_spec's temporary lasts to the end of the full expression, which covers
  // each call below.
  explicit LayerPrim(const std::string& attributes) {
    layer->ImportFromString(usda("over \"car\"\n{\n" + attributes + "\n}", {}, ""));
  }
  const usd::PrimSpec& operator*() const { return *layer->GetPrimAtPath(usd::Path("/car")); }
  usd::LayerHandle layer = usd::Layer::CreateAnonymous();
};
LayerPrim prim_spec(const std::string& attributes) { return LayerPrim(attributes); }

// Hand-set means velmor:target:<kpi> itself or with exactly _min, _max or _nominal appended.
// Authoring without a value is enough, other suffixes are not, and derived target_ attributes with
// a target_src marker do not count.
TEST(HandSetTarget, IsRecognisedByItsExactNamesInThisLayer) {
  struct Case {
    const char* attributes;
    bool hand_set;
  } cases[] = {
      {"double velmor:target:cd = 0.3", true},
      {"double velmor:target:cd_max = 0.3", true},
      {"double velmor:target:cd_min", true},  // authored without a value
      {"double velmor:target:cd_nominal = 1", true},
      {"double velmor:target:cdx = 0.3", false},
      {"double velmor:target:cd_front = 0.3", false},
      {"double velmor:target:cd_lift = 0.3", false},
      {"double velmor:target:cd_tol = 0.3", false},
      {"double target_cd_min = 0.3\n string velmor:target_src:cd = \"a\"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(layer_hand_set_target(*prim_spec(c.attributes), "cd"), c.hand_set) << c.attributes;
}

TEST(TargetSrcCurrent, IsTheLastSegment) {
  struct Case {
    Value record;
    const char* current;
  } cases[] = {{Value(), ""}, {"", ""}, {"A", "A"}, {"A|B", "B"}, {"A|", ""}, {"A | B", " B"}};
  // Traced: 'A | B' splits at the last '|' into ' B' with the space kept, and 'A|' gives an empty
  // current. Null and empty give '', and a non-string raises TypeError.
  for (const Case& c : cases) EXPECT_EQ(target_src_current(c.record), c.current);
  EXPECT_THROW(target_src_current(Value(1.5)), TypeError);
}

TEST(DerivedTargetImage, ReadsThisLayersMarker) {
  // nullopt means this layer has no marker. A marker without a value reads as '', and a token
  // marker is read like a string.
  EXPECT_EQ(layer_derived_target_image(*prim_spec("double target_cd_min = 1"), "cd"), std::nullopt);
  EXPECT_EQ(layer_derived_target_image(*prim_spec("string velmor:target_src:cd"), "cd"), "");
  EXPECT_EQ(layer_derived_target_image(*prim_spec("string velmor:target_src:cd = \"\""), "cd"), "");
  EXPECT_EQ(layer_derived_target_image(*prim_spec("string velmor:target_src:cd = \"A|B\""), "cd"), "B");
  EXPECT_EQ(layer_derived_target_image(*prim_spec("token velmor:target_src:cd = \"A\""), "cd"), "A");
  EXPECT_THROW(layer_derived_target_image(*prim_spec("double velmor:target_src:cd = 1"), "cd"), TypeError);
}

// The image is appended after '|' unless it already is the current last segment. 'A|B' + 'B'
// stays, 'A|B' + 'A' becomes 'A|B|A', and 'A' + '' becomes 'A|' because the current 'A' differs
// from ''.
TEST(AppendOrigin, AddsTheImageUnlessItIsCurrent) {
  struct Case {
    const char* previous;
    const char* image;
    const char* marker;
  } cases[] = {{"A", "B", "A|B"}, {"A|B", "B", "A|B"}, {"A|B", "A", "A|B|A"},
               {"", "B", "B"},    {"A", "", "A|"},     {"", "", ""},  {"A|", "", "A|"}};
  for (const Case& c : cases) EXPECT_EQ(append_origin(c.previous, c.image), c.marker) << c.previous << " + " << c.image;
}

class Baseline : public ::testing::Test {
 protected:
  fs::path twin(const std::vector<std::string>& sublayers) {
    return twin_.write("car/car.usda", usda("def \"car\"\n{\n}", sublayers));
  }
  fs::path prototype(const std::string& body = "over \"car\"\n{\n}") {
    return twin_.write("car/layers/prototype.usda", usda(body, {}, ""));
  }
  // An absent history attribute, or a value that is not a list of texts, reads as no lines.
  static std::vector<std::string> lines(const fs::path& layer_file) {
    auto layer = usd::Layer::FindOrOpen(layer_file.string());
    auto attr = layer->GetAttributeAtPath(usd::Path("/car.velmor:baseline:history"));
    if (!attr) return {};
    return attr->GetDefaultValue().GetTexts().value_or(std::vector<std::string>{});
  }
  // A fixed UTC instant. us adds microseconds, so a test can show when the fraction is printed.
  static constexpr run_files::Instant at(int us = 0) {
    return sys_days(year{2026} / 3 / 5) + hours(14) + minutes(7) + seconds(9) + microseconds(us);
  }
  TwinFixture twin_;
};

// Each KPI prints as name=value with four decimals in the mapping's order, a bool as 1.0000 and a
// tiny negative as -0.0000. The time's fraction shows only when nonzero and the run field only
// when given. An empty mapping still leaves 'domain=dynamics: ', and the root file stays
// byte-identical.
TEST_F(Baseline, AppendsOneLinePerPromotionToThePrototypeLayer) {
  const fs::path proto = prototype();
  const fs::path root = twin({"layers/prototype.usda"});
  const std::string root_text = files::read(root);
  const Mapping kpis{{"cd", 0.28}, {"range", 512}, {"ok", true}, {"tiny", 0.00001}, {"neg", -0.00001}};
  ASSERT_TRUE(tag_baseline(root, "aero", kpis, {.timestamp = at(), .run = "9f2c4e1ab37d"}));
  ASSERT_TRUE(tag_baseline(root, "dynamics", Mapping{}, {.timestamp = at(250000)}));
  EXPECT_THAT(lines(proto),
              ElementsAre("2026-03-05T14:07:09+00:00|domain=aero: cd=0.2800, range=512.0000, ok=1.0000, "
                          "tiny=0.0000, neg=-0.0000|run=9f2c4e1ab37d",
                          "2026-03-05T14:07:09.250000+00:00|domain=dynamics: "));
  EXPECT_EQ(files::read(root), root_text);
  EXPECT_THAT(files::read(proto), ::testing::HasSubstr("\n    string[] velmor:baseline:history = ["));
}

// A twin listing no sublayers takes the line in its root. The written time must fall between two
// clock reads, with or without a fraction.
TEST_F(Baseline, TakesTheCurrentUtcTimeByDefault) {
  const fs::path root = twin({});
  const auto before = time_point_cast<microseconds>(system_clock::now());
  ASSERT_TRUE(tag_baseline(root, "aero", Mapping{{"cd", 1}}));
  const auto after = time_point_cast<microseconds>(system_clock::now());
  const std::string line = lines(root).at(0);
  EXPECT_TRUE(testkit::has_shape(line, "####-##-##T##:##:##.######+00:00|domain=aero: cd=1.0000") ||
              testkit::has_shape(line, "####-##-##T##:##:##+00:00|domain=aero: cd=1.0000"))
      << line;
  const auto written = parse_iso_datetime(line.substr(0, line.find('|')));
  ASSERT_TRUE(written);
  EXPECT_GE(written->time_since_epoch(), before.time_since_epoch());
  EXPECT_LE(written->time_since_epoch(), after.time_since_epoch());
}

// A prototype layer without /car, or a root without a defaultPrim, makes tag_baseline return false
// and leave the file as it was.
TEST_F(Baseline, WritesNothingWhenThereIsNoPlaceForTheLine) {
  prototype("over \"truck\"\n{\n}");
  const fs::path root = twin({"layers/prototype.usda"});
  const std::string proto_text = files::read(twin_.products() / "car/layers/prototype.usda");
  EXPECT_FALSE(tag_baseline(root, "aero", Mapping{{"cd", 1}}));
  EXPECT_EQ(files::read(twin_.products() / "car/layers/prototype.usda"), proto_text);

  const fs::path no_default = twin_.write("van/van.usda", usda("def \"van\"\n{\n}", {}, ""));
  EXPECT_FALSE(tag_baseline(no_default, "aero", Mapping{{"cd", 1}}));
}

// A null value raises TypeError and a non-numeric string ValueError. In both cases the existing
// line stays the only one.
TEST_F(Baseline, AValueThatIsNoNumberLeavesTheHistoryUnchanged) {
  const fs::path proto = prototype("over \"car\"\n{\n    string[] velmor:baseline:history = [\"old\"]\n}");
  const fs::path root = twin({"layers/prototype.usda"});
  EXPECT_THROW(tag_baseline(root, "aero", Mapping{{"cd", nullptr}}), TypeError);
  EXPECT_THROW(tag_baseline(root, "aero", Mapping{{"cd", "x"}}), ValueError);
  EXPECT_THAT(lines(proto), ElementsAre("old"));
}

// A prototype that is listed but absent raises FileNotFoundError instead of falling back to the
// root, which stays unchanged.
TEST_F(Baseline, AListedPrototypeThatIsMissingIsAnErrorNotTheRoot) {
  const fs::path root = twin({"layers/prototype.usda"});
  const std::string root_text = files::read(root);
  EXPECT_THROW(tag_baseline(root, "aero", Mapping{{"cd", 1}}), FileNotFoundError);
  EXPECT_EQ(files::read(root), root_text);
}

}  // namespace
}  // namespace velmor::product_twin
