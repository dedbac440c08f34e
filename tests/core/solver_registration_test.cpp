// Registration of user solver images end to end (fake docker, temporary home), removal,
// listing, image identity and derived aliases.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "core/solver_fixture.hpp"
#include "support/fake_programs.hpp"
#include "velmor/core/solver/registry_files.hpp"
#include "velmor/core/solver_certs.hpp"
#include "velmor/support/process.hpp"
#include "velmor/support/pytext.hpp"

namespace velmor::solver::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Image reference used by most tests. Its last path component loses the tag and the solver prefix,
// so an alias left unset derives to "cfd", as the assertions expect.
constexpr const char* kImage = "ghcr.io/acme/velmor-solver-cfd:2";
// Digest the fake docker reports in RepoDigests. When a digest is present, registration signs a
// certificate whose payload embeds this value, as checked further down.
constexpr const char* kDigest = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
// Minimal contract read from the image: a name, a version, one KPI "cd" and one product in domain
// aero. Once it is registered, the KPI-to-domain lookup gives "aero" for "cd".
constexpr const char* kContract = R"(name: acme-cfd
version: '2.0'
kpis:
  cd: {unit: '-', direction: minimize}
scope: {products: [sedan]}
products:
  sedan: {domain: aero, inputs: {speed: {type: float}}}
)";

// Fixture with one built-in solver, aero-rans, in domain aero in the shipped defaults. It also has
// a fake docker whose answers each test scripts per image.
class RegistrationTest : public SolverTest {
 protected:
  void SetUp() override {
    // The built-in's alias and image collide with attempted registrations in the refusal tests.
    write_defaults(R"(solvers:
  aero-rans: {image: 'ghcr.io/velmor/aero-rans:3', tier: builtin, domains: [aero]}
domains:
  aero: {default: aero-rans, status: active}
)");
    // Each test starts with a fake docker that has no answers; image() then adds the calls a
    // registration makes.
    docker();
  }
  // A fresh fake docker.
  testkit::FakePrograms& docker() {
    // Resetting before emplacing destroys the previous fake first. Tests call docker() again to
    // drop earlier scripted answers, for example before re-registering the same image with a new
    // contract.
    fakes_.reset();
    fakes_.emplace(std::vector<std::string>{"docker"});
    return *fakes_;
  }
  // Docker holds `image` with `contract` (nullopt: no contract file) and `digest` (nullopt: none).
  void image(const std::string& ref, const std::optional<std::string>& contract,
             const std::optional<std::string>& digest = std::nullopt) {
    // Four scripted calls per image: the architecture, the repo digests, a plain inspect, and a
    // run that prints the contract file. Exit code 1 on the run means the image has no contract.
    fakes_->add({.args = {"image", "inspect", ref, "--format", "{{.Architecture}}"}, .out = "\n"});
    // With a digest the answer is a one-element JSON list "name@sha256:<digest>". Without one it
    // is an empty list, and registration then stores no certificate.
    fakes_->add({.args = {"image", "inspect", ref, "--format", "{{json .RepoDigests}}"},
                 .out = digest ? "[\"ghcr.io/acme/velmor-solver-cfd@sha256:" + *digest + "\"]\n" : "[]\n"});
    fakes_->add({.args = {"image", "inspect", ref}});
    fakes_->add({.args = {"run", "--rm", "--entrypoint", "cat", ref, "/solver/solver.yaml"},
                 .out = contract.value_or(""),
                 .exit = contract ? 0 : 1});
  }
  // User registry file under the temporary home. Registration and removal write it, and stored()
  // parses it back.
  fs::path registry_path() const { return velmor_home() / "solvers-registry.yaml"; }
  // Parses the "solvers" mapping exactly as written to disk, not the merged registry, so
  // assertions see what was persisted.
  Value stored() const { return yaml::load(read_file(registry_path())).get("solvers"); }
  // Also asserts that the answer is an error. It returns a placeholder for a non-string message,
  // so HasSubstr checks fail readably instead of throwing.
  std::string message(const Value& answer) const {
    EXPECT_EQ(answer.get("status"), Value("error"));
    return answer.get("message").is_string() ? answer.get("message").as_string() : "(no message)";
  }
  // Exact three-key shape of a registration refusal. EXPECT_EQ against it also fails if the answer
  // carries extra keys.
  Value configuration_error(const std::string& text) const {
    return Mapping{{"status", "error"}, {"class", "configuration"}, {"message", text}};
  }

  // Kept in an optional so docker() can destroy the fake and build a new one in place.
  std::optional<testkit::FakePrograms> fakes_;
};

// Full life cycle: register, check the persisted entry and the log, list, and verify the
// certificate. Then edit the stored image by hand so verification fails, remove the solver, and
// check that every view is empty again.
TEST_F(RegistrationTest, RegisterListVerifyTamperRemove) {
  image(kImage, kContract, kDigest);
  // Filling the lookup here, before registration, also shows that registering replaces this
  // earlier answer.
  EXPECT_THAT(*get_kpi_domains("cd"), IsEmpty());  // filled now, dropped by the registration
  clear_logs();

  // No alias is passed, so the alias comes from the image name.
  Value result = register_external_solver(kImage);
  ASSERT_EQ(result.get("status"), Value("ok")) << yaml::dump(result);
  const Value& solver = result.get("solver");
  EXPECT_EQ(solver.get("alias"), Value("cfd"));
  EXPECT_EQ(solver.get("image"), Value(kImage));
  EXPECT_EQ(solver.get("tier"), Value("community"));
  EXPECT_EQ(solver.get("cert").get("scheme"), Value("hmac-sha256"));
  // The payload is JSON text, and only the digest field's start is matched, so other payload
  // fields can change freely.
  EXPECT_THAT(solver.get("cert").get("payload").as_string(), HasSubstr(std::string("\"image_digest\":\"") + kDigest));
  // The solver in the answer is identical to the persisted entry, which is keyed by the alias.
  EXPECT_EQ(stored(), Value(Mapping{{"cfd", solver}}));
  EXPECT_THAT(messages(), ElementsAre(std::string("Registered external solver 'cfd' from ") + kImage));

  std::vector<Value> listed = list_external_solvers();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], solver);
  EXPECT_EQ(*get_kpi_domains("cd"), DomainSet{"aero"});
  // The record carries contract fields such as name that the listed entry does not hold.
  RecordPtr record = get_solver_config("cfd");  // enriched from the image
  ASSERT_TRUE(record);
  EXPECT_EQ(record->get("name"), Value("acme-cfd"));
  EXPECT_EQ(solver_certs::verify_solver_cert(*record), "verified");

  // Someone points the stored entry at another image by hand; a new process reads it.
  std::string text = read_file(registry_path());
  // Replacing the image text in the YAML makes the entry disagree with its signed payload.
  // invalidate_solver_cache then makes the next lookups read the edited file.
  const std::string line = std::string("image: ") + kImage;
  ASSERT_NE(text.find(line), std::string::npos) << text;
  text.replace(text.find(line), line.size(), "image: ghcr.io/evil/velmor-solver-cfd:2");
  write_file(registry_path(), text);
  invalidate_solver_cache();
  // Both the lookup path and the listing path must report the edited entry as unverified.
  EXPECT_EQ(solver_certs::verify_solver_cert(*get_solver_config("cfd")), "unverified");
  EXPECT_EQ(solver_certs::verify_solver_cert(list_external_solvers().at(0)), "unverified");

  clear_logs();
  // The answer's message ends with a period; the log line has none.
  EXPECT_EQ(unregister_external_solver("cfd"),
            Value(Mapping{{"status", "ok"}, {"message", "Unregistered solver 'cfd'."}}));
  EXPECT_THAT(messages(), ElementsAre("Unregistered external solver 'cfd'"));
  EXPECT_THAT(list_external_solvers(), IsEmpty());
  EXPECT_EQ(get_solver_config("cfd"), nullptr);
  EXPECT_EQ(stored(), Value(Mapping{}));
  // Removal also drops the domain that the registration added for KPI "cd".
  EXPECT_THAT(*get_kpi_domains("cd"), IsEmpty());
}

// Registering under an existing alias overwrites both the stored entry and the cached record,
// leaving a single entry.
TEST_F(RegistrationTest, ReRegistrationReplacesTheEntryAndItsCachedRecord) {
  image(kImage, kContract);
  ASSERT_EQ(register_external_solver(kImage, "mine").get("status"), Value("ok"));
  EXPECT_EQ(get_solver_config("mine")->get("version"), Value("2.0"));
  // A fresh fake, so the second registration sees the v3 contract and not the first scripted
  // answers.
  docker();
  std::string v3 = kContract;
  // 5 is the length of "'2.0'" including its quotes.
  v3.replace(v3.find("'2.0'"), 5, "'3.0'");
  image(kImage, v3);
  ASSERT_EQ(register_external_solver(kImage, "mine").get("status"), Value("ok"));
  EXPECT_EQ(get_solver_config("mine")->get("version"), Value("3.0"));
  EXPECT_EQ(stored().as_mapping().size(), 1u);
}

// The contract's description uses YAML escape sequences. Comparing against stored() shows that the
// decoded line breaks survive a write and a re-read of the registry file.
TEST_F(RegistrationTest, ContractTextWithUnicodeLineBreaksIsStoredAsItIs) {
  // NEL, LINE SEPARATOR and PARAGRAPH SEPARATOR are line breaks to a YAML reader.
  image(kImage, std::string(kContract) + "description: \"a\\Nb\\Lc\\P\\xE9\"\n");
  Value result = register_external_solver(kImage);
  ASSERT_EQ(result.get("status"), Value("ok")) << yaml::dump(result);
  EXPECT_EQ(result.get("solver").get("description"), Value("a\xc2\x85" "b\xe2\x80\xa8" "c\xe2\x80\xa9\xc3\xa9"));
  EXPECT_EQ(stored(), Value(Mapping{{"cfd", result.get("solver")}}));
}

// A registration with no repo digest stores no certificate and creates no signing key. An
// unreadable key still lets the registration succeed, only unsigned.
TEST_F(RegistrationTest, WithoutDigestOrWhenSigningFailsTheSolverIsStoredWithoutCertificate) {
  image("local/cfd:dev", kContract);
  Value local = register_external_solver("local/cfd:dev");
  ASSERT_EQ(local.get("status"), Value("ok"));
  EXPECT_EQ(local.get("solver").find("cert"), nullptr);
  EXPECT_FALSE(fs::exists(velmor_home() / ".signing-secret"));  // no signing was attempted

  image(kImage, kContract, kDigest);
  fs::create_directories(velmor_home() / ".signing-secret");  // the key cannot be read
  Value unsigned_ = register_external_solver(kImage, "signed");
  ASSERT_EQ(unsigned_.get("status"), Value("ok"));
  EXPECT_EQ(unsigned_.get("solver").find("cert"), nullptr);
  // Both registrations were persisted, with or without a certificate.
  EXPECT_EQ(stored().as_mapping().size(), 2u);
}

TEST_F(RegistrationTest, RefusalsInTheirExactWords) {
  // Five images: one with no contract, one without kpis, one valid, one whose repository equals
  // the built-in's under another host and tag, and one whose derived alias is empty.
  image("reg/none:1", std::nullopt);
  image("reg/nokpi:1", "name: nokpi\n");
  image("reg/x:1", kContract);
  image("docker.io/velmor/aero-rans:4", kContract);
  image("reg/solver-:1", kContract);

  EXPECT_EQ(register_external_solver("reg/none:1", "aero-rans"),  // the contract is read first
            configuration_error("No valid solver.yaml found in reg/none:1. See "
                                "https://docs.velmor.dev/solvers/contract for the spec."));
  Value no_kpis = register_external_solver("reg/nokpi:1");
  EXPECT_EQ(no_kpis.get("class"), Value("configuration"));
  EXPECT_THAT(message(no_kpis), HasSubstr("No 'kpis' section in solver.yaml for reg/nokpi:1."));
  // An alias equal to a built-in's name is refused.
  EXPECT_EQ(register_external_solver("reg/x:1", "aero-rans"),
            configuration_error("Cannot register 'aero-rans' — a built-in solver already uses this name."));
  // The host is ignored when images are compared, so this image matches the built-in's and is
  // refused even under a new alias.
  EXPECT_EQ(register_external_solver("docker.io/velmor/aero-rans:4", "my-aero"),
            configuration_error("Cannot register 'my-aero' — its image is the built-in solver 'aero-rans' (same "
                                "image, different tag). Use 'aero-rans'."));
  const std::string rule =
      " — an alias holds only letters, digits, '.', '_', '-', '@' and ':', and does not start with '-' or '.'.";
  // Removing "solver-" from "solver-" leaves an empty derived alias, and the empty alias fails the
  // character rule.
  EXPECT_EQ(register_external_solver("reg/solver-:1"), configuration_error("Cannot register ''" + rule));
  // Path separators, a leading '-' or '.', whitespace and control characters are refused. The
  // message renders the alias through pytext::quote.
  for (const std::string alias : {"../x", "-x", ".x", "a b", "a/b", "a\nb", "tab\t"}) {
    EXPECT_EQ(register_external_solver("reg/x:1", alias),
              configuration_error("Cannot register " + pytext::quote(alias) + rule))
        << alias;
  }
  // Accepted: every allowed punctuation mark, non-ASCII letters and a non-ASCII digit, so the rule
  // is about character classes rather than ASCII.
  for (const std::string alias : {"x.1_a-b@sha256:c", "Ünïcode", "٣d"}) {
    EXPECT_EQ(register_external_solver("reg/x:1", alias).get("status"), Value("ok")) << alias;
  }

  // Removal refuses built-ins and unknown aliases, and these answers have no "class" key, unlike
  // registration refusals.
  EXPECT_EQ(unregister_external_solver("aero-rans"),
            Value(Mapping{{"status", "error"}, {"message", "'aero-rans' is a built-in solver and cannot be removed."}}));
  EXPECT_EQ(unregister_external_solver("ghost"),
            Value(Mapping{{"status", "error"}, {"message", "No registered solver named 'ghost'."}}));
}

// A user entry keyed like a built-in still cannot be removed. The listing, which reads the user
// file, still shows it.
TEST_F(RegistrationTest, AHandEditedBuiltinAliasCannotBeRemoved) {
  write_user("solvers:\n  aero-rans: {image: 'me/aero:1'}\n");
  EXPECT_EQ(message(unregister_external_solver("aero-rans")), "'aero-rans' is a built-in solver and cannot be removed.");
  EXPECT_EQ(list_external_solvers().at(0).get("alias"), Value("aero-rans"));
}

TEST_F(RegistrationTest, EntriesAreFoundByTheAliasTheMergedRegistryShows) {
  // Hand-written keys that YAML types as a boolean and a number show as "True" and "12".
  write_user("solvers:\n  yes: {image: 'me/yes:1'}\n  12: {image: 'me/twelve:1'}\n  keep: {image: 'me/keep:1'}\n");
  // The merged registry shows the YAML boolean key as "True".
  ASSERT_TRUE(_registry()->find("True"));
  image("me/twelve:2", kContract);
  // Registering under "12" replaces the integer-keyed entry instead of adding a second entry
  // beside it.
  EXPECT_EQ(register_external_solver("me/twelve:2", "12").get("status"), Value("ok"));
  EXPECT_EQ(_registry()->get("12").get("image"), Value("me/twelve:2")) << "replaced, not shadowed";
  // Removal by the displayed text finds the boolean-keyed entry.
  EXPECT_EQ(unregister_external_solver("True"),
            Value(Mapping{{"status", "ok"}, {"message", "Unregistered solver 'True'."}}));
  EXPECT_EQ(unregister_external_solver("12").get("status"), Value("ok"));
  // Only the entry that was never touched remains on disk.
  EXPECT_EQ(stored(), Value(Mapping{{"keep", Mapping{{"image", "me/keep:1"}}}}));
}

// Both a file that does not parse and a list document make registration and removal refuse. The
// messages name the file, and nothing on disk changes.
TEST_F(RegistrationTest, AnUnreadableRegistryFileIsLeftByteForByte) {
  image(kImage, kContract, kDigest);
  for (const std::string corrupt : {"solvers: {cfd: [unclosed\n", "- a list\n- not a registry\n"}) {
    write_user(corrupt);
    Value refused = register_external_solver(kImage);
    EXPECT_EQ(refused.get("class"), Value("configuration"));
    EXPECT_THAT(message(refused), HasSubstr("Cannot register 'cfd' — " + registry_path().string()));
    EXPECT_THAT(message(unregister_external_solver("cfd")), HasSubstr("Cannot remove 'cfd' — "));
    // The file stays byte for byte as written.
    EXPECT_EQ(read_file(registry_path()), corrupt);
    // No temporary sibling is left behind, so the refusal comes before any write starts.
    EXPECT_FALSE(fs::exists(velmor_home() / "solvers-registry.tmp"));
  }
}

// Listing uses the mapping key as the alias, overriding any stored alias field. It skips entries
// that are not mappings and keeps file order.
TEST_F(RegistrationTest, ListingSetsTheAliasFromTheKey) {
  write_user("solvers:\n  b: {alias: other, image: 'x/b:1'}\n  a: {image: 'x/a:1'}\n  c: not a mapping\n");
  std::vector<Value> listed = list_external_solvers();
  ASSERT_EQ(listed.size(), 2u);
  // An entry that already had an alias keeps that key's place.
  EXPECT_EQ(listed[0], Value(Mapping{{"alias", "b"}, {"image", "x/b:1"}}));
  // An entry without an alias gets the key appended last.
  EXPECT_EQ(listed[1], Value(Mapping{{"image", "x/a:1"}, {"alias", "a"}}));
}

// Tag and digest are dropped, and the hosts ghcr.io, docker.io, registry-1.docker.io and
// index.docker.io are stripped. Other hosts stay, and "library/" is kept.
TEST(ImageIdentity, TagsDigestsAndWellKnownHostsDoNotCount) {
  for (const auto& [ref, identity] : std::vector<std::pair<std::string, std::string>>{
           {"velmor/cfd:1", "velmor/cfd"},
           {"velmor/cfd", "velmor/cfd"},
           {"velmor/cfd@sha256:abc", "velmor/cfd"},
           {"velmor/cfd:1@sha256:abc", "velmor/cfd"},
           {"ghcr.io/velmor/cfd:1", "velmor/cfd"},
           {"docker.io/velmor/cfd:2", "velmor/cfd"},
           {"registry-1.docker.io/velmor/cfd", "velmor/cfd"},
           {"index.docker.io/velmor/cfd:3", "velmor/cfd"},
           {"quay.io/velmor/cfd:1", "quay.io/velmor/cfd"},
           {"localhost:5000/velmor/cfd:1", "localhost:5000/velmor/cfd"},
           {"docker.io/library/ubuntu:22.04", "library/ubuntu"},
           {"ubuntu:22.04", "ubuntu"},
           {"", ""}}) {
    EXPECT_EQ(_image_identity(ref), identity) << ref;
  }
}

// The last path component is taken and its tag dropped, then the solver prefixes are removed in
// one pass. Example: "@sha256:abcd" loses only the text after the last ':', leaving "cfd@sha256".
TEST(DerivedAlias, LastComponentWithoutTagAndSolverPrefixes) {
  for (const auto& [image, alias] : std::vector<std::pair<std::string, std::string>>{
           {"ghcr.io/acme/velmor-solver-cfd:2", "cfd"},
           {"acme/solver-thermal", "thermal"},
           {"acme/aero-solver-lite:1", "aero-lite"},
           {"velmor-solver-cfd", "cfd"},
           {"acme/cfd@sha256:abcd", "cfd@sha256"},
           {"acme/solsolver-ver-x", "solver-x"},  // one pass: what a removal joins stays
           {"localhost:5000/cfd", "cfd"}}) {
    EXPECT_EQ(_alias_from_image(image), alias) << image;
  }
}

// True when the YAML loader accepts the text. Only ParseError counts as a refusal; any other
// exception propagates.
bool loads(const std::string& text) {
  try {
    yaml::load(text);
    return true;
  } catch (const yaml::ParseError&) {
    return false;
  }
}

TEST_F(RegistrationTest, ARegistrationTheLoaderCouldNotReadBackIsRefusedAndChangesNothing) {
  // A registry already near the loader's size limit, and a contract nested as deep as a
  // contract may be: either stored would leave a file the loader refuses.
  const std::string near_full = "solvers:\n  big:\n    image: img/big:1\n    description: '" +
                                std::string(yaml::kMaxDocumentBytes - 100'000, 'x') + "'\n";
  auto nested = [](std::size_t levels) { return "description: " + std::string(levels, '[') + std::string(levels, ']') + "\n"; };
  // Steps down from the loader's maximum depth until a bracket nest loads on its own. Stored under
  // solvers and an alias, that nest sits deeper than when loaded alone.
  std::size_t levels = yaml::kMaxDepth;
  while (levels > 0 && !loads(nested(levels))) --levels;  // as deep as a contract may be
  const std::string deep = nested(levels);
  const struct {
    const char* name;
    std::string registry;
    std::string contract;
  } cases[] = {
      {"too large", near_full, std::string(kContract) + "description: '" + std::string(200'000, 'y') + "'\n"},
      {"too deep", "solvers:\n  big: {image: img/big:1}\n", std::string(kContract) + deep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_user(c.registry);
    // A fresh fake per case, because image() only appends answers.
    docker();
    image(kImage, c.contract);
    const Value answer = register_external_solver(kImage);
    EXPECT_EQ(answer.get("class"), Value("configuration"));
    // The refusal quotes the loader's complaint in parentheses. The file and the listing must stay
    // as they were.
    EXPECT_THAT(message(answer), HasSubstr("Cannot register 'cfd' — the solver registry would no longer load ("));
    EXPECT_EQ(read_file(registry_path()), c.registry);
    ASSERT_EQ(list_external_solvers().size(), 1u);
    EXPECT_EQ(list_external_solvers()[0].get("alias"), Value("big"));
  }
}

// Six threads register distinct images under distinct aliases at once. Each must succeed, and the
// file must end with all six, so concurrent read-modify-write cycles lose no entry.
TEST_F(RegistrationTest, ThreadsRegisteringAtOnceAreAllListed) {
  constexpr int kSolvers = 6;
  std::vector<std::string> images;
  for (int i = 0; i < kSolvers; ++i) {
    images.push_back("ghcr.io/acme/solver-" + std::to_string(i) + ":1");
    image(images.back(), kContract);
  }
  std::vector<std::thread> threads;
  std::vector<Value> answers(kSolvers);
  for (int i = 0; i < kSolvers; ++i)
    threads.emplace_back(
        [&, i] { answers[i] = register_external_solver(images[i], std::string("s").append(std::to_string(i))); });
  for (std::thread& t : threads) t.join();
  for (const Value& answer : answers) EXPECT_EQ(answer.get("status"), Value("ok")) << yaml::dump(answer);
  EXPECT_EQ(stored().as_mapping().size(), static_cast<std::size_t>(kSolvers));
  EXPECT_EQ(list_external_solvers().size(), static_cast<std::size_t>(kSolvers));
}

// Two child processes each register eight images through a helper tool while this thread polls the
// registry file. Every poll must load, never seeing a partly written file, and all sixteen aliases
// must be stored at the end.
TEST_F(RegistrationTest, TwoProcessesRegisteringAtOnceAreAllListedAndTheFileAlwaysLoads) {
  constexpr int kProcesses = 2, kSolvers = 8;
  std::vector<std::vector<std::string>> argvs(kProcesses);
  std::set<std::string> aliases;
  for (int p = 0; p < kProcesses; ++p) {
    // Each tool gets the data directory, then its image references; the fake answers for all
    // sixteen are scripted before the processes start.
    argvs[p] = {testkit::tool_path("solver_registrar"), data_dir().string()};
    for (int i = 0; i < kSolvers; ++i) {
      const std::string alias = std::string("p").append(std::to_string(p)).append("-").append(std::to_string(i));
      argvs[p].push_back("ghcr.io/acme/solver-" + alias + ":1");
      image(argvs[p].back(), kContract);
      aliases.insert(alias);
    }
  }
  // Processes still running; the polling loop ends when this reaches zero.
  std::atomic<int> running{kProcesses};
  std::vector<process::Result> results(kProcesses);
  std::vector<std::thread> threads;
  for (int p = 0; p < kProcesses; ++p)
    threads.emplace_back([&, p] {
      results[p] = process::run(argvs[p], {.timeout = std::chrono::seconds(600)});
      --running;
    });
  int reads = 0;
  while (running > 0) {
    // The error_code overload does not throw, and the file may not exist before the first save.
    if (std::error_code absent; fs::exists(registry_path(), absent)) {
      const UserRegistry now = _load_user_registry();
      // A set unreadable field means a poll saw content the loader refused.
      EXPECT_FALSE(now.unreadable) << *now.unreadable;
      ++reads;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (std::thread& t : threads) t.join();
  for (const process::Result& r : results) EXPECT_EQ(r.returncode, 0) << r.err;
  const std::vector<std::string> stored_aliases = keys(stored());
  EXPECT_EQ(std::set<std::string>(stored_aliases.begin(), stored_aliases.end()), aliases);
  EXPECT_EQ(list_external_solvers().size(), aliases.size());
  // At least one poll must have read the file, otherwise the loop checked nothing.
  EXPECT_GT(reads, 0);
}

}  // namespace
}  // namespace velmor::solver::testing
