// Declared inputs, typed overrides, the run case and its file inputs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "core/solver_served_fixture.hpp"
#include "velmor/support/crypto.hpp"
#include "velmor/support/pytext.hpp"

namespace velmor::solver::testing {
namespace {

using ::testing::ElementsAre;

constexpr const char* kCfd = R"(name: cfd
version: 2
kpis:
  cd: {unit: '-', direction: minimize}
products:
  sedan:
    domain: aero
    inputs:
      speed: {type: float, default: 40.0, min: 10, max: 90}
      yaw: {type: float, default: 0.0}
      nprocs: {type: int, default: 4, min: 1}
      mesh_level: {type: int, min: 1, max: 5}
      ground: {type: bool, default: false}
      label: {type: str}
      refine: {type: list}
      geometry: {type: path}
      baseline: {type: path, default: BASELINE}
      notes: {type: str, default: null}
      odd: {type: int, min: 10, max: 5}
      flag: {type: bool, min: 1}
      blurb: {type: float, min: '10'}
  coupe: {domain: aero}
)";

class RunCaseTest : public ServedSolversTest {
 protected:
  void SetUp() override {
    // The contract's own default path names a real file here: it must still never be read.
    baseline_ = write_data("image-builder-chose-this.stl", "not yours to send");
    std::string contract = kCfd;
    contract.replace(contract.find("BASELINE"), 8, baseline_.string());
    serve("cfd", contract);
  }
  fs::path write_data(const std::string& name, const std::string& bytes) {
    fs::path path = home_.home() / "data" / name;
    write_file(path, bytes);
    return path;
  }
  std::string override_message(const std::string& key, const std::string& raw, const std::string& product = "sedan") {
    Answer a = validate_solver_override("cfd", key, raw, product);
    EXPECT_FALSE(a.value.has_value());
    return a.message.value_or("(accepted)");
  }
  Value accepted(const std::string& key, const std::string& raw) {
    Answer a = validate_solver_override("cfd", key, raw, "sedan");
    EXPECT_FALSE(a.message) << *a.message;
    return a.value.value_or(Value("(refused)"));
  }
  fs::path baseline_;
};

TEST_F(RunCaseTest, DeclaredInputsArePerProductAndShared) {
  RecordPtr inputs = get_solver_inputs("cfd", "sedan");
  EXPECT_EQ(inputs.get(), &get_solver_config("cfd")->get("products").get("sedan").get("inputs"));
  EXPECT_EQ(inputs->as_mapping().size(), 13u);
  for (const auto& [alias, product] : {std::pair{"cfd", ""}, {"cfd", "coupe"}, {"cfd", "truck"}, {"nobody", "sedan"}}) {
    EXPECT_EQ(*get_solver_inputs(alias, product), Value(Mapping{})) << alias << "/" << product;
  }
  EXPECT_EQ(file_input_keys("cfd", "sedan"), (std::set<std::string>{"baseline", "geometry"}));
  EXPECT_TRUE(file_input_keys("cfd").empty());
}

TEST_F(RunCaseTest, CastToDeclaredType) {
  struct Case {
    std::string raw, type;
    Value expected;
  };
  for (const Case& c : std::vector<Case>{{"5", "float", 5.0},
                                         {" 1e-5 ", "float", 1e-05},
                                         {"-inf", "float", -INFINITY},
                                         {" 12 ", "int", 12},
                                         {"1_000", "int", 1000},
                                         {"123456789012345678901234567890", "int",
                                          Value::integer("123456789012345678901234567890")},
                                         {"TrUe", "bool", true},
                                         {"1", "bool", true},
                                         {"YES", "bool", true},
                                         {" true", "bool", false},
                                         {"treu", "bool", false},
                                         {"a,b", "list", "a,b"},
                                         {"~/x", "path", "~/x"},
                                         {"7", "str", "7"},
                                         {"7", "complex", "7"}}) {
    Value v = _cast_param_value(c.raw, c.type);
    EXPECT_EQ(v, c.expected) << c.raw << " as " << c.type;
    EXPECT_EQ(v.kind(), c.expected.kind()) << c.raw << " as " << c.type;
  }
  for (const auto& [raw, type] : {std::pair{"1.5", "int"}, {"", "int"}, {"0x10", "int"}, {"fast", "float"}, {"", "float"}}) {
    EXPECT_THROW(_cast_param_value(raw, type), ValueError) << raw << " as " << type;
  }
}

TEST_F(RunCaseTest, OverrideRefusalsInTheirExactWords) {
  EXPECT_EQ(override_message("speed", "50", ""), "Solver 'cfd' declares no inputs — cannot use --override");
  EXPECT_EQ(override_message("speed", "50", "coupe"), "Solver 'cfd' declares no inputs — cannot use --override");
  EXPECT_EQ(override_message("angle", "1"),
            "Unknown parameter 'angle' for solver 'cfd'. Available: baseline, blurb, flag, geometry, ground, label, "
            "mesh_level, notes, nprocs, odd, refine, speed, yaw");
  EXPECT_EQ(override_message("Speed", "50").substr(0, 28), "Unknown parameter 'Speed' fo");
  EXPECT_EQ(override_message("speed", "fast"), "Parameter 'speed' expects type 'float', got 'fast'");
  EXPECT_EQ(override_message("mesh_level", "1.5"), "Parameter 'mesh_level' expects type 'int', got '1.5'");
  // Numbers in the bound messages: the value as converted, the bound as the contract wrote it.
  EXPECT_EQ(override_message("speed", "5"), "Parameter 'speed' must be >= 10 (got 5.0)");
  EXPECT_EQ(override_message("speed", "0.00001"), "Parameter 'speed' must be >= 10 (got 1e-05)");
  EXPECT_EQ(override_message("speed", "95.25"), "Parameter 'speed' must be <= 90 (got 95.25)");
  EXPECT_EQ(override_message("speed", "1e300"), "Parameter 'speed' must be <= 90 (got 1e+300)");
  EXPECT_EQ(override_message("nprocs", "0"), "Parameter 'nprocs' must be >= 1 (got 0)");
  EXPECT_EQ(override_message("odd", "7"), "Parameter 'odd' must be >= 10 (got 7)");  // min first
  EXPECT_EQ(override_message("odd", "12"), "Parameter 'odd' must be <= 5 (got 12)");
  EXPECT_EQ(override_message("flag", "no"), "Parameter 'flag' must be >= 1 (got False)");  // a truth value is 0 or 1
}

TEST_F(RunCaseTest, OverridesAcceptedWithTheirConvertedValues) {
  EXPECT_EQ(accepted("speed", "10"), Value(10.0));  // a bound itself is inside
  EXPECT_EQ(accepted("speed", "90"), Value(90.0));
  EXPECT_EQ(accepted("mesh_level", " 3 ").kind(), Value::Kind::Int);
  EXPECT_EQ(accepted("ground", "Yes"), Value(true));
  EXPECT_EQ(accepted("ground", "nope"), Value(false));
  EXPECT_EQ(accepted("flag", "TRUE"), Value(true));
  EXPECT_EQ(accepted("label", "x'y"), Value("x'y"));
  EXPECT_EQ(accepted("refine", "[a, b]"), Value("[a, b]"));
  EXPECT_EQ(accepted("blurb", "3"), Value(3.0));  // a bound that is not a number is not tested
  EXPECT_TRUE(std::isnan(accepted("speed", "nan").as_float()));
}

TEST_F(RunCaseTest, PathOverridesNameAnExistingFile) {
  fs::path mesh = write_data("mesh.stl", "solid");
  fs::create_directories(home_.home() / "links");
  fs::create_symlink(mesh, home_.home() / "links" / "current.stl");
  const std::string canonical = fs::canonical(mesh).string();
  EXPECT_EQ(accepted("geometry", "~/data/mesh.stl"), Value(canonical));
  EXPECT_EQ(accepted("geometry", "~/links/../data/mesh.stl"), Value(canonical));
  EXPECT_EQ(accepted("geometry", (home_.home() / "links" / "current.stl").string()), Value(canonical));
  EXPECT_EQ(override_message("geometry", "~/data/none.stl"),
            "Parameter 'geometry' expects a file path, got '~/data/none.stl' (no such file)");
  EXPECT_EQ(override_message("geometry", "~/data"), "Parameter 'geometry' expects a file path, got '~/data' (no such file)");
}

TEST_F(RunCaseTest, RunCaseTextKeepsTheMergeOrder) {
  fs::path mesh = write_data("body mesh.stl", "solid body\n");
  const Value product = Mapping{{"usd_file", "/p/sedan/sedan.usda"},
                                {"label", "from the twin"},
                                {"speed", 55.0},
                                {"mesh_level", 3},
                                {"yaw", List{1, 2}},       // a list never comes from the product
                                {"cd", 0.3},               // not an input
                                {"solver_case_template", "sedan_v2"},
                                {"ground", true},          // not a design key
                                {"notes", nullptr}};
  const Value overrides = Mapping{{"nprocs", 16},
                                  {"manoeuvre", "dlc"},    // not declared: dropped
                                  {"refine", List{"wing", "mirror"}},
                                  {"template", "custom"},
                                  {"speed", 60.0},
                                  {"geometry", "~/data/body mesh.stl"}};
  RunCase rc = build_run_case(product, "cfd", overrides,
                              {.product_name = "sedan", .design_keys = std::set<std::string>{"label", "speed", "mesh_level", "yaw", "notes"}});
  std::string text = rc.yaml;
  text.replace(text.find(baseline_.string()), baseline_.string().size(), "$BASELINE");
  expect_golden("solver_run_case.yaml", text);
  EXPECT_EQ(yaml::load(rc.yaml), rc.inputs);
  EXPECT_EQ(rc.inputs.get("baseline"), Value(baseline_.string()));  // the contract's path, unread
  EXPECT_EQ(rc.files, Value(Mapping{{"geometry", Mapping{{"filename", "body mesh.stl"},
                                                         {"content_b64", crypto::base64_encode("solid body\n")}}}}));
}

TEST_F(RunCaseTest, MergeStages) {
  const Value product = Mapping{{"speed", 55.0}, {"ground", true}, {"solver_case_template", "tpl"}};
  auto entries = [](const Value& c) {
    std::vector<std::string> out;
    for (const auto& [k, v] : c.as_mapping()) out.push_back(k.as_string() + "=" + pytext::str(v));
    return out;
  };
  // No design keys at all: every declared key of the product passes.
  EXPECT_THAT(entries(merge_solver_inputs(product, "cfd", nullptr, {.product_name = "sedan"})),
              ElementsAre("speed=55.0", "yaw=0.0", "nprocs=4", "ground=True", "baseline=" + baseline_.string(),
                          "solver_case_template=tpl", "template=tpl"));
  // An empty set of design keys: only the case template comes from the product.
  EXPECT_THAT(entries(merge_solver_inputs(product, "cfd", nullptr, {.product_name = "sedan", .design_keys = std::set<std::string>{}})),
              ElementsAre("speed=40.0", "yaw=0.0", "nprocs=4", "ground=False", "baseline=" + baseline_.string(),
                          "solver_case_template=tpl", "template=tpl"));
  // A product whose solver declares no inputs: nprocs and the manoeuvre stay out.
  EXPECT_THAT(entries(merge_solver_inputs(product, "cfd", Mapping{{"nprocs", 8}, {"manoeuvre", "dlc"}}, {.product_name = "coupe"})),
              ElementsAre("solver_case_template=tpl", "template=tpl"));
  EXPECT_THAT(entries(merge_solver_inputs(Mapping{}, "cfd", nullptr, {.product_name = "coupe"})),
              ElementsAre("template=coupe", "solver_case_template=coupe"));
  // No product name: nothing is declared and no template is added; the template overrides pass.
  EXPECT_THAT(entries(merge_solver_inputs(product, "cfd", Mapping{{"template", "t"}, {"speed", 1.0}})),
              ElementsAre("solver_case_template=tpl", "template=t"));
  EXPECT_THAT(entries(merge_solver_inputs(Mapping{}, "nobody", nullptr, {.product_name = "p"})),
              ElementsAre("template=p", "solver_case_template=p"));
}

TEST_F(RunCaseTest, FileInputsReadOnlyWhatThePersonOrTheTwinNamed) {
  fs::path a = write_data("a.bin", std::string("\x00\xff\x10", 3));
  Value merged = Mapping{{"geometry", "~/data/a.bin"}, {"baseline", baseline_.string()}};
  Value files = collect_file_inputs(merged, "cfd", "sedan", {"geometry"});
  EXPECT_EQ(files, Value(Mapping{{"geometry", Mapping{{"filename", "a.bin"}, {"content_b64", "AP8Q"}}}}));
  EXPECT_EQ(merged, Value(Mapping{{"geometry", "a.bin"}, {"baseline", baseline_.string()}}));

  // Values that name nothing are left alone.
  for (const Value& v : {Value(""), Value(5), Value(nullptr)}) {
    Value m = Mapping{{"geometry", v}};
    EXPECT_EQ(collect_file_inputs(m, "cfd", "sedan", {"geometry"}), Value(Mapping{}));
    EXPECT_EQ(m.get("geometry"), v);
  }
}

TEST_F(RunCaseTest, MissingFileNamesTheFirstKeyAfterRewritingTheOnesBefore) {
  write_data("a.bin", "a");
  auto refusal = [](Value& merged) -> std::string {
    try {
      collect_file_inputs(merged, "cfd", "sedan", {"geometry", "baseline"});
    } catch (const FileNotFoundError& e) {
      return e.what();
    }
    return "(no error)";
  };
  Value both_missing = Mapping{{"geometry", "/nowhere/g.stl"}, {"baseline", "/nowhere/b.stl"}};
  EXPECT_EQ(refusal(both_missing), "Input 'baseline' names '/nowhere/b.stl', which is not a file");
  Value second_missing = Mapping{{"geometry", "~/nothing"}, {"baseline", "~/data/a.bin"}};
  EXPECT_EQ(refusal(second_missing), "Input 'geometry' names '~/nothing', which is not a file");
  EXPECT_EQ(second_missing.get("baseline"), Value("a.bin"));
}

}  // namespace
}  // namespace velmor::solver::testing
