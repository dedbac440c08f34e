// Enriched solver records, the enrichment cache, image presence, digests and availability.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/solver_fixture.hpp"
#include "support/fake_programs.hpp"
#include "support/http_server.hpp"

namespace velmor::solver::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The smallest contract that enriches: a name, version 1.0, one KPI and one product in the given
// domain.
std::string contract(const std::string& name, const std::string& domain) {
  return "name: " + name + "\nversion: 1.0\nkpis:\n  cd: {unit: '-'}\nproducts:\n  p: {domain: " + domain + "}\n";
}

class EnrichTest : public SolverTest {
 protected:
  // A fresh fake docker (or none at all, with `docker` false).
  testkit::FakePrograms& docker(bool present = true) {
    // Resetting drops the earlier fake and its call log. With present false, the search path holds
    // only fakes and no docker, so docker cannot be found at all.
    fakes_.reset();
    if (present) {
      fakes_.emplace(std::vector<std::string>{"docker"});
    } else {
      fakes_.emplace(std::vector<std::string>{}, testkit::FakePrograms::Path::only_fakes);
    }
    return *fakes_;
  }
  // Docker holds `image` and its contract is `text` (nullopt: no contract file).
  void image(const std::string& ref, const std::optional<std::string>& text) {
    // Answers both the presence inspect and the contract read for ref. A missing contract is a cat
    // that fails with empty output.
    fakes_->add({.program = "docker", .args = {"image", "inspect", ref}});
    fakes_->add({.program = "docker",
                 .args = {"run", "--rm", "--entrypoint", "cat", ref, "/solver/solver.yaml"},
                 .out = text.value_or(""),
                 .exit = text ? 0 : 1});
  }
  void absent(const std::string& ref) {
    // Presence check fails with the error text on stderr, as for an image that was never pulled.
    fakes_->add({.program = "docker", .args = {"image", "inspect", ref}, .exit = 1, .err = "No such image\n"});
  }
  // Counts docker calls since the last docker() reset.
  size_t docker_calls() const { return fakes_->calls().size(); }

  std::optional<testkit::FakePrograms> fakes_;
};

TEST_F(EnrichTest, EnrichedRecordKeepsContractOrderWithRegistryFacts) {
  // mirrored_from does not survive enrichment, since it is missing from the key list below.
  write_defaults("solvers:\n  b1: {image: 'reg/b1:1', tier: builtin, domains: [aero], mirrored_from: x}\n");
  docker();
  // The contract claims its own tier, origin and image, and all three must lose to registry facts.
  image("reg/b1:1", contract("b-one", "aero") + "tier: validated\norigin: mine\nimage: other/img:9\n");
  RecordPtr rec = get_solver_config("b1");
  ASSERT_TRUE(rec);
  // The full key order of an enriched record: contract fields first, then the derived and registry
  // sections.
  EXPECT_THAT(keys(*rec), ElementsAre("name", "version", "domain", "kind", "differentiable", "origin", "entrypoint",
                                      "gpu", "shm_size", "run_as_root", "container_type", "image",
                                      "contract_version", "description", "scope", "overrides", "tier", "kpi_spec",
                                      "compute", "products", "domains", "tests"));
  EXPECT_EQ(rec->get("image"), Value("reg/b1:1"));
  EXPECT_EQ(rec->get("tier"), Value("builtin"));
  // origin comes from the tier: a builtin tier gives internal, whatever the contract said.
  EXPECT_EQ(rec->get("origin"), Value("internal"));
  EXPECT_EQ(rec->get("version"), Value("1.0"));
}

TEST_F(EnrichTest, CachedRecordCostsNoDockerCallAndNoFileAccess) {
  write_defaults("solvers:\n  b1: {image: 'reg/b1:1', tier: builtin}\n");
  docker();
  image("reg/b1:1", contract("b-one", "aero"));
  RecordPtr first = get_solver_config("b1");
  const size_t calls = docker_calls();
  EXPECT_EQ(calls, 3u);  // presence, architecture, contract
  // Counts of registry file stats and reads, compared around the second lookup.
  const RegistryFileAccess before = registry_file_access();
  RecordPtr second = get_solver_config("b1");
  const RegistryFileAccess after = registry_file_access();
  // The same pointer: the cached record itself, not a rebuilt copy.
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(docker_calls(), calls);
  EXPECT_EQ(after.status_queries, before.status_queries);
  EXPECT_EQ(after.reads, before.reads);
  // The cached record stays in force even when the alias leaves the registry files.
  write_defaults("solvers: {}\n");
  _registry_reload();
  EXPECT_EQ(get_solver_config("b1").get(), first.get());
}

TEST_F(EnrichTest, AbsentImageGivesTheThinEntryCachedUntilInvalidated) {
  write_defaults("solvers:\n  b1: {image: 'reg/b1:1', tier: builtin, domains: [aero]}\n  b2: {image: 'reg/b2:1'}\n");
  docker();
  // Both images report absent when inspected.
  absent("reg/b1:1");
  absent("reg/b2:1");
  RecordPtr thin = get_solver_config("b1");
  ASSERT_TRUE(thin);
  // For an absent image the registry's own entry object is returned, not a copy, and it is cached.
  EXPECT_EQ(thin.get(), _registry()->as_mapping().find("b1"));  // the registry's own entry
  get_solver_config("b2");

  docker();  // the images are pulled
  image("reg/b1:1", contract("b-one", "aero"));
  image("reg/b2:1", contract("b-two", "aero"));
  // Still the cached thin entry, with no docker call at all, though the image now exists.
  EXPECT_EQ(get_solver_config("b1").get(), thin.get());
  EXPECT_EQ(docker_calls(), 0u);

  invalidate_solver_cache("");  // an alias like any other: b1 stays cached
  EXPECT_EQ(get_solver_config("b1").get(), thin.get());
  // Invalidating one alias rebuilds only that alias. b2 keeps its thin entry until a call with no
  // argument clears the whole cache.
  invalidate_solver_cache("b1");
  EXPECT_EQ(get_solver_config("b1")->get("name"), Value("b-one"));
  EXPECT_FALSE(get_solver_config("b2")->find("name"));  // still the cached thin entry
  invalidate_solver_cache();
  EXPECT_EQ(get_solver_config("b2")->get("name"), Value("b-two"));
}

TEST_F(EnrichTest, DockerMissingCountsAsAbsent) {
  write_defaults("solvers:\n  b1: {image: 'reg/b1:1'}\n");
  // With no docker on the path, the registry entry comes back unchanged.
  docker(false);
  RecordPtr rec = get_solver_config("b1");
  EXPECT_EQ(*rec, Value(Mapping{{"image", "reg/b1:1"}}));
}

TEST_F(EnrichTest, UnusableImageContractIsNotCached) {
  write_defaults("solvers:\n  none: {image: 'reg/none:1'}\n  nokpi: {image: 'reg/nokpi:1'}\n  bad: {image: 'reg/bad:1'}\n");
  docker();
  // No contract file, a contract without kpis, and YAML that does not parse.
  image("reg/none:1", std::nullopt);
  image("reg/nokpi:1", "name: nokpi\n");
  image("reg/bad:1", "name: [\n");
  // Each failure returns the one-member thin entry without caching it, so the next lookup calls
  // docker again.
  for (const char* alias : {"none", "nokpi", "bad"}) {
    RecordPtr rec = get_solver_config(alias);
    EXPECT_EQ(rec->as_mapping().size(), 1u) << alias;  // the thin entry
    const size_t calls = docker_calls();
    get_solver_config(alias);
    EXPECT_GT(docker_calls(), calls) << alias;  // worked out again
  }
}

TEST_F(EnrichTest, UnknownEmptyAndImagelessEntries) {
  // An empty entry counts as unknown, like a missing alias. An entry with neither image nor
  // endpoint is returned as it stands, with no docker call.
  write_defaults("solvers:\n  empty: {}\n  plain: {tier: builtin, domains: [aero]}\n  b1: {image: 'reg/b1:1'}\n");
  docker();
  image("reg/b1:1", contract("b-one", "aero"));
  EXPECT_EQ(get_solver_config("nope"), nullptr);
  EXPECT_EQ(get_solver_config("empty"), nullptr);
  EXPECT_EQ(*get_solver_config("plain"), Value(Mapping{{"tier", "builtin"}, {"domains", List{"aero"}}}));
  EXPECT_EQ(docker_calls(), 0u);
  // _all_enriched skips the empty entry and keeps registry order, while all_solver_aliases lists
  // all three aliases.
  SolverRecords all = _all_enriched();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].first, "plain");
  EXPECT_EQ(all[1].first, "b1");
  EXPECT_EQ(all[1].second->get("name"), Value("b-one"));
  EXPECT_THAT(all_solver_aliases(), ElementsAre("empty", "plain", "b1"));
}

TEST_F(EnrichTest, TierAndOriginComeFromTheEntry) {
  // A local HTTP server whose contract claims tier builtin and origin contract; the entries' own
  // values must win.
  testkit::HttpServer server;
  server.on("GET", "/s/solver.yaml", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(contract("served", "aero") + "tier: builtin\norigin: contract\n", "text/yaml");
  });
  const std::string ep = server.url("/s");
  write_defaults("solvers:\n"
                 "  builtin: {endpoint: '" + ep + "', tier: builtin}\n"
                 "  validated: {endpoint: '" + ep + "', tier: validated}\n"
                 "  plain: {endpoint: '" + ep + "'}\n"
                 "  told: {endpoint: '" + ep + "', tier: builtin, origin: partner}\n"
                 "  nulltier: {endpoint: '" + ep + "', tier: null}\n");
  // A missing tier becomes community, and an explicit null stays null. origin is internal for
  // builtin and external otherwise, unless the entry names one.
  const std::tuple<const char*, Value, Value> cases[] = {
      {"builtin", "builtin", "internal"},   {"validated", "validated", "external"},
      {"plain", "community", "external"},   {"told", "builtin", "partner"},
      {"nulltier", nullptr, "external"},
  };
  for (const auto& [alias, tier, origin] : cases) {
    RecordPtr rec = get_solver_config(alias);
    EXPECT_EQ(rec->get("tier"), tier) << alias;
    EXPECT_EQ(rec->get("origin"), origin) << alias;
    // The endpoint text is kept verbatim, and no image member is added.
    EXPECT_EQ(rec->get("endpoint"), Value(ep)) << alias;
    EXPECT_FALSE(rec->find("image")) << alias;
  }
}

TEST_F(EnrichTest, RegisteredSolverCarriesAliasAndCertAndMirrorImage) {
  write_user(R"(solvers:
  mine:
    name: mine
    image: reg/mine:1
    alias: mine
    cert: {payload: p, signature: s, scheme: hmac-sha256}
    domains: [aero]
)");
  // The mirror file maps the alias mine to another image.
  write_mirror("mine: mirror/mine:1\n");
  docker();
  absent("mirror/mine:1");
  // While the mirror image is absent, the thin entry already uses it and keeps the registry image
  // in mirrored_from.
  RecordPtr thin = get_solver_config("mine");
  EXPECT_EQ(thin->get("image"), Value("mirror/mine:1"));
  EXPECT_EQ(thin->get("mirrored_from"), Value("reg/mine:1"));

  docker();
  image("mirror/mine:1", contract("mine", "aero"));
  invalidate_solver_cache("mine");
  RecordPtr rec = get_solver_config("mine");
  // Once enriched, the mirror image stays and mirrored_from is dropped. alias and cert are copied
  // from the entry, with cert last.
  EXPECT_EQ(rec->get("image"), Value("mirror/mine:1"));
  EXPECT_FALSE(rec->find("mirrored_from"));
  EXPECT_EQ(rec->get("alias"), Value("mine"));
  EXPECT_EQ(rec->get("cert"), thin->get("cert"));
  EXPECT_EQ(keys(*rec).back(), "cert");
}

// The /api handler's answer is set per case through serve and shared with the handler under
// mutex_. /other serves a valid contract as a redirect target.
class EndpointTest : public EnrichTest {
 protected:
  void SetUp() override {
    server_.on("GET", "/api/solver.yaml", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      res.status = status_;
      res.set_content(body_, "text/yaml");
      // Location is sent only when set, which is only for the redirect case.
      if (!location_.empty()) res.set_header("Location", location_);
    });
    server_.on("GET", "/other/solver.yaml", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(contract("redirected", "aero"), "text/yaml");
    });
  }
  void serve(int status, std::string body, std::string location = "") {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
    location_ = std::move(location);
  }
  size_t fetches() const { return server_.requests().size(); }

  testkit::HttpServer server_;
  std::mutex mutex_;
  int status_ = 200;
  std::string body_;
  std::string location_;
};

TEST_F(EndpointTest, FetchedOnceWithTrailingSlashesRemovedAndImageNeverInspected) {
  serve(200, contract("served", "aero"));
  // Trailing slashes are stripped before /solver.yaml is appended, but the record keeps the
  // endpoint text as written.
  write_defaults("solvers:\n  ep: {endpoint: '" + server_.url("/api//") + "', image: 'reg/ep:1'}\n");
  docker();
  RecordPtr rec = get_solver_config("ep");
  EXPECT_EQ(rec->get("name"), Value("served"));
  EXPECT_EQ(rec->get("endpoint"), Value(server_.url("/api//")));
  EXPECT_EQ(get_solver_config("ep").get(), rec.get());
  ASSERT_EQ(fetches(), 1u);
  EXPECT_EQ(server_.requests()[0].path, "/api/solver.yaml");
  EXPECT_EQ(docker_calls(), 0u);
}

TEST_F(EndpointTest, UnusableAnswersGiveTheThinEntryUncached) {
  const std::string ep = server_.url("/api");
  write_defaults("solvers:\n  ep: {endpoint: '" + ep + "'}\n");
  docker();
  // Every logged failure begins with this line; any detail follows it on the next line.
  const std::string failed = "Endpoint manifest fetch failed for " + ep + "\n";
  struct Case {
    int status;
    std::string body;
    std::string location = "";
    bool logged = false;
    std::string detail = "";  // checked when not empty
  };
  // 404 and 302 are logged with their status, and the redirect is not followed. A list, an empty
  // body, a nameless contract and one without kpis fail silently. A YAML error and a body one byte
  // over 1 MiB (1048577 bytes) are logged.
  const Case cases[] = {
      {.status = 404, .body = "missing", .logged = true, .detail = "HTTP status 404"},
      {.status = 302, .body = "", .location = server_.url("/other"), .logged = true, .detail = "HTTP status 302"},
      {.status = 200, .body = "- a\n- b\n"},
      {.status = 200, .body = ""},
      {.status = 200, .body = "name: [\n", .logged = true},
      {.status = 200, .body = "version: 1\nkpis: {k: {}}\n"},
      {.status = 200, .body = "name: s\n"},
      {.status = 200, .body = std::string(1024 * 1024 + 1, '#'), .logged = true},
  };
  for (const Case& c : cases) {
    serve(c.status, c.body, c.location);
    clear_logs();
    const size_t before = fetches();
    const std::string label = std::to_string(c.status) + " " + c.body.substr(0, 20);
    // Both lookups fetch again because no failure is cached, so a logged case produces two
    // messages.
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(*get_solver_config("ep"), Value(Mapping{{"endpoint", ep}})) << label;
    }
    EXPECT_EQ(fetches(), before + 2) << label;
    ASSERT_EQ(messages().size(), c.logged ? 2u : 0u) << label;
    for (const testkit::LogRecord& r : records()) {
      // Failures are logged at debug level only.
      EXPECT_EQ(r.level, log::Level::debug);
      EXPECT_EQ(r.message.rfind(failed, 0), 0u) << r.message;
      if (!c.detail.empty()) {
        EXPECT_EQ(r.message, failed + c.detail);
      }
    }
  }
  // A good answer afterwards is accepted, so the earlier failures left nothing behind.
  serve(200, contract("served", "aero"));
  EXPECT_EQ(get_solver_config("ep")->get("name"), Value("served"));
  EXPECT_EQ(get_solver_config("ep")->get("name"), Value("served"));
  EXPECT_EQ(server_.requests().back().path, "/api/solver.yaml");
}

TEST_F(EndpointTest, UnreachableAndNonHttpEndpointsAreLoggedFailures) {
  // A loopback port with nothing listening, so the connection is refused.
  const std::string refused = "http://127.0.0.1:" + std::to_string(testkit::unused_loopback_port());
  write_defaults("solvers:\n  down: {endpoint: '" + refused + "'}\n  file: {endpoint: 'file:///etc'}\n"
                 "  number: {endpoint: 5}\n");
  docker();
  // All three give their one-member thin entry. Only two messages are logged, so the numeric
  // endpoint fails without a log.
  EXPECT_EQ(get_solver_config("down")->as_mapping().size(), 1u);
  EXPECT_EQ(get_solver_config("file")->as_mapping().size(), 1u);
  EXPECT_EQ(get_solver_config("number")->as_mapping().size(), 1u);
  ASSERT_EQ(messages().size(), 2u);
  EXPECT_EQ(messages()[0].rfind("Endpoint manifest fetch failed for " + refused + "\n", 0), 0u);
  EXPECT_EQ(messages()[1].rfind("Endpoint manifest fetch failed for file:///etc\n", 0), 0u);
  EXPECT_EQ(docker_calls(), 0u);
}

TEST_F(EnrichTest, PresenceAndDigestQueries) {
  docker();
  // Digest queries add --format to the inspect command.
  fakes_->add({.program = "docker", .args = {"image", "inspect", "two", "--format"}, .out = "[\"a/b@sha256:abc \", \"c/d@sha256:def\"]\n"});
  fakes_->add({.program = "docker", .args = {"image", "inspect", "empty", "--format"}, .out = "[]\n"});
  fakes_->add({.program = "docker", .args = {"image", "inspect", "null", "--format"}, .out = "null\n"});
  fakes_->add({.program = "docker", .args = {"image", "inspect", "nodigest", "--format"}, .out = "[\"a/b:1\"]\n"});
  fakes_->add({.program = "docker", .args = {"image", "inspect", "garbage", "--format"}, .out = "{not json"});
  // 200000 nested brackets; deep nesting must yield nullopt.
  fakes_->add({.program = "docker", .args = {"image", "inspect", "deep", "--format"},
               .out = std::string(200'000, '[') + std::string(200'000, ']')});
  fakes_->add({.program = "docker", .args = {"image", "inspect", "failing"}, .exit = 1});
  fakes_->add({.program = "docker", .args = {"image", "inspect", "here"}});
  // The first repo digest wins, and "abc " is returned with its trailing space trimmed.
  EXPECT_EQ(_get_image_digest("two"), "abc");
  // Empty or null lists, references without a digest, invalid or overly deep JSON and a failing
  // inspect all yield nullopt.
  for (const char* image : {"empty", "null", "nodigest", "garbage", "deep", "failing"}) {
    EXPECT_EQ(_get_image_digest(image), std::nullopt) << image;
  }
  EXPECT_TRUE(_image_available_locally("here"));
  EXPECT_FALSE(_image_available_locally("failing"));
  EXPECT_FALSE(_image_available_locally("--help"));  // never reaches the command line
  const std::vector<testkit::FakeCall> calls = fakes_->calls();
  // The first call carries the exact format argument. Presence uses a plain inspect, and "--help"
  // adds no call, so "here" is the second-to-last call.
  EXPECT_EQ(calls.at(0).args, (std::vector<std::string>{"image", "inspect", "two", "--format", "{{json .RepoDigests}}"}));
  EXPECT_EQ(calls.at(calls.size() - 2).args, (std::vector<std::string>{"image", "inspect", "here"}));

  // Without docker, both queries report nothing.
  docker(false);
  EXPECT_FALSE(_image_available_locally("here"));
  EXPECT_EQ(_get_image_digest("two"), std::nullopt);
}

TEST_F(EnrichTest, Availability) {
  docker();
  fakes_->add({.program = "docker", .args = {"image", "inspect", "here"}});
  fakes_->add({.program = "docker", .args = {"image", "inspect", "gone"}, .exit = 1});
  const Value image_here = Mapping{{"image", "here"}};
  const Value image_gone = Mapping{{"image", "gone"}};
  const Value endpoint = Mapping{{"endpoint", "http://x"}};
  // An empty image and a null endpoint count as neither.
  const Value nothing = Mapping{{"image", ""}, {"endpoint", nullptr}};
  // nullopt means available; "not present" is the answer for no records at all.
  EXPECT_EQ(_availability("a", {}), "not present");
  EXPECT_EQ(_availability("a", {&nothing}), "not present");
  EXPECT_EQ(_availability("a", {&image_gone}), "not present");
  EXPECT_EQ(_availability("a", {&image_here}), std::nullopt);
  EXPECT_EQ(_availability("a", {nullptr, &nothing, &image_gone, &image_here}), "not present");  // first image wins
  const size_t calls = docker_calls();
  // An endpoint among the records makes the solver available without any docker call, even when an
  // earlier record's image is gone.
  EXPECT_EQ(_availability("a", {&image_gone, &endpoint}), std::nullopt);
  EXPECT_EQ(docker_calls(), calls);  // an endpoint needs no Docker
}

// Many threads query, enrich and invalidate at once; every answer is a whole record.
TEST_F(EnrichTest, CachesAreSharedSafelyBetweenThreads) {
  // b1 is present and b2 absent. b1's contract puts cd in aero.
  write_defaults("solvers:\n  b1: {image: 'reg/b1:1'}\n  b2: {image: 'reg/b2:1'}\n"
                 "domains: {aero: {default: b1, status: active}}\n");
  docker();
  image("reg/b1:1", contract("b-one", "aero"));
  absent("reg/b2:1");
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Thread 0 alternates between clearing everything (even i) and clearing b1 (odd i), and thread 1
  // reloads the registry. All four check that b1 always has an image, that cd maps to at most one
  // domain, and that both entries are always listed.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15 && !stop; ++i) {
        RecordPtr b1 = get_solver_config("b1");
        if (!b1 || !b1->find("image")) ++failures;
        if (get_kpi_domains("cd")->size() > 1) ++failures;
        if (t == 0) invalidate_solver_cache(i % 2 ? std::optional<std::string>("b1") : std::nullopt);
        if (t == 1) _registry_reload();
        if (_all_enriched().size() != 2) ++failures;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  // Once the threads are done, cd is found in aero alone.
  EXPECT_THAT(*get_kpi_domains("cd"), ElementsAre("aero"));
}

}  // namespace
}  // namespace velmor::solver::testing
