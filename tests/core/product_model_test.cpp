// The product object: load, identity, targets and records, solver checks and resolution.
#include "velmor/core/product_model.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/product_twin_testing.hpp"
#include "core/solver_served_fixture.hpp"

namespace velmor::product_model {
namespace {

namespace fs = std::filesystem;
using product_twin::testing::shown;
using product_twin::testing::usda;
using solver::testing::ServedSolversTest;
using solver::testing::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Solvers: aero-x runs sedan in "aero" (KPIs cd, drag_area); thermal-y runs "other" in
// "thermal" (cd, temp); Alpha declares "aero" for "coupe" only.
class ProductModelTest : public ServedSolversTest {
 protected:
  void SetUp() override {
    // aero-x gives sedan the KPIs cd and drag_area; every target case below for sedan is filtered
    // by these two names.
    serve("aero-x", "name: aero-x\nkpis: {cd: {}, drag_area: {}}\nscope: {products: [sedan]}\n"
                    "products: {sedan: {domain: aero}}\n");
    serve("thermal-y", "name: thermal-y\nkpis: {cd: {}, temp: {}}\nscope: {products: [other, heat]}\n"
                       "products: {other: {domain: thermal}, heat: {domain: thermal}}\n");
    // Alpha names van in its scope but declares a domain only for coupe.
    serve("Alpha", "name: Alpha\nkpis: {lift: {}}\nscope: {products: [coupe, van]}\nproducts: {coupe: {domain: aero}}\n");
  }

  fs::path root(const std::string& product) const {
    // Twins live at products_dir/<name>/<name>.usda, the layout the product identifier is taken
    // from.
    return home_.products_dir() / product / (product + ".usda");
  }
  ProductModel product(const std::string& name, Mapping vehicle = {}) const { return {root(name), std::move(vehicle)}; }
  fs::path write_twin(const std::string& product, const std::string& body) const {
    // Wraps the body in a def prim named after the product, so each twin's root prim matches its
    // directory.
    write_file(root(product), usda("def \"" + product + "\"\n{\n" + body + "\n}", {}, product));
    return root(product);
  }
};

TEST_F(ProductModelTest, TargetMapWorkedExamples) {
  struct Case {
    const char* name;
    const char* product;
    Mapping vehicle;
    std::vector<std::string> targets;
  };
  // Midpoints follow their bounds and come after them, as in (0.25 + 0.35) / 2 = 0.3; an explicit
  // target or a nominal value takes the midpoint's place, and a lone bound gives no midpoint.
  const Case cases[] = {
      {"single", "sedan", {{"target_cd", 0.3}}, {"cd: 0.3"}},
      {"range gives its midpoint last", "sedan", {{"target_cd_min", 0.25}, {"target_cd_max", 0.35}},
       {"cd_min: 0.25", "cd_max: 0.35", "cd: 0.3"}},
      {"nominal before midpoint", "sedan", {{"target_cd_nominal", 0.29}, {"target_cd_min", 0.25}},
       {"cd_nominal: 0.29", "cd_min: 0.25", "cd: 0.29"}},
      {"a lone bound", "sedan", {{"target_cd_min", 0.25}}, {"cd_min: 0.25"}},
      {"a single target stays", "sedan", {{"target_cd", 0.31}, {"target_cd_min", 0.25}, {"target_cd_max", 0.35}},
       {"cd: 0.31", "cd_min: 0.25", "cd_max: 0.35"}},
      {"tolerances last and unfiltered", "nodomain", {{"target_cd_tol", 0.02}, {"target_cd", 0.3}, {"target_x_tol", Value()}},
       {"target_cd_tol: 0.02"}},
      {"undeclared, null, text, integer", "sedan",
       {{"target_noise", 1.0}, {"target_cd", Value()}, {"target_drag_area", "0.66"}, {"target_cd_max", 1}, {"cd", 0.5}},
       {"drag_area: 0.66", "cd_max: 1.0"}},
      {"bases in the order of their first bound", "sedan",
       {{"target_drag_area_max", 0.8}, {"target_cd_min", 0.2}, {"target_cd_max", 0.4}, {"target_drag_area_min", 0.6},
        {"target_cd_tol", 1}},
       {"drag_area_max: 0.8", "cd_min: 0.2", "cd_max: 0.4", "drag_area_min: 0.6", "drag_area: 0.7",
        "cd: 0.30000000000000004", "target_cd_tol: 1.0"}},
      {"a KPI of several domains counts for any of them", "other", {{"target_cd", 0.3}, {"target_drag_area", 0.7}},
       {"cd: 0.3"}},
  };
  // For "other", only cd is kept, since thermal-y, which serves it, declares cd but not drag_area.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown(product(c.product, c.vehicle).targets()), c.targets);
  }
  // Text that is not a number raises ValueError, a list raises TypeError, and keys dropped by the
  // KPI filter are never converted at all.
  EXPECT_THAT([&] { product("sedan", {{"target_cd", "low"}}).targets(); },
              ::testing::ThrowsMessage<ValueError>(HasSubstr("target_cd is not a number: 'low'")));
  EXPECT_THAT([&] { product("sedan", {{"target_cd", List{}}}).targets(); },
              ::testing::ThrowsMessage<TypeError>(HasSubstr("target_cd")));
  EXPECT_NO_THROW(product("sedan", {{"target_noise", "low"}}).targets()) << "dropped keys are never converted";
}

TEST_F(ProductModelTest, CurrentValuesAndBenchmarksAsStored) {
  const ProductModel sedan = product("sedan", {{"cd", 1},
                                               {"target_cd", 0.3},
                                               {"benchmark_cd", 0.31},
                                               {"benchmark_range_km", Value()},
                                               {"product_cd", 0.2},
                                               {"cd_min", 0.2},
                                               {"drag_area", Value()},
                                               {"noise", 0.1},
                                               {"mass", 1800}});
  // current() keeps only KPI names as stored, so the integer 1 is not turned into a float and the
  // null drag_area is dropped; benchmarks strip the prefix and keep a null value as None even for
  // a non-KPI name.
  EXPECT_THAT(shown(sedan.current()), ElementsAre("cd: 1"));
  EXPECT_THAT(shown(sedan.benchmarks()), ElementsAre("cd: 0.31", "range_km: None"));
}

TEST_F(ProductModelTest, DomainsAndRangeComparison) {
  // blank serves heat with no domain, which shows up as an empty domain name for heat.
  serve("blank", "name: blank\nkpis: {x: {}}\nscope: {products: [heat]}\n");  // no domain for heat
  EXPECT_THAT(product("sedan").available_domains(), ElementsAre("aero"));
  EXPECT_TRUE(product("sedan").has_range_competitiveness());
  EXPECT_THAT(product("heat").available_domains(), ElementsAre("", "thermal"));
  EXPECT_FALSE(product("heat", {{"cd", 0.3}}).has_range_competitiveness());
  // The empty domain from blank is not counted among the known domains.
  EXPECT_THAT(ProductModel::_known_domains(), ElementsAre("aero", "thermal"));
  EXPECT_EQ(ProductModel::_valid_backends_for_domain("aero"), (std::set<std::string>{"Alpha", "aero-x"}));
  // Domain lookup is case-sensitive: "Aero" matches no solver.
  EXPECT_TRUE(ProductModel::_valid_backends_for_domain("Aero").empty());
  EXPECT_EQ(ProductModel::solvers(), solver::list_domains());
}

TEST_F(ProductModelTest, ProductIdentifierFromTheDirectories) {
  struct Case {
    const char* path;
    const char* id;
  };
  // The identifier comes from the directories above the file, joined with ':' when nested; "."
  // segments are ignored, and a file with no directory gives an empty identifier.
  const Case cases[] = {{"/ws/products/sedan/sedan.usda", "sedan"},   {"/ws/products/suv/sport/sport.usda", "suv:sport"},
                        {"/ws/products/a/b/c/c.usda", "a:c"},          {"/ws/products/x.usda", "products"},
                        {"x.usda", ""},                                {"/home/u/x/x.usda", "home:x"},
                        {"./x.usda", ""},                              {"/ws/products/sedan/./sedan.usda", "sedan"},
                        {"./sedan/sedan.usda", "sedan"}};
  for (const Case& c : cases) EXPECT_EQ(ProductModel(c.path, {})._product_identifier(), c.id) << c.path;
}

TEST_F(ProductModelTest, IdentityBannerAndTextForm) {
  const ProductModel sedan = product("sedan", {{"target_cd", 0.3}, {"mass", 1800}});
  EXPECT_EQ(sedan.name(), "sedan");
  EXPECT_EQ(sedan.product_dir(), home_.products_dir() / "sedan");
  // The metadata keys keep the order product, product_id, action.
  EXPECT_EQ(sedan.metadata("simulate").to_value(),
            Value(Mapping{{"product", "sedan"}, {"product_id", "sedan"}, {"action", "simulate"}}));
  EXPECT_THAT(solver::testing::keys(sedan.metadata("x").to_value()), ElementsAre("product", "product_id", "action"));
  // repr shows target_cd as a float, so an integer 2 prints as 2.0, and None when no target_cd is
  // given.
  EXPECT_EQ(sedan.repr(), "Velmor(sedan, cd_target=0.3)");
  EXPECT_EQ(product("sedan", {{"target_cd", 2}}).repr(), "Velmor(sedan, cd_target=2.0)");
  EXPECT_EQ(product("sedan", {{"target_lift", 2}}).repr(), "Velmor(sedan, cd_target=None)");

  // specs() returns a copy: setting keys on it changes neither vehicle() nor the targets.
  ProductSpec copy = sedan.specs();
  copy.set("target_cd", 0.9);
  copy.set("new", 1);
  EXPECT_EQ(sedan.specs(), sedan.vehicle());
  EXPECT_EQ(sedan.targets().find("cd")->as_float(), 0.3);
  // A vehicle mapping with a non-string key is rejected with TypeError.
  EXPECT_THROW(ProductModel(root("sedan"), Mapping{{1, "x"}}), TypeError);
}

// What the platform's product lookup and geometry resolver receive.
struct PlatformCalls {
  // Names passed to find_product_usd, in call order.
  std::vector<std::string> names;
  // Directories passed to resolve_product_geometry, in call order.
  std::vector<fs::path> geometry_dirs;
};

TEST_F(ProductModelTest, LoadTakesAnExistingTwinPathElseAsksForTheName) {
  const fs::path sedan = write_twin("sedan", "    double velmor:target:cd = 0.3\n    int mass = 1800");
  fs::create_directory_symlink(home_.products_dir() / "sedan", home_.root() / "linked");
  auto calls = std::make_shared<PlatformCalls>();
  platform::Services s = solver::testing::data_dir_services(data_dir());
  s.find_product_usd = [calls, sedan](const std::string& name) {
    calls->names.push_back(name);
    return sedan;
  };
  s.resolve_product_geometry = [calls](const fs::path& dir) { calls->geometry_dirs.push_back(dir); };
  platform::ScopedServices scope(std::move(s));

  // An existing path is loaded through the symlink, canonicalized, and never looked up by name.
  auto by_path = ProductModel::load((home_.root() / "linked" / "sedan.usda").string());
  EXPECT_EQ(by_path->usd_path(), fs::canonical(sedan));
  EXPECT_EQ(by_path->name(), "sedan");
  EXPECT_TRUE(calls->names.empty());
  // The twin's velmor:target:cd appears in specs both as cd and as target_cd.
  EXPECT_THAT(shown(by_path->specs()), ::testing::IsSupersetOf({"cd: 0.3", "target_cd: 0.3", "mass: 1800"}));

  const std::string missing = (home_.root() / "none.usda").string();
  // Text that is not an existing file goes to find_product_usd, whether it is a file name with
  // another extension, a missing path or a bare name.
  for (const std::string& text : {std::string("sedan.USDA"), missing, std::string("sedan")}) {
    EXPECT_EQ(ProductModel::load(text)->usd_path(), sedan);
  }
  EXPECT_THAT(calls->names, ElementsAre("sedan.USDA", missing, "sedan"));
  const fs::path dir = sedan.parent_path();
  // The geometry directory is canonical only for the path load; for name lookups it is the
  // returned path's parent as it stands.
  EXPECT_THAT(calls->geometry_dirs, ElementsAre(fs::canonical(dir), dir, dir, dir));
}

TEST_F(ProductModelTest, DiffIsThisMinusTheOther) {
  const ProductModel a(write_twin("a", "    double velmor:product:mass = 1800\n    string label = \"a\""), {});
  // Only mass is on both twins, once namespaced and once as int; the values are compared as
  // numbers, 1800 − 1750 = 50.0, while label and cd, each on one side only, are not reported.
  const ProductModel b(write_twin("b", "    int velmor:product:mass = 1750\n    double cd = 0.3"), {});
  const product_twin::AttributeDiff d = a.diff(b);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].first, "mass");
  EXPECT_EQ(d[0].second.delta, Value(50.0));
}

TEST_F(ProductModelTest, SetSolverMessages) {
  // The entries are saved to the user registry, so set_solver's messages can tell registered but
  // unusable solvers from unknown ones.
  entries_.as_mapping().set("ghost", Mapping{{"image", "reg/ghost:1"}});  // registered, not pulled
  entries_.as_mapping().set("remote", Mapping{{"endpoint", "http://127.0.0.1:9"}});
  // A record without a name: the user registry's own entry, its image not pulled.
  entries_.as_mapping().set("narrow", Mapping{{"image", "reg/narrow:1"},
                                              {"domains", List{"aero"}},
                                              {"scope", Mapping{{"products", List{"coupe", "van"}}}}});
  solver::_save_user_registry(entries_);
  serve("elsewhere", "name: Elsewhere CFD\nkpis: {cd: {}}\nscope: {products: ['*']}\n"
                     "products: {sedan: {domain: thermal}, coupe: {domain: aero}}\n");
  serve("open", "name: open\nkpis: {cd: {}}\nscope: {products: []}\nproducts: {sedan: {}, coupe: {domain: aero}}\n");
  const ProductModel sedan = product("sedan");

  // With no backend named, the result has backend "auto" and no domain check, even for a domain no
  // solver declares.
  EXPECT_EQ(sedan.set_solver("anything").to_value(),
            Value(Mapping{{"status", "selected"}, {"domain", "anything"}, {"backend", "auto"}, {"product", "sedan"}}));
  EXPECT_THAT(solver::testing::keys(sedan.set_solver("aero", "open").to_value()),
              ElementsAre("status", "domain", "backend", "product"));
  EXPECT_EQ(sedan.set_solver("aero", "aero-x").backend, "aero-x");

  struct Case {
    const char* domain;
    const char* backend;
    std::string message;
  };
  const Case cases[] = {
      {"aero", "nope",
       "Unknown backend 'nope' for domain 'aero'. Options: ['Alpha', 'aero-x', 'auto', 'elsewhere', 'narrow', 'open']"},
      {"cfd", "nope", "Unknown backend 'nope' for domain 'cfd'. Options: ['auto']"},
      {"cfd", "ghost",
       "Unknown backend 'ghost' for domain 'cfd'. Options: ['auto']\n  Solver 'ghost' is registered (image "
       "reg/ghost:1) but not available locally — run `velmor pull ghost` first."},
      {"cfd", "thermal-y",
       "Unknown backend 'thermal-y' for domain 'cfd'. Options: ['auto']\n  Solver 'thermal-y' is registered but "
       "declares no 'cfd' domain."},
      {"cfd", "remote", "Unknown backend 'remote' for domain 'cfd'. Options: ['auto']"},
      {"aero", "it's",
       "Unknown backend \"it's\" for domain 'aero'. Options: ['Alpha', 'aero-x', 'auto', 'elsewhere', 'narrow', 'open']"},
      {"aero", "narrow", "narrow is not compatible with 'sedan'. Compatible products: coupe, van"},
      {"aero", "elsewhere", "Elsewhere CFD serves 'sedan' under domain 'thermal', not 'aero'."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backend);
    try {
      sedan.set_solver(c.domain, c.backend);
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST_F(ProductModelTest, DispatchBackendFirstMatchElseTheDefault) {
  // The defaults file sets a default solver per domain; the structures default names no served
  // solver.
  write_defaults("solvers: {}\ndomains:\n  aero: {default: aero-x}\n  thermal: {default: thermal-y}\n"
                 "  structures: {default: missing}\n");
  serve("aero-z", "name: aero-z\nkpis: {cd: {}}\nscope: {products: [sedan]}\nproducts: {sedan: {domain: aero}}\n");
  // aero-z also serves sedan under aero, yet the domain default aero-x is returned.
  EXPECT_EQ(product("sedan").resolve_dispatch_backend("aero"), "aero-x");
  EXPECT_EQ(product("sedan").resolve_dispatch_backend("thermal"), "thermal-y");
  EXPECT_THAT([&] { product("sedan").resolve_dispatch_backend("structures"); },
              ::testing::ThrowsMessage<ValueError>(::testing::StrEq("No solver found for domain 'structures'")));
}

TEST_F(ProductModelTest, RangeTakesAResultsDragCoefficientAsItStands) {
  const ProductModel sedan(write_twin("sedan", ""), {{"mass", 1800}, {"frontal_area", 2.2}, {"target_cd", 0.28}});
  // A cd of 0.3 gives 488.9 km, while 0 and false both give 1731.0 km, so a boolean counts as the
  // number 0 and text is rejected.
  EXPECT_EQ(sedan.range_competitiveness(Value(0.3)).range_km, 488.9);
  EXPECT_EQ(sedan.range_competitiveness(Value(0)).range_km, 1731.0);
  EXPECT_EQ(sedan.range_competitiveness(Value(false)).range_km, 1731.0);
  EXPECT_THAT([&] { sedan.range_competitiveness(Value("0.3")); },
              ::testing::ThrowsMessage<TypeError>(HasSubstr("cd must be a number")));
  // A zero mass is refused, and the message names all three required values: mass, frontal_area,
  // target_cd.
  EXPECT_THAT([&] { product("sedan", {{"mass", 0}}).range_competitiveness(0.3); },
              ::testing::ThrowsMessage<ValueError>(HasSubstr("mass, frontal_area, target_cd")));
}

}  // namespace
}  // namespace velmor::product_model
