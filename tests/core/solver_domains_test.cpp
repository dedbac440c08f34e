// Domains, placement of solvers and default solvers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/solver_fixture.hpp"
#include "support/fake_programs.hpp"

namespace velmor::solver::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Four builtin solvers, where thermo names its domain only under domain. Five domains: aero has a
// declared default, dynamics is active with none, thermal is planned with a default, structures
// has empty metadata, and hydro is active but nothing serves it.
constexpr const char* kDefaults = R"(solvers:
  aero-rans: {image: 'reg/aero-rans:1', tier: builtin, domains: [aero]}
  aero-fast: {image: 'reg/aero-fast:1', tier: builtin, domains: [aero]}
  vd: {image: 'reg/vd:1', tier: builtin, domains: [dynamics]}
  thermo: {image: 'reg/thermo:1', tier: builtin, domain: thermal}
domains:
  aero: {default: aero-rans, status: active}
  dynamics: {status: active}
  thermal: {default: thermo, status: planned}
  structures: {}
  hydro: {status: active}
)";

// A user solver that serves aero and thermal. Its t_max KPI adds to aero's KPI list, and docker
// reports its image absent.
constexpr const char* kUser = R"(solvers:
  mine:
    name: mine
    version: '0.3'
    alias: mine
    image: 'me/mine:1'
    tier: community
    domains: [aero, thermal]
    kpi_spec: {kpis: {cd: {unit: '-'}, t_max: {unit: K}}}
)";

class DomainsTest : public SolverTest {
 protected:
  // Only the two aero images are present. The inspect fake without an image argument, which exits
  // 1, answers for every other image.
  void SetUp() override {
    write_defaults(kDefaults);
    write_user(kUser);
    fakes_.add({.program = "docker", .args = {"image", "inspect", "reg/aero-rans:1"}});
    fakes_.add({.program = "docker", .args = {"image", "inspect", "reg/aero-fast:1"}});
    fakes_.add({.program = "docker", .args = {"image", "inspect"}, .exit = 1});  // every other image
    // lift is not a mapping, yet it still counts among the aero domain's KPIs.
    serve("reg/aero-rans:1", "name: aero-rans\nversion: 2.1\nkpis:\n  cd: {unit: '-', direction: minimize}\n"
                             "  lift: not a mapping\nproducts:\n  sedan: {domain: aero, description: Sedan}\n");
    // aero-fast's contract calls itself aero-rans-lite, and find_solver accepts that name as well
    // as the alias.
    serve("reg/aero-fast:1", "name: aero-rans-lite\nkind: surrogate\nkpis:\n  cd: {unit: '-'}\n  cl: {unit: '-'}\n"
                             "products:\n  sedan: {domain: aero}\n");
  }
  void serve(const std::string& image, const std::string& contract) {
    // Serves contract for any cat run in image, whatever path is asked for.
    fakes_.add({.program = "docker", .args = {"run", "--rm", "--entrypoint", "cat", image}, .out = contract});
  }
  testkit::FakePrograms fakes_{{"docker"}};
};

TEST_F(DomainsTest, ListingMatchesTheGoldenFile) {
  // The whole listing, in the registry's domain order, checked against a golden file.
  std::vector<Value> domains = list_domains();
  expect_golden("solver_domain_listing.yaml", yaml::dump(List(domains.begin(), domains.end())));
}

TEST_F(DomainsTest, PlacementAndDomainKpis) {
  // Order follows the registry: the builtin solvers first, then the user's solver.
  std::vector<Value> aero = _solvers_for_domain("aero");
  ASSERT_EQ(aero.size(), 3u);
  // Records found this way carry _key for the registry alias as well as domain_alias.
  EXPECT_EQ(aero[0].get("_key"), Value("aero-rans"));
  EXPECT_EQ(aero[1].get("domain_alias"), Value("aero-fast"));
  EXPECT_EQ(aero[2].get("_key"), Value("mine"));  // placed by its stored record, image absent
  EXPECT_EQ(_solvers_for_domain("thermal").size(), 1u);  // mine; thermo names its domain only under `domain`
  // Domain names must match exactly, case included.
  EXPECT_THAT(_solvers_for_domain("Aero"), IsEmpty());
  // Each KPI once, in first-seen order: cd and lift from aero-rans, cl from aero-fast, t_max from
  // mine.
  EXPECT_EQ(_domain_kpis("aero"), Value(List{"cd", "lift", "cl", "t_max"}));
  EXPECT_EQ(_domain_kpis("nowhere"), Value(List{}));
}

TEST_F(DomainsTest, DefaultSolvers) {
  // aero uses its declared default. dynamics declares none and is active, so the first placed
  // solver, vd, is used.
  EXPECT_EQ(default_solver_for("aero")->get("_key"), Value("aero-rans"));
  EXPECT_EQ(default_solver_for("dynamics")->get("domain_alias"), Value("vd"));  // active: first placed
  std::optional<Value> thermal = default_solver_for("thermal");  // declared, not placed: its thin entry
  ASSERT_TRUE(thermal);
  EXPECT_EQ(*thermal, Value(Mapping{{"image", "reg/thermo:1"}, {"tier", "builtin"}, {"domain", "thermal"},
                                    {"domain_alias", "thermo"}}));
  // structures is not active and declares no default. hydro is active but has no placed solver.
  // Neither gets a default.
  EXPECT_EQ(default_solver_for("structures"), std::nullopt);
  EXPECT_EQ(default_solver_for("hydro"), std::nullopt);
  EXPECT_EQ(default_solver_for("unlisted"), std::nullopt);
}

TEST_F(DomainsTest, DeclaredDefaultMatchesByNameBeforeALaterAlias) {
  // Domain d declares default x. The entry whose name is x (keyed x-fast) wins over the later
  // entry keyed x, whose name is other.
  write_defaults(R"(solvers:
  x-fast: {name: x, domains: [d]}
  x: {name: other, domains: [d]}
  y: {name: y, domains: [e, d]}
domains:
  d: {default: x, status: active}
  e: {default: nobody, status: active}
  f: {status: Active}
  g: {default: y}
)");
  _registry_reload();
  EXPECT_EQ(default_solver_for("d")->get("domain_alias"), Value("x-fast"));
  EXPECT_EQ(get_domain("d")->get("default_solver"), Value("x-fast"));
  EXPECT_EQ(default_solver_for("e"), std::nullopt);  // no fall-back to a placed solver
  EXPECT_EQ(default_solver_for("f"), std::nullopt);  // "Active" is not "active"
  // g has no status, yet its declared default y is returned. It is y's raw registry entry plus
  // domain_alias, although y's domains do not include g. thermal, which is planned, shows the
  // same: a declared default is honoured whatever the status.
  std::optional<Value> g = default_solver_for("g");  // a registry alias that does not serve g
  EXPECT_EQ(*g, Value(Mapping{{"name", "y"}, {"domains", List{"e", "d"}}, {"domain_alias", "y"}}));
  EXPECT_TRUE(get_domain("g")->get("solvers").as_list().empty());
}

TEST_F(DomainsTest, GetDomainAndMetadataShapes) {
  EXPECT_EQ(get_domain("structures"), std::nullopt);  // listed, but its metadata is empty
  EXPECT_EQ(get_domain("unlisted"), std::nullopt);
  EXPECT_EQ(get_domain("aero")->get("status"), Value("active"));
  std::vector<Value> all = list_domains();
  ASSERT_EQ(all.size(), 5u);
  // A listed domain with empty metadata still appears: status planned, no KPIs, no solvers and a
  // null default.
  EXPECT_EQ(all[3], Value(Mapping{{"domain", "structures"}, {"kpis", List{}}, {"status", "planned"},
                                  {"solvers", List{}}, {"default_solver", nullptr}}));

  // Domain metadata that is null or a list. Listing and default lookup throw TypeError on it.
  // get_domain treats the null as absent metadata and throws only for the list.
  write_defaults("solvers: {}\ndomains:\n  a: null\n  b: [x]\n");
  EXPECT_THROW(list_domains(), TypeError);
  EXPECT_THROW(default_solver_for("a"), TypeError);
  EXPECT_EQ(get_domain("a"), std::nullopt);
  EXPECT_THROW(get_domain("b"), TypeError);
}

TEST_F(DomainsTest, FindSolver) {
  // Surrounding whitespace is trimmed from the solver name but not from the domain, and matching
  // is case-sensitive.
  EXPECT_EQ(find_solver("aero", " aero-fast\t")->get("domain_alias"), Value("aero-fast"));
  // The contract's own name finds aero-fast too.
  EXPECT_EQ(find_solver("aero", "aero-rans-lite")->get("domain_alias"), Value("aero-fast"));
  // A user solver's record has no _key member.
  EXPECT_FALSE(find_solver("aero", "mine")->find("_key"));
  EXPECT_EQ(find_solver(" aero", "aero-fast"), std::nullopt);
  EXPECT_EQ(find_solver("aero", "AERO-FAST"), std::nullopt);
  // vd exists but serves dynamics, not aero.
  EXPECT_EQ(find_solver("aero", "vd"), std::nullopt);
  EXPECT_EQ(find_solver("thermal", "thermo"), std::nullopt);  // placed by `domain` only: nowhere
}

TEST_F(DomainsTest, ReturnedRecordsBelongToTheCaller) {
  // Each call returns a fresh copy. Editing the nested solver record or the status must reach
  // neither a later get_domain nor the enriched record.
  std::optional<Value> first = get_domain("aero");
  first->as_mapping().find("solvers")->as_list()[0].as_mapping().set("name", "changed");
  first->as_mapping().set("status", "planned");
  std::optional<Value> again = get_domain("aero");
  EXPECT_EQ(again->get("solvers").as_list()[0].get("name"), Value("aero-rans"));
  EXPECT_EQ(again->get("status"), Value("active"));
  EXPECT_EQ(get_solver_config("aero-rans")->get("name"), Value("aero-rans"));
}

}  // namespace
}  // namespace velmor::solver::testing
