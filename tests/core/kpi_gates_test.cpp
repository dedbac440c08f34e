/*
 * Checks the KPI gates: how one gate row is built, the range rule that gives each status, each
 * gate's message and coverage reason, and the reports that evaluate_gates, run_gates and assess
 * make from solver results. Test hosts derive from GatesMixin and answer its three hooks (targets,
 * product name and vehicle record) from fields each test sets. KpiGatesTest writes kGateSolvers as
 * the default registry before each test, so KPI directions and display names come from it. Some
 * tests write a user registry or install services over it.
 */
#include "velmor/core/kpi_gates.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/product_twin_testing.hpp"
#include "core/solver_fixture.hpp"
#include "velmor/core/product_model.hpp"
#include "velmor/platform/services.hpp"
#include "velmor/support/errors.hpp"
#include "velmor/support/yaml.hpp"

namespace velmor::kpi_gates {
namespace {

using solver::testing::expect_golden;

// NaN stands for a diverged result, and infinity for an unbounded value or bound. The range table
// checks that neither passes as a value.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// aero: cd minimize (with a display name), cl maximize, drag_n no direction, downforce a null
// direction, frontal "Minimize"; dynamics: lap_s minimize, range_km maximize.
constexpr const char* kGateSolvers = R"(solvers:
  cfd:
    kind: physics
    domains: [aero]
    kpi_spec:
      kpis:
        cd: {unit: "-", direction: minimize, name: Drag coefficient}
        cl: {unit: "-", direction: maximize}
        drag_n: {unit: N}
        downforce: {unit: N, direction: null}
        frontal: {unit: m2, direction: Minimize}
  vd:
    domains: [dynamics]
    kpi_spec: {kpis: {lap_s: {unit: s, direction: minimize}, range_km: {unit: km, direction: maximize}}}
)";

// The fields feed the three overrides directly. targets starts as an empty mapping and name as
// car, and each test sets targets and vehicle before evaluating.
class Host : public GatesMixin {
 public:
  std::optional<Mapping> targets = Mapping{};
  std::optional<std::string> name = "car";
  Mapping vehicle;

 protected:
  std::optional<Mapping> gate_targets() const override { return targets; }
  std::optional<std::string> gate_product_name() const override { return name; }
  const Mapping& gate_vehicle() const override { return vehicle; }
};

// A host that answers only the record: targets and name stay the mixin's placeholders.
class PlaceholderHost : public GatesMixin {
 protected:
  // Only the record is answered, and it holds target_cd 0.3. The PlaceholderHost test still
  // expects no gates from this host.
  const Mapping& gate_vehicle() const override { return record_; }
  Mapping record_{{"target_cd", 0.3}};
};

// Adds the status that results carry beside their KPIs. The scenarios also use "ok", "error" and
// "Success" to vary which domains are accepted.
Mapping ok(Mapping kpis, const char* status = "success") {
  kpis.set("status", status);
  return kpis;
}

class KpiGatesTest : public solver::testing::SolverTest {
 protected:
  // With these defaults, cd is minimize with a display name, cl and range_km are maximize, and
  // lap_s is minimize. drag_n and downforce have no direction, and frontal has "Minimize", which
  // single targets treat as neutral.
  void SetUp() override { write_defaults(kGateSolvers); }
};

// req_id is KPI- plus the upper-cased key, with ß becoming SS. The description is the declared
// name, or else the key. An empty message adds no message field, the status defaults to UNKNOWN,
// and an absent bound dumps as null.
TEST_F(KpiGatesTest, MakeGateBuildsTheRow) {
  const KpiGate g = _make_gate("cd", "aero", 0.28, true, {0.25, std::nullopt, 0.30}, "PASS");
  EXPECT_EQ(yaml::dump(g.to_value()),
            "req_id: KPI-CD\ndomain: aero\nkpi: cd\npassed: true\nvalue: 0.28\ntarget_min: 0.25\n"
            "target_nominal: null\ntarget_max: 0.3\ndescription: Drag coefficient\nstatus: PASS\n");
  EXPECT_EQ(_make_gate("cd", "aero", 0.28, true, {}, "PASS", "").to_value().find("message"), nullptr);
  const KpiGate plain = _make_gate("range_km", "unknown", std::nullopt, std::nullopt, {}, "SKIPPED", "why");
  EXPECT_EQ(plain.req_id, "KPI-RANGE_KM");
  EXPECT_EQ(plain.description, "range_km");  // no declared name: the key itself
  EXPECT_EQ(plain.to_value().get("message"), Value("why"));
  EXPECT_EQ(_make_gate("stra\u00dfe", "aero", 1.0, true).req_id, "KPI-STRASSE");
  EXPECT_EQ(_make_gate("cd", "aero", 1.0, true).status, "UNKNOWN");
}

// As the table reads: minimize passes at or below max (or nominal when there is no max) and WARNs
// above nominal, and passes anything finite with only a min. Maximize mirrors this with min and
// nominal. Any other word, "Minimize" included, passes inside [min, max] with no WARN. Only a
// nominal, or no bound at all, gives NO_TARGET, even for NaN. Otherwise a non-finite value fails,
// and so does any NaN bound.
TEST(KpiGateRangeRule, Table) {
  const std::optional<double> none;
  struct Case {
    double v;
    GateBounds b;
    const char* direction;
    bool passed;
    const char* status;
  } cases[] = {
      {0.31, {0.25, 0.27, 0.30}, "minimize", false, "FAIL"},
      {0.28, {0.25, 0.27, 0.30}, "minimize", true, "WARN"},
      {0.27, {0.25, 0.27, 0.30}, "minimize", true, "PASS"},
      {0.10, {0.25, 0.27, 0.30}, "minimize", true, "PASS"},  // the minimum is not consulted
      {0.30, {0.25, none, 0.30}, "minimize", true, "PASS"},  // a bound is on the passing side
      {0.28, {0.25, 0.27, none}, "minimize", false, "FAIL"},
      {9.00, {0.25, none, none}, "minimize", true, "PASS"},
      {470, {480, 500, none}, "maximize", false, "FAIL"},
      {490, {480, 500, none}, "maximize", true, "WARN"},
      {500, {480, 500, none}, "maximize", true, "PASS"},
      {490, {none, 500, 600}, "maximize", false, "FAIL"},
      {700, {none, 500, 600}, "maximize", true, "PASS"},
      {0.5, {1, 1.5, 2}, "neutral", false, "FAIL"},
      {2.5, {1, 1.5, 2}, "", false, "FAIL"},
      {1.0, {1, 1.9, 2}, "Minimize", true, "PASS"},  // words are exact: two-sided, no WARN
      {2.0, {1, 1.1, 2}, "neutral", true, "PASS"},
      {1.0, {none, 1, none}, "minimize", false, "NO_TARGET"},
      {kNaN, {none, none, none}, "maximize", false, "NO_TARGET"},
      // A number that is not finite never passes; infinite bounds compare as numbers.
      {kNaN, {0.25, 0.27, 0.30}, "minimize", false, "FAIL"},
      {kNaN, {1, none, 2}, "neutral", false, "FAIL"},
      {kInf, {480, none, none}, "maximize", false, "FAIL"},
      {0.28, {0.25, none, kNaN}, "minimize", false, "FAIL"},
      {0.28, {kNaN, none, 0.30}, "minimize", false, "FAIL"},  // even a bound the direction skips
      {0.28, {0.25, kNaN, 0.30}, "neutral", false, "FAIL"},
      {5.0, {none, none, kInf}, "minimize", true, "PASS"},
      {5.0, {-kInf, none, none}, "maximize", true, "PASS"},
  };
  for (const Case& c : cases) {
    auto [passed, status] = _evaluate_range(c.v, c.b, c.direction);
    EXPECT_EQ(passed, c.passed) << c.v << " " << c.direction;
    EXPECT_EQ(status, c.status) << c.v << " " << c.direction;
  }
}

TEST_F(KpiGatesTest, MessagesAndCoverageReasons) {
  const std::optional<double> none;
  struct Case {
    KpiGate g;
    const char* message;
    const char* reason;
  } cases[] = {
      {_make_gate("cd", "aero", 0.2812, true, {0.25, 0.27, 0.30}, "WARN"),
       "cd=0.2812 range [0.2500, 0.3000] (nominal 0.2700) \u2192 WARN", ""},
      {_make_gate("drag_n", "aero", 412.0, false, {none, 400, 400}, "FAIL"),
       "drag_n=412.0000 \u2264 400.0000 (nominal 400.0000) \u2192 FAIL", ""},
      {_make_gate("range_km", "dynamics", 512.0, true, {480, none, none}, "PASS"), "range_km=512.0000 \u2265 480.0000 \u2192 PASS",
       ""},
      {_make_gate("cd", "aero", 0.295, std::nullopt, {}, "INCONCLUSIVE"), "cd=0.2950 \u2192 INCONCLUSIVE",
       "run not converged \u2014 results not gateable"},
      {_make_gate("cd", "unknown", std::nullopt, std::nullopt, {}, "NOT RUN"), "cd: not run",
       "no matching KPI in solver results"},
      {_make_gate("cd", "aero", kNaN, false, {0.25, none, 0.30}, "FAIL"), "cd=nan range [0.2500, 0.3000] \u2192 FAIL", ""},
      {_make_gate("x", "aero", 1234.56789, true, {none, none, none}, "PASS"), "x=1234.5679 \u2192 PASS", ""},
      {_make_gate("x", "aero", -1.0, true, {0.03125, none, none}, "PASS"), "x=-1.0000 \u2265 0.0312 \u2192 PASS", ""},
      {_make_gate("cd", "unknown", std::nullopt, std::nullopt, {}, "SKIPPED", "nominal-only target \u2014 no range bounds"),
       "nominal-only target \u2014 no range bounds", "nominal-only target \u2014 no range bounds"},
      {_make_gate("cd", "unknown", std::nullopt, std::nullopt, {}, "SKIPPED"), "cd: not run", "skipped"},
  };
  // The coverage reason is empty for PASS, WARN and FAIL and a fixed text for INCONCLUSIVE and NOT
  // RUN. For SKIPPED it is the gate's message, or "skipped" when there is none.
  for (const Case& c : cases) {
    EXPECT_EQ(_gate_message(c.g), c.message);
    EXPECT_EQ(_coverage_reason(c.g), c.reason) << c.message;
  }
}

// Each scenario's three report shapes, as one golden document.
TEST_F(KpiGatesTest, ScenarioReports) {
  const Mapping cd_range{{"cd_min", 0.25}, {"cd_nominal", 0.27}, {"cd_max", 0.30}};
  // The scenarios cover a baseline without targets, a KPI named in another case, statuses other
  // than "success", a number given as text, single targets taken from the record, and a run that
  // did not converge.
  struct Scenario {
    const char* name;
    Mapping targets;
    Mapping vehicle;
    Mapping results;
  } scenarios[] = {
      {"baseline", {}, {}, {{"aero", ok({{"cd", 0.28}})}}},
      {"no gated kpi", {{"cd", 0.27}}, {{"mass", 1800}}, {}},
      {"warn with the name in another case", cd_range, {}, {{"aero", ok({{"Cd", 0.28}})}}},
      {"no results", cd_range, {}, {}},
      {"first accepted domain by name",
       cd_range,
       {},
       {{"zeta", ok({{"cd", 0.26}}, "ok")},
        {"beta", ok({{"cd", 0.50}}, "error")},
        {"alpha", ok({{"cd", 0.90}}, "Success")},
        {"empty", Mapping{}},
        {"nothing", Value()},
        {"gamma", ok({{"cd", 0.29}})}}},
      {"text value", cd_range, {}, {{"aero", ok({{"cd", "0.28"}})}}},
      {"six kpis",
       {{"cd_min", 0.25}, {"cd_max", 0.30}, {"cl_min", 0.5}, {"drag_n_nominal", 400.0},
        {"lap_s_max", 90.0}, {"range_km_min", 480.0}},
       {{"target_downforce", 100}},
       {{"aero", ok({{"cd", 0.29}, {"cl", 0.4}})}, {"dynamics", ok({{"range_km", 512}, {"lap_s", 85}})}}},
      {"single targets",
       {{"cd_max", 0.3}},
       {{"target_cl", 1500},
        {"target_lap_s", 80.5},
        {"target_downforce", 1},
        {"target_cd", 0.3},  // a range base: ignored
        {"target_cd_tol", 0.02},
        {"velmor_target_src_cd", 1.0},
        {"target_", 1},
        {"target_mass", "1500"},
        {"velmor_target_range_km", true}},
       {{"aero", ok({{"cd", 0.29}, {"cl", 1480}})}, {"dynamics", ok({{"lap_s", 80.5}})}}},
      {"not converged beside a pass",
       {{"cd_max", 0.3}, {"lap_s_max", 90.0}},
       {},
       {{"aero", ok({{"cd", 0.29}})}, {"dynamics", ok({{"lap_s", 95}, {"converged", "no"}})}}},
  };
  // All scenarios go into one mapping that is compared with kpi_gates_scenarios.yaml, so adding,
  // changing or renaming a scenario changes that golden file. Each scenario gets a fresh Host.
  Mapping golden;
  for (const Scenario& s : scenarios) {
    Host host;
    host.targets = s.targets;
    host.vehicle = s.vehicle;
    golden.set(s.name, Mapping{{"evaluate_gates", host.evaluate_gates(s.results).to_value()},
                               {"run_gates", host.run_gates(s.results).to_value()},
                               {"assess", host.assess(s.results).to_value()}});
  }
  expect_golden("kpi_gates_scenarios.yaml", yaml::dump(golden));
}

TEST_F(KpiGatesTest, VerdictsAndCounts) {
  const Mapping cd_range{{"cd_min", 0.25}, {"cd_nominal", 0.27}, {"cd_max", 0.30}};
  Host host;
  host.targets = cd_range;

  // "Cd" finds cd. 0.28 lies between the nominal 0.27 and the max 0.30, so the gate WARNs yet
  // counts as passed in the summary.
  GateReport r = host.evaluate_gates({{"aero", ok({{"Cd", 0.28}})}});
  ASSERT_EQ(r.gates.size(), 1u);
  EXPECT_EQ(r.gates[0].status, "WARN");
  EXPECT_TRUE(r.all_passed);
  EXPECT_EQ(r.summary, "1 passed, 0 failed, 0 inconclusive, 0 not run, 0 skipped (1 declared)");

  // With no results, the lone gate is NOT RUN in domain "unknown" and nothing has passed, so
  // all_passed is false, unlike a NOT RUN beside a PASS further down.
  r = host.evaluate_gates();
  EXPECT_EQ(r.gates[0].status, "NOT RUN");
  EXPECT_EQ(r.gates[0].domain, "unknown");
  EXPECT_FALSE(r.all_passed);
  EXPECT_EQ(host.run_gates().gates[0].message, "cd: not run");

  // A diverged run never passes.
  r = host.evaluate_gates({{"aero", ok({{"cd", kNaN}})}});
  EXPECT_EQ(r.gates[0].status, "FAIL");
  EXPECT_FALSE(r.all_passed);

  // PASS beside NOT RUN passes; PASS beside INCONCLUSIVE does not.
  host.targets = Mapping{{"cd_max", 0.3}, {"lap_s_max", 90.0}};
  EXPECT_TRUE(host.evaluate_gates({{"aero", ok({{"cd", 0.29}})}}).all_passed);
  // lap_s reports converged false, so its gate is INCONCLUSIVE, and that blocks both all_passed
  // and the assessment.
  const Mapping inconclusive{{"aero", ok({{"cd", 0.29}})}, {"dynamics", ok({{"lap_s", 80}, {"converged", false}})}};
  EXPECT_FALSE(host.evaluate_gates(inconclusive).all_passed);
  EXPECT_EQ(host.assess(inconclusive).overall, "FAIL");
}

TEST_F(KpiGatesTest, ConvergedWords) {
  Host host;
  host.targets = Mapping{{"cd_max", 0.3}};
  struct Case {
    Value converged;
    bool gateable;
  } cases[] = {{"yes", true},  {"TRUE", true},   {"1", true},      {"Converged", true}, {"no", false},
               {"false", false}, {"0", false},   {"partial", false}, {" yes", false},     {false, false},
               {Value(), false}, {0, false},     {1, true},        {true, true}};
  // The strings yes, TRUE, 1 and Converged count as converged, but a leading space or any other
  // word does not. Booleans and the integers 1 and 0 count as their truth value, and null counts
  // as not converged. The gate keeps its value and domain either way.
  for (const Case& c : cases) {
    const GateReport r = host.evaluate_gates({{"aero", ok({{"cd", 0.29}, {"converged", c.converged}})}});
    EXPECT_EQ(r.gates[0].status, c.gateable ? "PASS" : "INCONCLUSIVE") << pytext::repr(c.converged);
    EXPECT_EQ(r.gates[0].value, 0.29);
    EXPECT_EQ(r.gates[0].domain, "aero");
  }
  EXPECT_EQ(host.evaluate_gates({{"aero", ok({{"cd", 0.29}})}}).gates[0].status, "PASS");  // absent: converged
}

// A vehicle target_<kpi> becomes a one-sided target by the KPI's direction: maximize sets min and
// nominal to the target, and minimize sets nominal and max. Any other direction gives a SKIPPED
// gate with no bounds and no value. A NaN target gives NaN bounds and fails, and so does an
// infinite value.
TEST_F(KpiGatesTest, SingleTargetsFollowTheExactDirectionWord) {
  Host host;
  host.targets = Mapping{{"unrelated", 1.0}};
  struct Case {
    const char* kpi;
    double target;
    double value;
    const char* status;
    GateBounds bounds;
  } cases[] = {
      {"cl", 1500, 1480, "FAIL", {1500.0, 1500.0, std::nullopt}},     // maximize
      {"cl", 1500, 1500, "PASS", {1500.0, 1500.0, std::nullopt}},
      {"lap_s", 1500, 1500, "PASS", {std::nullopt, 1500.0, 1500.0}},  // minimize
      {"lap_s", 1500, 1510, "FAIL", {std::nullopt, 1500.0, 1500.0}},
      {"lap_s", kNaN, 1500, "FAIL", {std::nullopt, kNaN, kNaN}},
      {"lap_s", 1500, kInf, "FAIL", {std::nullopt, 1500.0, 1500.0}},
      {"drag_n", 1500, 1400, "SKIPPED", {}},     // no direction
      {"downforce", 1500, 1400, "SKIPPED", {}},  // a null direction
      {"frontal", 1500, 1400, "SKIPPED", {}},    // "Minimize" is not minimize
  };
  for (const Case& c : cases) {
    host.vehicle = Mapping{{std::string("target_") + c.kpi, c.target}};
    const GateReport r = host.evaluate_gates({{"aero", ok({{c.kpi, c.value}})}});
    ASSERT_EQ(r.gates.size(), 1u) << c.kpi;
    const KpiGate& g = r.gates[0];
    EXPECT_EQ(g.status, c.status) << c.kpi << " " << c.value;
    // Two bounds count as the same when both are absent, equal, or both NaN, since NaN never
    // equals itself.
    const auto same = [](std::optional<double> a, std::optional<double> b) {
      return a.has_value() == b.has_value() && (!a || *a == *b || (std::isnan(*a) && std::isnan(*b)));
    };
    EXPECT_TRUE(same(g.target_min, c.bounds.min) && same(g.target_nominal, c.bounds.nominal) &&
                same(g.target_max, c.bounds.max))
        << c.kpi << " " << c.value;
    if (g.status == "SKIPPED") {
      EXPECT_EQ(g.message, "neutral KPI \u2014 reported, not gated");
      EXPECT_EQ(g.value, std::nullopt);
    }
  }
  // With no results, a neutral single target is NOT RUN rather than SKIPPED.
  host.vehicle = Mapping{{"target_drag_n", 1500}};
  EXPECT_EQ(host.evaluate_gates().gates[0].status, "NOT RUN");

  // Under the range rule "Minimize" is two-sided.
  host.targets = Mapping{{"frontal_min", 1.0}, {"frontal_nominal", 1.5}, {"frontal_max", 2.0}};
  host.vehicle = Mapping{};
  EXPECT_EQ(host.evaluate_gates({{"aero", ok({{"frontal", 1.9}})}}).gates[0].status, "PASS");
}

TEST_F(KpiGatesTest, ABrokenRegistryGivesNoVerdict) {
  // A domain that is a number makes the schema build raise; display names still answer.
  write_user("solvers:\n  odd:\n    domains: [2024]\n    kpi_spec: {kpis: {x: {direction: minimize}}}\n");
  ASSERT_THROW(solver::get_domain_schemas(), Error);
  // With the build failing, no direction is known. cd still passes its max, cl's single target
  // falls to SKIPPED and lap_s has no result, yet the report is not passed and assess gives FAIL.
  EXPECT_TRUE(_kpi_directions().empty());
  Host host;
  host.targets = Mapping{{"cd_max", 0.3}, {"lap_s_max", 90.0}};
  host.vehicle = Mapping{{"target_cl", 1.0}};
  const GateReport r = host.evaluate_gates({{"aero", ok({{"cd", 0.29}, {"cl", 2.0}})}});
  ASSERT_EQ(r.gates.size(), 3u);
  EXPECT_EQ(r.gates[0].status, "PASS");
  EXPECT_EQ(r.gates[0].description, "Drag coefficient");
  EXPECT_EQ(r.gates[1].status, "SKIPPED");  // cl: neutral now
  EXPECT_EQ(r.gates[2].status, "NOT RUN");
  EXPECT_FALSE(r.all_passed);
  EXPECT_EQ(host.assess({{"aero", ok({{"cd", 0.29}})}}).overall, "FAIL");
}

TEST_F(KpiGatesTest, AnInstalledLookupAnsweringNullFindsNothing) {
  platform::Services services = *platform::services();
  // A null answer counts as no KPI, so cl is looked for again in the next domain. The services
  // stay installed only for the scope of installed.
  services.get_kpi = [](const Value& result, const std::string& key) -> std::optional<Value> {
    return result.get(key);  // null when the record holds no such KPI
  };
  const platform::ScopedServices installed(services);
  Host host;
  host.targets = Mapping{{"cd_max", 0.3}, {"cl_min", 0.5}, {"lap_s_max", 90.0}};
  const GateReport r = host.evaluate_gates({{"aero", ok({{"cd", 0.29}})}, {"wind", ok({{"cl", 0.6}})}});
  ASSERT_EQ(r.gates.size(), 3u);
  EXPECT_EQ(r.gates[0].status, "PASS");
  EXPECT_EQ(r.gates[1].status, "PASS");  // cl: passed over in aero, found in wind
  EXPECT_EQ(r.gates[1].domain, "wind");
  EXPECT_EQ(r.gates[2].status, "NOT RUN");
}

TEST_F(KpiGatesTest, BadInputEndsTheEvaluation) {
  Host host;
  host.targets = Mapping{{"cd_max", 0.3}};
  // Each bad input raises instead of giving a gate. A KPI text that is no number raises
  // ValueError. A list value, a domain result that is a string, a domain key that is a number, and
  // a bound given as text (even with no results) raise TypeError.
  EXPECT_THROW(host.evaluate_gates({{"aero", ok({{"cd", "fast"}})}}), ValueError);
  EXPECT_THROW(host.evaluate_gates({{"aero", ok({{"cd", List{0.3}}})}}), TypeError);
  EXPECT_THROW(host.evaluate_gates({{"aero", "done"}}), TypeError);
  EXPECT_THROW(host.evaluate_gates({{1, ok({{"cd", 0.3}})}}), TypeError);
  host.targets = Mapping{{"cd_max", "0.3"}};
  EXPECT_THROW(host.evaluate_gates(), TypeError);
}

TEST_F(KpiGatesTest, PlaceholderHost) {
  const PlaceholderHost host;
  // The placeholder hooks give no targets and no product name, so the report has no gates and the
  // summary is the baseline text. assess then names no product and gives FAIL.
  const GateReport r = host.evaluate_gates({{"aero", ok({{"cd", 0.28}})}});
  EXPECT_TRUE(r.gates.empty());
  EXPECT_EQ(r.summary, "Baseline \u2014 no targets yet. Results will populate design intent.");
  const AssessmentReport a = host.assess();
  EXPECT_EQ(a.to_value().get("product"), Value());
  EXPECT_EQ(a.overall, "FAIL");
}

TEST_F(KpiGatesTest, ALoadedProductGatesItsOwnTargets) {
  // The user registry ties a minimize cd in domain aero to the product car.
  write_user("solvers:\n  car-aero:\n    domains: [aero]\n    scope: {products: [car]}\n"
             "    products: {car: {domain: aero}}\n    kpi_spec: {kpis: {cd: {direction: minimize}}}\n");
  solver::testing::write_file(home_.products_dir() / "car" / "car.usda",
                              product_twin::testing::usda("def \"car\"\n{\n"
                                                          "    string velmor:product:domain = \"aero\"\n"
                                                          "    double velmor:target:cd = 0.27\n"
                                                          "    double velmor:target:cd_tol = 0.03\n}"));
  const auto car = product_model::ProductModel::load("car");
  // The target cd 0.27 with tolerance 0.03 becomes a range computed in doubles: 0.27 - 0.03 is
  // 0.24000000000000002 and 0.27 + 0.03 is 0.30000000000000004, which the message rounds to 0.2400
  // and 0.3000. "CD" matches cd, and 0.29 lies above the nominal, so run_gates WARNs while the
  // assessment records a pass and overall PASS.
  const AssessmentReport a = car->assess({{"aero", ok({{"CD", 0.29}})}});
  EXPECT_EQ(car->run_gates({{"aero", ok({{"CD", 0.29}})}}).gates[0].message,
            "cd=0.2900 range [0.2400, 0.3000] (nominal 0.2700) \u2192 WARN");
  EXPECT_EQ(yaml::dump(a.to_value()),
            "product: car\noverall: PASS\nassessment:\n  cd:\n    value: 0.29\n    target_min: 0.24000000000000002\n"
            "    target_nominal: 0.27\n    target_max: 0.30000000000000004\n    pass: true\nrecommendations: []\n");
}

}  // namespace
}  // namespace velmor::kpi_gates
