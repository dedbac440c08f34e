// Product queries: solvers for a product (scope and twin domain), product names, domains and
// descriptions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/solver_served_fixture.hpp"
#include "velmor/usd/error.hpp"

namespace velmor::solver::testing {
namespace {

using ::testing::ElementsAre;

std::string twin(const std::string& prim, const std::string& body) {
  return "#usda 1.0\n(\n    defaultPrim = \"" + prim + "\"\n)\n\ndef \"" + prim + "\"\n{\n" + body + "}\n";
}

class ProductQueriesTest : public ServedSolversTest {
 protected:
  void SetUp() override {
    serve("a-wild", "name: a-wild\nkpis: {cd: {}}\nscope: {products: ['*']}\n"
                    "products: {generic: {domain: aero, description: Generic aero}}\n");
    serve("b-named", "name: b-named\ndescription: Named solver\ngpu: true\ndifferentiable: true\nkpis: {cd: {}}\n"
                     "scope: {products: [sedan, '*'], sub_components: [mirror]}\n"
                     "products: {sedan: {domain: aero, description: Sedan by b}}\n");
    serve("c-case", "name: c-case\nkpis: {cd: {}}\nproducts: {x: {domain: Aero}}\n");
    serve("d-multi", "name: d-multi\nkpis: {cd: {}}\nscope: {products: []}\n"
                     "products: {t: {domain: thermal}, a: {domain: aero}}\n");
    serve("e-nodomain", "name: e-nodomain\nkind: surrogate\nkpis: {cd: {}}\nscope: {products: [sedan, coupe, 5]}\n"
                        "products: {sedan: {description: Sedan by e}}\n");
    serve("f-listed", "name: f-listed\nkpis: {cd: {}}\nscope: {products: [sedan, coupe, Zed]}\n"
                      "products: {sedan: {domain: dynamics, description: Sedan by f}, coupe: {domain: dynamics}}\n");
    write_twin("sedan/sedan.usda", twin("sedan", "    string domain = \"aero\"\n"));
  }
  fs::path write_twin(const std::string& rel, const std::string& text) {
    fs::path path = home_.products_dir() / rel;
    write_file(path, text);
    return path;
  }
  std::vector<std::string> aliases(const std::string& product) {
    std::vector<std::string> out;
    for (const Value& row : get_solvers_for_product(product)) out.push_back(row.get("alias").as_string());
    return out;
  }
};

TEST_F(ProductQueriesTest, SolversByScopeOrByTheTwinsDomain) {
  std::vector<Value> rows = get_solvers_for_product("sedan");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], Value(Mapping{{"alias", "a-wild"},  // "*" and the twin's domain; no sedan entry
                                   {"name", "a-wild"},
                                   {"domain", ""},
                                   {"kind", "physics"},
                                   {"differentiable", false},
                                   {"sub_components", List{}},
                                   {"gpu", false},
                                   {"description", ""}}));
  EXPECT_EQ(rows[1], Value(Mapping{{"alias", "b-named"},
                                   {"name", "b-named"},
                                   {"domain", "aero"},
                                   {"kind", "physics"},
                                   {"differentiable", true},
                                   {"sub_components", List{"mirror"}},
                                   {"gpu", true},
                                   {"description", "Named solver"}}));
  // c-case: "Aero" is not "aero"; d-multi: only its first domain counts.
  EXPECT_EQ(rows[2].get("alias"), Value("e-nodomain"));
  EXPECT_EQ(rows[2].get("domain"), Value(""));
  EXPECT_EQ(rows[3].get("domain"), Value("dynamics"));

  EXPECT_THAT(aliases("coupe"), ElementsAre("e-nodomain", "f-listed"));  // no twin: scope only
  EXPECT_THAT(aliases("nothing"), ElementsAre());
  write_twin("van/van.usda", twin("van", "    double mass = 2\n"));  // a twin without a domain
  EXPECT_THAT(aliases("van"), ElementsAre());
  write_twin("truck/truck.usda", twin("truck", "    string domain = \"thermal\"\n"));
  EXPECT_THAT(aliases("truck"), ElementsAre("d-multi"));
}

TEST_F(ProductQueriesTest, ANameThatIsNoSinglePathComponentReadsNoTwin) {
  // "../outside" would reach <workspace>/outside.usda through <workspace>/outside/.
  fs::create_directories(home_.workspace() / "outside");
  write_file(home_.workspace() / "outside.usda", twin("outside", "    string domain = \"aero\"\n"));
  EXPECT_THAT(aliases("../outside"), ElementsAre());
  EXPECT_THAT(aliases(""), ElementsAre());
}

TEST_F(ProductQueriesTest, AnUnreadableTwinFails) {
  write_twin("broken/broken.usda", "this is not usda\n");
  EXPECT_THROW(get_solvers_for_product("broken"), usd::Error);
}

TEST_F(ProductQueriesTest, ProductNamesAndDomains) {
  EXPECT_THAT(get_available_product_names(), ElementsAre("Zed", "coupe", "sedan"));
  EXPECT_EQ(get_product_domain("sedan"), "aero");
  EXPECT_EQ(get_product_domain("coupe"), "dynamics");  // e-nodomain scopes it but declares no domain
  EXPECT_EQ(get_product_domain("generic"), std::nullopt);  // described, but no scope lists it
  EXPECT_EQ(get_product_domain("Sedan"), std::nullopt);
}

TEST_F(ProductQueriesTest, DescriptionPrefersTheDomainsDefaultSolver) {
  EXPECT_EQ(get_product_description("sedan"), "Sedan by b");  // no default: the alias that sorts first
  write_defaults("solvers: {}\ndomains:\n  aero: {default: f-listed}\n");
  EXPECT_EQ(get_product_description("sedan"), "Sedan by f");
  write_defaults("solvers: {}\ndomains:\n  aero: {default: a-wild}\n");  // describes no sedan
  EXPECT_EQ(get_product_description("sedan"), "Sedan by b");
  EXPECT_EQ(get_product_description("generic"), "Generic aero");
  EXPECT_EQ(get_product_description("coupe"), std::nullopt);
}

}  // namespace
}  // namespace velmor::solver::testing
