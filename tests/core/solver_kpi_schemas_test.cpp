// KPI domain schemas, KPI domains and display names, built from the solver records.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/solver_fixture.hpp"

namespace velmor::solver::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Entries without image or endpoint are answered as they stand, so each one here is the
// whole record the schemas are built from.
constexpr const char* kSolvers = R"(solvers:
  surrogate:
    kind: surrogate
    domains: [aero]
    kpi_spec: {kpis: {cd: {unit: "-", direction: minimize, name: ""}, drag_n: {unit: N}}}
  rans:
    kind: physics
    domains: [aero, thermal]
    kpi_spec: {kpis: {cd: {unit: counts, direction: maximize, name: Drag coefficient}, t_max: {unit: 5}, odd: text}}
  vd:
    domains: [dynamics, "", null]
    kpi_spec: {kpis: {lap_s: {unit: s, direction: minimize}, grip_min: {unit: null}}}
  orphan:
    domains: []
    kpi_spec: {kpis: {noise_db: {name: Cabin noise}}}
  no_kpis:
    domains: [structures]
    kpi_spec: {}
  dyn_lower:
    kind: other
    domains: [Dynamics, dynamics2]
    kpi_spec: {kpis: {x: {}}}
  late:
    domains: [thermal]
    kpi_spec: {kpis: {odd: {unit: K}, 7: {unit: m}}}
)";

class KpiSchemasTest : public SolverTest {
 protected:
  void SetUp() override { write_defaults(kSolvers); }
};

TEST_F(KpiSchemasTest, SchemasFollowRegistryOrderFirstDeclarationWins) {
  Value schemas = get_domain_schemas();
  const Value expected = yaml::load(R"(
aero:
  kpis:
    cd: {usd_attr: "velmor:current:cd", unit: "-", direction: minimize}
    drag_n: {usd_attr: "velmor:current:drag_n", unit: N, direction: neutral}
    t_max: {usd_attr: "velmor:current:t_max", unit: "5", direction: neutral}
  history_prefix: type=aero
  source_prefix: simulated
thermal:
  kpis:
    cd: {usd_attr: "velmor:current:cd", unit: counts, direction: maximize}
    t_max: {usd_attr: "velmor:current:t_max", unit: "5", direction: neutral}
    odd: {usd_attr: "velmor:current:odd", unit: K, direction: neutral}
    "7": {usd_attr: "velmor:current:7", unit: m, direction: neutral}
  history_prefix: domain=thermal
  source_prefix: simulated
dynamics:
  kpis:
    lap_s: {usd_attr: "velmor:current:lap_s", unit: s, direction: minimize}
    grip_min: {usd_attr: "velmor:current:grip_min", unit: "", direction: neutral}
  history_prefix: domain=dynamics
  source_prefix: simulated
  extra_metadata: [manoeuvre]
Dynamics:
  kpis: {x: {usd_attr: "velmor:current:x", unit: "", direction: neutral}}
  history_prefix: type=Dynamics
  source_prefix: simulated
dynamics2:
  kpis: {x: {usd_attr: "velmor:current:x", unit: "", direction: neutral}}
  history_prefix: type=dynamics2
  source_prefix: simulated
)");
  EXPECT_EQ(schemas, expected);
  // Order matters too: domains as first met, KPIs as first met.
  EXPECT_EQ(yaml::dump(schemas), yaml::dump(expected));
}

TEST_F(KpiSchemasTest, DomainQueries) {
  EXPECT_THAT(get_domain_kpi_keys("thermal"), ElementsAre("cd", "t_max", "odd", "7"));
  EXPECT_THAT(get_domain_kpi_keys("nowhere"), IsEmpty());
  EXPECT_THAT(get_domain_kpi_keys("AERO"), IsEmpty());
  EXPECT_EQ(get_domain_kpi_units("aero"), Value(Mapping{{"cd", "-"}, {"drag_n", "N"}, {"t_max", "5"}}));
  EXPECT_EQ(get_domain_kpi_units("nowhere"), Value(Mapping{}));
  EXPECT_EQ(get_domain_schema("structures"), std::nullopt);
  EXPECT_EQ(get_domain_schema("dynamics")->get("history_prefix"), Value("domain=dynamics"));
  EXPECT_THAT(get_all_kpi_keys(), UnorderedElementsAre("cd", "drag_n", "t_max", "odd", "7", "lap_s", "grip_min", "x"));
}

TEST_F(KpiSchemasTest, KpiDomainsStripRangeSuffixesAndShareOneSet) {
  auto cd = get_kpi_domains("cd");
  EXPECT_THAT(*cd, ElementsAre("aero", "thermal"));
  EXPECT_EQ(get_kpi_domains("cd_min").get(), cd.get());
  EXPECT_EQ(get_kpi_domains("cd_max").get(), cd.get());
  EXPECT_EQ(get_kpi_domains("cd_nominal").get(), cd.get());
  EXPECT_EQ(get_kpi_domains("cd_max_min").get(), cd.get());
  EXPECT_EQ(get_kpi_domains("cd_nominal_max").get(), cd.get());
  EXPECT_THAT(*get_kpi_domains("cd_min_max"), IsEmpty());      // only "_max" goes: "cd_min"
  EXPECT_THAT(*get_kpi_domains("cd_max_nominal"), IsEmpty());  // only "_nominal" goes: "cd_max"
  EXPECT_THAT(*get_kpi_domains("grip_min"), IsEmpty());        // the declared key itself is never found
  EXPECT_THAT(*get_kpi_domains("grip"), IsEmpty());
  EXPECT_THAT(*get_kpi_domains("x"), ElementsAre("Dynamics", "dynamics2"));
}

TEST_F(KpiSchemasTest, KpiDomainsAreCachedUntilInvalidated) {
  auto before = get_kpi_domains("cd");
  write_user("solvers:\n  extra: {domains: [hydro], kpi_spec: {kpis: {cd: {}}}}\n");
  EXPECT_EQ(get_kpi_domains("cd").get(), before.get());  // a registry change does not drop it
  _registry_reload();
  EXPECT_EQ(get_kpi_domains("cd").get(), before.get());
  EXPECT_EQ(get_domain_schema("hydro")->get("kpis").as_mapping().size(), 1u);  // schemas are fresh
  invalidate_solver_cache("unrelated");
  EXPECT_THAT(*get_kpi_domains("cd"), ElementsAre("aero", "hydro", "thermal"));
}

TEST_F(KpiSchemasTest, EmptyRegistryCachesAnEmptyMap) {
  write_defaults("solvers: {}\n");
  EXPECT_THAT(*get_kpi_domains("cd"), IsEmpty());
  write_defaults(kSolvers);
  _registry_reload();
  EXPECT_THAT(*get_kpi_domains("cd"), IsEmpty());
  invalidate_solver_cache();
  EXPECT_THAT(*get_kpi_domains("cd"), ElementsAre("aero", "thermal"));
}

TEST_F(KpiSchemasTest, AFailedBuildLeavesNoPartialCache) {
  write_defaults("solvers:\n  a: {domains: [aero], kpi_spec: {kpis: {cd: {}}}}\n  b: {domains: [5], kpi_spec: {kpis: {k: {}}}}\n");
  EXPECT_THROW(get_kpi_domains("cd"), TypeError);
  write_defaults("solvers:\n  a: {domains: [aero], kpi_spec: {kpis: {cd: {}}}}\n");
  _registry_reload();
  EXPECT_THAT(*get_kpi_domains("cd"), ElementsAre("aero"));  // built anew, not a half map
  write_defaults("solvers:\n  a: {domains: [aero], kpi_spec: {kpis: [cd]}}\n");
  _registry_reload();
  EXPECT_THROW(get_domain_schemas(), TypeError);
}

TEST_F(KpiSchemasTest, DisplayNames) {
  EXPECT_EQ(get_kpi_display_name("cd"), "Drag coefficient");  // the first name is empty
  EXPECT_EQ(get_kpi_display_name("noise_db"), "Cabin noise");  // a solver without domains counts
  EXPECT_EQ(get_kpi_display_name("lap_s"), "lap_s");
  EXPECT_EQ(get_kpi_display_name("cd_min"), "cd_min");
}

}  // namespace
}  // namespace velmor::solver::testing
