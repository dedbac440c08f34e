// The public solver directory (served on loopback) and tier promotion.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "core/solver_fixture.hpp"
#include "support/http_server.hpp"
#include "support/temp_home.hpp"
#include "velmor/support/pytext.hpp"

namespace velmor::solver::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kUser = R"(solvers:
  cfd: {alias: cfd, image: 'acme/cfd:1', tier: community}
  mine: {alias: mine, image: 'acme/mine:1', tier: validated}
  plain: {alias: plain, image: 'acme/plain:1'}
)";

class PublicDirectoryTest : public SolverTest {
 protected:
  void SetUp() override {
    write_defaults("solvers:\n  aero-rans: {image: 'reg/aero-rans:1', tier: builtin}\n");
  }
  // The directory document served at /solvers.yaml.
  void serve(const std::string& body, int status = 200) {
    server_.on("GET", "/solvers.yaml", [body, status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/yaml");
    });
  }
  std::string url() const { return server_.url("/solvers.yaml"); }
  std::string error_of(const Value& answer) const {
    EXPECT_EQ(answer.get("status"), Value("error")) << yaml::dump(answer);
    return answer.get("message").is_string() ? answer.get("message").as_string() : "(no message)";
  }
  fs::path registry_path() const { return velmor_home() / "solvers-registry.yaml"; }

  testkit::HttpServer server_;
};

TEST_F(PublicDirectoryTest, ListingGivesTheDirectoryAsServed) {
  serve("solvers:\n  cfd: {tier: validated, maintainer: acme}\n  beta: {}\nnews: ignored\n");
  EXPECT_EQ(list_public_solvers(url()),
            Value(Mapping{{"status", "ok"},
                          {"solvers", Mapping{{"cfd", Mapping{{"tier", "validated"}, {"maintainer", "acme"}}},
                                              {"beta", Mapping{}}}}}));
  EXPECT_EQ(server_.requests().size(), 1u);

  // Without an address: the user's setting.
  write_file(velmor_home() / "config.yaml", "solver_directory_url: " + url() + "\n");
  EXPECT_EQ(list_public_solvers().get("status"), Value("ok"));
  EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(PublicDirectoryTest, FetchFailuresAreAnswered) {
  for (const std::string body : {"- a\n- b\n", "", "solvers: null\n", "solvers: [a]\n", "just text\n"}) {
    serve(body);
    EXPECT_EQ(error_of(list_public_solvers(url())), "Invalid registry format") << body;
    EXPECT_EQ(error_of(update_solver_tiers(url())), "Invalid registry format") << body;
  }
  serve("solvers: {a: [\n");
  EXPECT_THAT(error_of(list_public_solvers(url())), StartsWith("Could not reach solver registry: "));
  serve("solvers: {caf\xe9: {}}\n");
  EXPECT_THAT(error_of(list_public_solvers(url())), StartsWith("Could not reach solver registry: "));
  serve("solvers: {}\n", 404);
  EXPECT_THAT(error_of(list_public_solvers(url())), StartsWith("Could not reach solver registry: HTTP Error 404"));

  clear_logs();
  const std::string closed = "http://127.0.0.1:" + std::to_string(testkit::unused_loopback_port()) + "/solvers.yaml";
  EXPECT_THAT(error_of(update_solver_tiers(closed)), StartsWith("Could not reach solver registry: "));
  ASSERT_EQ(records().size(), 1u);
  EXPECT_EQ(records()[0].level, log::Level::debug);
  EXPECT_THAT(records()[0].message, StartsWith("Failed to fetch public registry: "));
  EXPECT_FALSE(fs::exists(registry_path()));
}

TEST_F(PublicDirectoryTest, OnlyHttpsOrLoopbackHttpIsFetched) {
  for (const std::string address : {"", "http://example.com/solvers.yaml", "http://127.0.0.1.example.com/x",
                                    "http://127.0.0.1@example.com/x", "http://127.999.0.1/x", "http://0.0.0.0/x",
                                    "ftp://127.0.0.1/x", "file:///etc/passwd"}) {
    EXPECT_EQ(error_of(list_public_solvers(address)),
              "Could not reach solver registry: refusing " + pytext::quote(address) +
                  ": the solver directory is fetched over https, or over http from a loopback address only")
        << address;
  }
  write_file(velmor_home() / "config.yaml", "solver_directory_url: 42\n");
  EXPECT_THAT(error_of(list_public_solvers()), HasSubstr("solver_directory_url must be an address"));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(PublicDirectoryTest, RedirectsKeepToTheSameTransportRule) {
  write_user(kUser);
  const std::string user = read_file(registry_path());
  server_.on("GET", "/real.yaml", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("solvers:\n  cfd: {tier: validated}\n", "application/yaml");
  });
  const std::string port = std::to_string(server_.port());
  const std::string refused = "http://0.0.0.0:" + port + "/real.yaml";  // this machine, not by a loopback address
  server_.on("GET", "/solvers.yaml", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(refused); });
  EXPECT_EQ(error_of(update_solver_tiers(url())),
            "Could not reach solver registry: redirect from " + url() + " to " + refused +
                " refused: the solver directory is fetched over https, or over http from a loopback address only");
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(read_file(registry_path()), user);

  const std::string loopback = "http://localhost:" + port + "/real.yaml";
  server_.on("GET", "/solvers.yaml", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(loopback); });
  EXPECT_EQ(update_solver_tiers(url()).get("updated"), Value(List{"cfd"}));
}

// A loopback http address goes straight to this machine whatever proxy the environment names,
// in any spelling the rule lets through, first and after a redirect.
TEST_F(PublicDirectoryTest, LoopbackHttpIsFetchedWithoutAProxy) {
  testkit::HttpServer proxy;
  testkit::EnvGuard env;
  for (const char* name : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"}) env.unset(name);
  env.set("http_proxy", proxy.url());
  serve("solvers:\n  cfd: {tier: validated}\n");
  const std::string mapped = "http://[::ffff:127.0.0.1]:" + std::to_string(server_.port()) + "/solvers.yaml";
  server_.on("GET", "/hop", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(mapped); });
  for (const std::string& address : {mapped, server_.url("/hop")})
    EXPECT_EQ(list_public_solvers(address).get("status"), Value("ok")) << yaml::dump(list_public_solvers(address));
  EXPECT_TRUE(proxy.requests().empty());
}

TEST_F(PublicDirectoryTest, MessagesShowAddressesWithoutTheirPasswordOnOneSafeLine) {
  const std::string rule = "the solver directory is fetched over https, or over http from a loopback address only";
  EXPECT_EQ(error_of(list_public_solvers("http://me:secret@example.com/x")),
            "Could not reach solver registry: refusing 'http://me@example.com/x': " + rule);
  const std::string port = std::to_string(server_.port());
  server_.on("GET", "/solvers.yaml", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://me:secret@0.0.0.0:" + port + "/x");
  });
  EXPECT_EQ(error_of(list_public_solvers(url())),
            "Could not reach solver registry: redirect from " + url() + " to http://me@0.0.0.0:" + port + "/x refused: " + rule);
  // A Location libcurl cannot read comes as it was sent.
  server_.on("GET", "/solvers.yaml", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "https://a\x1b]0;owned\x07/x");
  });
  const std::string message = error_of(list_public_solvers(url()));
  EXPECT_THAT(message, HasSubstr("'https://a\\x1b]0;owned\\x07/x'"));
  EXPECT_TRUE(std::none_of(message.begin(), message.end(), [](char c) { return c >= 0 && c < 0x20; })) << message;
}

TEST_F(PublicDirectoryTest, PromotionRaisesOnlyUserEntriesListedAsValidated) {
  write_user(kUser);
  serve(R"(solvers:
  cfd: {tier: validated}
  mine: {tier: community}
  plain: {}
  aero-rans: {tier: validated}
  ghost: {tier: validated}
)");
  _registry();
  clear_logs();
  EXPECT_EQ(update_solver_tiers(url()),
            Value(Mapping{{"status", "ok"}, {"message", "Updated 1 solver(s)"}, {"updated", List{"cfd"}}}));
  EXPECT_THAT(messages(), ElementsAre("Updated tier for 'cfd': community → validated"));
  EXPECT_EQ(read_file(registry_path()), R"(solvers:
  cfd:
    alias: cfd
    image: acme/cfd:1
    tier: validated
  mine:
    alias: mine
    image: acme/mine:1
    tier: validated
  plain:
    alias: plain
    image: acme/plain:1
)");
  EXPECT_EQ(_registry()->get("cfd").get("tier"), Value("validated"));
  EXPECT_EQ(_registry()->get("aero-rans").get("tier"), Value("builtin"));

  // Nothing left to promote: nothing is written.
  const std::string before = read_file(registry_path());
  EXPECT_EQ(update_solver_tiers(url()).get("message"), Value("Checked 5 public entries — all solver tiers up to date"));
  serve("solvers:\n  plain: {tier: community}\n");
  EXPECT_EQ(update_solver_tiers(url()),
            Value(Mapping{{"status", "ok"},
                          {"message", "Checked 1 public entry — all solver tiers up to date"},
                          {"updated", List{}}}));
  EXPECT_EQ(read_file(registry_path()), before);
}

TEST_F(PublicDirectoryTest, PromotionFindsUserEntriesByTheAliasTheMergedRegistryShows) {
  write_user("solvers:\n  yes: {image: 'me/yes:1'}\n  12: {image: 'me/twelve:1'}\n");
  serve("solvers:\n  'True': {tier: validated}\n  12: {tier: validated}\n");
  EXPECT_EQ(update_solver_tiers(url()).get("updated"), Value(List{"True", "12"}));
  EXPECT_EQ(_registry()->get("True").get("tier"), Value("validated"));
  EXPECT_EQ(_registry()->get("12").get("tier"), Value("validated"));
}

TEST_F(PublicDirectoryTest, AnEmptyDirectoryReadsNoLocalFile) {
  write_user("solvers: {cfd: [unclosed\n");
  for (const std::string body : {"solvers: {}\n", "other: 1\n"}) {
    serve(body);
    EXPECT_EQ(list_public_solvers(url()), Value(Mapping{{"status", "ok"}, {"solvers", Mapping{}}}));
    EXPECT_EQ(update_solver_tiers(url()),
              Value(Mapping{{"status", "ok"},
                            {"message", "Public registry is empty — nothing to sync yet (coming soon)"},
                            {"updated", List{}}}));
  }
}

TEST_F(PublicDirectoryTest, AnUnreadableRegistryFileIsNeverRewritten) {
  const std::string corrupt = "solvers: {cfd: [unclosed\n";
  write_user(corrupt);
  serve("solvers:\n  cfd: {tier: validated}\n");
  EXPECT_THAT(error_of(update_solver_tiers(url())), HasSubstr("Cannot update solver tiers — " + registry_path().string()));
  EXPECT_EQ(read_file(registry_path()), corrupt);
}

}  // namespace
}  // namespace velmor::solver::testing
