// Solver contracts to canonical solver records.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/solver_fixture.hpp"
#include "support/fake_programs.hpp"

namespace velmor::solver::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Parses the contract text and passes its written version text to _normalize_manifest, so the
// record's version keeps the spelling the contract used.
class ContractTest : public SolverTest {
 protected:
  // image defaults to nullopt. The messages below show that both nullopt and an empty image are
  // named "solver".
  Value normalize(const std::string& text, const std::optional<std::string>& image = std::nullopt) {
    ContractDocument c = parse_contract(text);
    return _normalize_manifest(c.document, image, c.version_text);
  }
};

// The whole record, its key order included, for a handful of contracts.
TEST_F(ContractTest, CanonicalRecordsMatchTheGoldenFiles) {
  struct Case {
    const char* contract;
    std::optional<std::string> image;
  };
  // Three image forms: a full reference, none at all, and an empty string.
  const Case cases[] = {
      {"full.yaml", "registry.example/acme/aero-rans:1.10"},
      {"minimal.yaml", std::nullopt},
      {"odd.yaml", ""},
  };
  for (const Case& c : cases) {
    Value record = normalize(contract_text(c.contract), c.image);
    // Compares the YAML dump with a stored golden file, so key order counts as well as content.
    expect_golden("solver_record_" + std::string(c.contract), yaml::dump(record));
  }
  // Only odd.yaml logs: one skipped input of an unknown type, then one warning for each product
  // that has no domain.
  EXPECT_THAT(messages(), ElementsAre("Skipping input 'bad' with unknown type 'integer'",
                                      "solver odd: product 'first' has no 'domain' declared — unroutable",
                                      "solver odd: product 'second' has no 'domain' declared — unroutable"));
  // The skipped input is logged at debug level and the unroutable product as a warning.
  EXPECT_EQ(records()[0].level, log::Level::debug);
  EXPECT_EQ(records()[1].level, log::Level::warning);
}

TEST_F(ContractTest, VersionKeepsTheTextTheContractWrote) {
  // Each pair is a version line and the text the record must keep. Quoted, date-like, hex and
  // flow-list forms pass through verbatim, and an empty string stays empty. A contract with no
  // version line gives "unknown".
  const std::pair<const char*, const char*> cases[] = {
      {"version: 1.10", "1.10"}, {"version: 2", "2"},         {"version: '1.0'", "1.0"},
      {"version: \"\"", ""},     {"version: 2024-01-01", "2024-01-01"}, {"", "unknown"},
      {"version: 0x1F", "0x1F"}, {"version: [1, 2]", "[1, 2]"},
  };
  for (const auto& [line, expected] : cases) {
    // A name and a non-empty kpis mapping are the least a contract needs to get a normal record
    // rather than the error record.
    Value record = normalize(std::string("name: v\nkpis: {k: {}}\n") + line + "\n");
    EXPECT_EQ(record.get("version"), Value(expected)) << line;
  }
  // A document built in memory has no written text: the number's text form stands.
  EXPECT_EQ(_normalize_manifest(Mapping{{"name", "v"}, {"kpis", Mapping{{"k", Mapping{}}}}, {"version", 2}})
                .get("version"),
            Value("2"));
}

TEST_F(ContractTest, ContractWithoutKpisIsRefused) {
  // An absent, empty, list, null or scalar kpis is refused the same way; only a non-empty mapping
  // counts.
  const char* const bodies[] = {"", "kpis: {}\n", "kpis: [cd]\n", "kpis: null\n", "kpis: cd\n"};
  for (const char* body : bodies) {
    const std::string text = std::string("name: s\nproducts: {p: {domain: aero}}\n") + body;
    // The whole record is replaced by an error record that names the image, even though the
    // products are valid.
    EXPECT_EQ(normalize(text, "reg/img:1"),
              Value(Mapping{{"status", "error"},
                            {"class", "configuration"},
                            {"message", "No 'kpis' section in solver.yaml for reg/img:1. Every solver must declare its "
                                        "KPIs inline in solver.yaml. See https://docs.velmor.dev/solvers/contract "
                                        "for the spec."}}))
        << body;
    // With no image, or an empty one, the message names "solver" in its place.
    EXPECT_THAT(normalize(text).get("message").as_string(), HasSubstr("solver.yaml for solver. Every"));
    EXPECT_THAT(normalize(text, "").get("message").as_string(), HasSubstr("solver.yaml for solver. Every"));
  }
  EXPECT_THAT(messages(), IsEmpty());  // nothing else of the contract is examined
}

TEST_F(ContractTest, DomainsComeFromProductsInOrder) {
  // The top-level domain key is ignored. domains collects the distinct product domains in the
  // order they first appear.
  Value record = normalize(R"(name: s
kpis: {k: {}}
domain: ignored
products:
  a: {domain: aero}
  b: {domain: thermal}
  c: {domain: aero}
  d: {domain: [x, y]}
)");
  // c repeats aero and is not listed twice. d's list is not a domain, so it is left out and warned
  // about.
  EXPECT_EQ(record.get("domains"), Value(List{"aero", "thermal"}));
  EXPECT_EQ(record.get("domain"), Value("aero"));
  // The derived domain, the first entry of domains, is the record's third key.
  EXPECT_EQ(record.as_mapping().entries()[2].first, Value("domain"));
  // d's list value stays untouched inside products.
  EXPECT_EQ(record.get("products").get("d").get("domain"), Value(List{"x", "y"}));
  EXPECT_THAT(messages(), ElementsAre("solver s: product 'd' has no 'domain' declared — unroutable"));

  // A products list instead of a mapping becomes an empty mapping. That leaves no domains and the
  // domain "unknown".
  Value listed = normalize("name: s\nkpis: {k: {}}\nproducts: [a, b]\n");
  EXPECT_EQ(listed.get("products"), Value(Mapping{}));
  EXPECT_EQ(listed.get("domains"), Value(List{}));
  EXPECT_EQ(listed.get("domain"), Value("unknown"));
}

TEST_F(ContractTest, ComputeTakesFourKeys) {
  // The unknown key x is dropped. Of the four kept keys, the absent ones are filled with null or,
  // for requirements, an empty mapping.
  EXPECT_EQ(normalize("name: s\nkpis: {k: {}}\ncompute: {parallelism: mpi, x: 1}\n").get("compute"),
            Value(Mapping{{"parallelism", "mpi"}, {"default_cores", nullptr}, {"requirements", Mapping{}}, {"arch", nullptr}}));
  // A compute that is missing, null or not a mapping falls back to parallelism "none".
  for (const char* compute : {"", "compute: null\n", "compute: [1]\n"}) {
    EXPECT_EQ(normalize(std::string("name: s\nkpis: {k: {}}\n") + compute).get("compute").get("parallelism"),
              Value("none"))
        << compute;
  }
}

TEST_F(ContractTest, TestsSection) {
  struct Case {
    const char* tests;
    Value expected;
  };
  // Non-mapping sections are dropped, as is any test whose parameters are not a mapping or hold a
  // mapping or date value. Scalar keys and descriptions become text, and the key no, read as a
  // boolean, turns into "False". Product names become text, and a products that is not a list
  // becomes empty.
  const Case cases[] = {
      {"tests: [a, b]", Mapping{}},
      {"tests: text", Mapping{}},
      {"tests: {t: {parameters: [1]}}", Mapping{}},
      {"tests: {t: {parameters: {a: 1, b: {x: 1}}}, u: {}}",
       Mapping{{"u", Mapping{{"description", ""}, {"parameters", Mapping{}}, {"products", List{}}}}}},
      {"tests: {t: {parameters: {d: 2024-01-01}}}", Mapping{}},
      {"tests: {t: {description: 5, parameters: {1: 1.5, no: yes}, products: [p, 2]}}",
       Mapping{{"t", Mapping{{"description", "5"},
                             {"parameters", Mapping{{"1", 1.5}, {"False", true}}},
                             {"products", List{"p", "2"}}}}}},
      {"tests: {t: {products: {p: 1}}}",
       Mapping{{"t", Mapping{{"description", ""}, {"parameters", Mapping{}}, {"products", List{}}}}}},
  };
  // Each contract is the minimal valid one plus the tests line.
  for (const Case& c : cases) {
    Value record = normalize(std::string("name: s\nkpis: {k: {}}\n") + c.tests + "\n");
    EXPECT_EQ(record.get("tests"), c.expected) << c.tests;
  }
}

TEST_F(ContractTest, OptionalSectionsNeedContent) {
  // Both sections are kept when they are mappings with content. The next contract shows that
  // service also needs a name.
  Value with = normalize("name: s\nkpis: {k: {}}\ndisplay_metadata: {a: 1}\nservice: {name: svc, port: 1}\n");
  EXPECT_EQ(with.get("display_metadata"), Value(Mapping{{"a", 1}}));
  EXPECT_EQ(with.get("service"), Value(Mapping{{"name", "svc"}, {"port", 1}}));
  // A list display_metadata and a service without a name are left out of the record entirely, not
  // set to null.
  Value without = normalize("name: s\nkpis: {k: {}}\ndisplay_metadata: [a]\nservice: {port: 1}\n");
  EXPECT_FALSE(without.find("display_metadata"));
  EXPECT_FALSE(without.find("service"));
}

// Runs extract_solver_manifest against a fake docker that answers the presence inspect and the cat
// of /solver/solver.yaml inside kImage.
class ExtractTest : public ContractTest {
 protected:
  static constexpr const char* kImage = "reg.example/acme/s:1";
  // A fresh fake docker that serves `text` as the image's contract.
  void serve(const std::string& text, int exit = 0) {
    // Dropping the previous fake first means each case sees only its own answers and call log.
    fakes_.reset();
    fakes_.emplace(std::vector<std::string>{"docker"});
    // Matches any image inspect, so the image always counts as present.
    fakes_->add({.program = "docker", .args = {"image", "inspect"}});
    fakes_->add({.program = "docker",
                .args = {"run", "--rm", "--entrypoint", "cat", kImage, "/solver/solver.yaml"},
                .out = text,
                .exit = exit});
  }
  std::optional<testkit::FakePrograms> fakes_;
};

TEST_F(ExtractTest, ReadsTheContractOutOfTheImage) {
  // The version keeps its written text "3.0" instead of becoming a number.
  serve("name: s\nversion: 3.0\nkpis: {k: {}}\n");
  std::optional<Value> record = extract_solver_manifest(kImage);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->get("image"), Value(kImage));
  EXPECT_EQ(record->get("version"), Value("3.0"));
  EXPECT_THAT(messages(), IsEmpty());
}

TEST_F(ExtractTest, NoUsableContract) {
  struct Case {
    std::string text;
    int exit;
    std::string message;
  };
  const std::string image = kImage;
  // Empty output or a failing cat both mean no contract. Blank, list and nameless documents lack
  // the name. A YAML error's message goes on after the colon with the parser's detail, so only
  // that prefix is checked.
  const Case cases[] = {
      {"", 0, "No /solver/solver.yaml in " + image},
      {"name: s\n", 1, "No /solver/solver.yaml in " + image},
      {"  \n", 0, "solver.yaml in " + image + " missing required 'name' field"},
      {"- a\n", 0, "solver.yaml in " + image + " missing required 'name' field"},
      {"version: 1\n", 0, "solver.yaml in " + image + " missing required 'name' field"},
      {"name: [unclosed\n", 0, "Invalid solver.yaml in " + image + ": "},
  };
  for (const Case& c : cases) {
    // Logs are cleared for each case so that exactly one message can be expected from each.
    clear_logs();
    serve(c.text, c.exit);
    EXPECT_FALSE(extract_solver_manifest(kImage)) << c.text;
    ASSERT_EQ(messages().size(), 1u) << c.text;
    EXPECT_THAT(messages()[0], HasSubstr(c.message)) << c.text;
  }
}

// A contract without kpis is still returned, as the error record naming the image, rather than
// nullopt.
TEST_F(ExtractTest, ContractWithoutKpisGivesTheErrorRecord) {
  serve("name: s\n");
  std::optional<Value> record = extract_solver_manifest(kImage);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->get("status"), Value("error"));
  EXPECT_THAT(record->get("message").as_string(), HasSubstr("for reg.example/acme/s:1."));
}

}  // namespace
}  // namespace velmor::solver::testing
