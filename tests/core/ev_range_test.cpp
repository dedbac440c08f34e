/*
 * Tests range_competitiveness, which takes a vehicle record (mass, frontal area, target drag) and
 * a twin's default prim and returns a range report, with competitor figures read from the prim's
 * Competitors children. A fixture writes car/car.usda with given attribute lines and competitor
 * prims, and each test reads either the report's value form or its compact JSON. The tests pin the
 * default worked figures, competitor order and exclusions, parameter sources and precedence, the
 * segment-verdict thresholds, the product name fallback, and refusals, each checked for its error
 * type and message.
 */
#include "velmor/core/ev_range.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/product_twin_testing.hpp"
#include "velmor/support/errors.hpp"
#include "velmor/support/pyjson.hpp"
#include "velmor/usd/error.hpp"
#include "velmor/usd/stage.hpp"

namespace velmor::ev_range {
namespace {

namespace fs = std::filesystem;
using product_twin::testing::TwinFixture;
using product_twin::testing::usda;
using ::testing::HasSubstr;

// One child prim of "Competitors".
std::string rival(const std::string& name, const std::vector<std::string>& lines, const std::string& specifier = "def") {
  // Indented eight spaces to sit inside the Competitors block; the specifier lets a test write an
  // over instead of a def.
  std::string body = "        " + specifier + " \"" + name + "\"\n        {\n";
  for (const std::string& line : lines) body += "            " + line + "\n";
  return body + "        }\n";
}

// The record most tests pass: mass 1800, frontal area 2.2, target drag 0.28.
const Mapping kSedan{{"mass", 1800}, {"frontal_area", 2.2}, {"target_cd", 0.28}};

class RangeModelTest : public ::testing::Test {
 protected:
  // The twin "car" whose default prim holds `attributes` (usda lines) and whose Competitors
  // prim holds `competitors` (whole child prims).
  fs::path twin(const std::string& attributes, const std::string& competitors = "") {
    // The default prim is always "car". The attribute lines are inserted as given, so each must
    // carry its own indentation and type.
    std::string body = "def \"car\"\n{\n" + attributes + "\n";
    // The Competitors prim is written only when there are rivals, so twin("") has none at all.
    if (!competitors.empty()) body += "    def \"Competitors\"\n    {\n" + competitors + "\n    }\n";
    return fixture_.write("car/car.usda", usda(body + "}"));
  }

  std::string report_json(const fs::path& root, double cd = 0.3, const Mapping& vehicle = kSedan) {
    // Compact dumps lets a whole report be compared as one exact string, key order included.
    return pyjson::dumps(range_competitiveness(vehicle, root, cd).to_value());
  }

  TwinFixture fixture_;
};

TEST_F(RangeModelTest, DefaultsGiveTheWorkedExample) {
  // With drag 0.3, cda is 0.3 × 2.2 = 0.66, giving 488.9 km at the default battery, rolling,
  // auxiliary and speed settings; at the target drag of 0.28 the range is 513.5 km.
  EXPECT_EQ(report_json(twin("")),
            R"({"product":"car","cd":0.3,"cda":0.66,"range_km":488.9,"battery_kwh":100.0,"crr":0.009,)"
            R"("aux_power_kw":0.7,"highway_speed_kmh":120.0,"segment_verdict":"competitive within segment",)"
            R"("mass_kg":1800,"frontal_area":2.2,"competitors":[],"sensitivity_per_0_01_cd":12.0,)"
            R"("range_at_target_cd":513.5,"target_cd":0.28})");
}

TEST_F(RangeModelTest, CompetitorsInChildOrderWithTheProductsConditions) {
  // The product's own conditions (a slower speed here would change every figure) apply to the
  // rivals too; rivals without drag or area are left out; a rival's name attribute wins.
  const fs::path root = twin("", rival("Rival_A", {"double velmor:current:cd = 0.32", "double velmor:product:reference_area_m2 = 2.3",
                                                  "int velmor:product:mass = 1900"}) +
                                     rival("Light", {"double velmor:current:cd = 0.32", "double velmor:product:reference_area_m2 = 2.3",
                                                     "string velmor:product:name = \"Rival Light\""}) +
                                     rival("NoArea", {"double velmor:current:cd = 0.3"}) +
                                     rival("ZeroArea", {"double velmor:current:cd = 0.3", "double velmor:product:reference_area_m2 = 0"}) +
                                     rival("Unnamed", {"int velmor:current:cd = 1", "int velmor:product:reference_area_m2 = 1",
                                                       "string velmor:product:name = None"}) +
                                     rival("NotDefined", {"double velmor:current:cd = 0.3", "double velmor:product:reference_area_m2 = 2"},
                                           "over"));
  const Value report = range_competitiveness(kSedan, root, 0.3).to_value();
  // delta_km is the product's range minus the rival's: 488.9 − 434.0 = 54.9 for Rival_A. Light has
  // no mass and ranges further, so its delta is negative. Integer drag and area still work: cda 1
  // × 1 = 1.0.
  EXPECT_EQ(pyjson::dumps(report.get("competitors")),
            R"([{"name":"Rival_A","cd":0.32,"cda":0.736,"range_km":434.0,"delta_km":54.9},)"
            R"({"name":"Rival Light","cd":0.32,"cda":0.736,"range_km":590.0,"delta_km":-101.1},)"
            R"({"name":null,"cd":1,"cda":1.0,"range_km":438.2,"delta_km":50.7}])");
  // The product's own figures do not change when rivals are present.
  EXPECT_EQ(report.get("range_km"), Value(488.9));
}

TEST_F(RangeModelTest, TwinParametersAndFigures) {
  struct Case {
    const char* name;
    std::string attributes;
    double cd;
    const char* field;
    double expected;
  };
  // With drag 0, the range comes from rolling and auxiliary power alone, and a negative auxiliary
  // power that cancels traction gives 0. A namespaced rolling resistance beats the bare one, text
  // is trimmed before reading, true reads as 1, and 33.33 m/s × 3.6 = 119.988 is shown as 120.0.
  const Case cases[] = {
      {"drag of 0: rolling and auxiliary power alone", "", 0.0, "range_km", 1731.0},
      {"auxiliary power that cancels traction", "double velmor:product:auxiliary_power_kw = -30", 0.3, "range_km", 0.0},
      {"bare rolling resistance alone", "double rollingResistance = 0.02", 0.3, "range_km", 373.1},
      {"namespaced rolling resistance wins",
       "double rollingResistance = 0.02\n double velmor:product:rolling_resistance = 0.011", 0.3, "range_km", 462.8},
      {"text with blanks", "string velmor:product:rolling_resistance = \" 0.011 \"", 0.3, "crr", 0.011},
      {"bare battery", "double batteryCapacity = 80", 0.3, "battery_kwh", 80.0},
      {"a truth value as 1", "bool velmor:product:battery_capacity_kwh = 1", 0.3, "battery_kwh", 1.0},
      {"speed in km/h rounded", "double velmor:product:highway_speed_mps = 33.33", 0.3, "highway_speed_kmh", 120.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case builds a fresh twin with its own attribute lines and reads a single field of the
    // report.
    const Value report = range_competitiveness(kSedan, twin(c.attributes), c.cd).to_value();
    EXPECT_EQ(report.get(c.field), Value(c.expected));
  }
}

TEST_F(RangeModelTest, SegmentVerdicts) {
  // A ratio of exactly 0.9 is still the moderate band; the next double above 0.9 already falls in
  // the major-penalty band.
  EXPECT_EQ(_segment_verdict(0.85), "competitive within segment");
  EXPECT_EQ(_segment_verdict(0.9), "above segment average — moderate range disadvantage");
  EXPECT_EQ(_segment_verdict(std::nextafter(0.9, 1.0)),
            "significantly above segment — major range penalty vs competitors");
}

TEST_F(RangeModelTest, ProductNameFromTheRecordElseTheDefaultPrim) {
  const fs::path root = twin("");
  Mapping named = kSedan;
  named.set("name", "Sedan 2026");
  // A non-empty name in the record becomes the product name; an empty one falls back to the
  // default prim's name, "car".
  EXPECT_EQ(range_competitiveness(named, root, 0.3).product, Value("Sedan 2026"));
  named.set("name", "");
  EXPECT_EQ(range_competitiveness(named, root, 0.3).product, Value("car"));
}

TEST_F(RangeModelTest, RefusalsNameWhatIsWrong) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Mapping no_mass_no_target{{"mass", 0}, {"frontal_area", 2.2}};
  Mapping text_mass = kSedan;
  text_mass.set("mass", "1800");
  Mapping nan_area = kSedan;
  nan_area.set("frontal_area", nan);
  struct Case {
    const char* name;
    Mapping vehicle;
    std::string attributes;
    std::string competitors;
    double cd;
    std::string message;
  };
  const Case cases[] = {
      {"missing parameters in order", no_mass_no_target, "", "", 0.3,
       "Product missing required parameters for the range model: mass, target_cd — set them with set-param "
       "(e.g. set-param mass=1800 frontal_area=2.2)"},
      {"all three missing", Mapping{}, "", "", 0.3, "range model: mass, frontal_area, target_cd — set"},
      {"NaN drag before the parameter check", Mapping{}, "", "", nan, "cd is nan"},
      {"NaN record value", nan_area, "", "", 0.3, "frontal_area is nan"},
      {"text record value", text_mass, "", "", 0.3, "mass must be a number, not '1800'"},
      {"zero speed", kSedan, "double velmor:product:highway_speed_mps = 0", "", 0.3,
       "velmor:product:highway_speed_mps is 0: the range model divides by it"},
      {"zero efficiency", kSedan, "int velmor:product:drivetrain_efficiency = 0", "", 0.3,
       "velmor:product:drivetrain_efficiency is 0: the range model divides by it"},
      {"text that is no number", kSedan, "string velmor:product:air_density_kgm3 = \"thick\"", "", 0.3,
       "/car.velmor:product:air_density_kgm3 is not a number: 'thick'"},
      {"infinite parameter", kSedan, "double velmor:product:air_density_kgm3 = inf", "", 0.3,
       "/car.velmor:product:air_density_kgm3 is inf"},
      {"competitor drag as text", kSedan, "",
       rival("R", {"string velmor:current:cd = \"0.3\"", "double velmor:product:reference_area_m2 = 2"}), 0.3,
       "/car/Competitors/R.velmor:current:cd must be a number, not '0.3'"},
      {"competitor NaN mass", kSedan, "",
       rival("R", {"double velmor:current:cd = 0.3", "double velmor:product:mass = nan"}), 0.3,
       "/car/Competitors/R.velmor:product:mass is nan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = twin(c.attributes, c.competitors);
    try {
      range_competitiveness(c.vehicle, root, c.cd);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
      // The error type follows the message: exactly the "must be a number" refusals are TypeError,
      // and every other refusal is ValueError.
      const bool type_error = c.message.find("must be a number") != std::string::npos;
      EXPECT_EQ(dynamic_cast<const TypeError*>(&e) != nullptr, type_error);
      EXPECT_EQ(dynamic_cast<const ValueError*>(&e) != nullptr, !type_error);
    }
  }
}

TEST_F(RangeModelTest, StageWithoutDefaultPrimNamesTheFile) {
  // Written without the default prim the other tests get, so the stage lookup fails, and the
  // usd::Error must name the file.
  const fs::path root = fixture_.write("car/car.usda", usda("def \"car\" {}", {}, ""));
  try {
    range_competitiveness(kSedan, root, 0.3);
    ADD_FAILURE() << "no error";
  } catch (const usd::Error& e) {
    EXPECT_THAT(e.what(), HasSubstr(root.string()));
  }
}

}  // namespace
}  // namespace velmor::ev_range
