/*
 * Tests the probes that tell whether an MCP server answers on the configured port, which process
 * listens there, whether its owner conflicts with this user or install, and whether it runs
 * another version than the installed one. The fixture serves HTTP on loopback, points
 * VELMOR_MCP_PORT at it, and installs services that report version 1.0.0 and a fake server
 * program. Each test scripts the /health and /mcp/ answers and a fake lsof. It then checks both
 * what a probe returns and which requests and lsof argument lists it caused.
 */
#include <unistd.h>

#include <array>

#include "server_process_fixture.hpp"
#include "velmor/support/files.hpp"

using namespace velmor;
using namespace velmor::server_process_test;
namespace sp = velmor::server_process;

namespace {

// The probes against a loopback server that stands on the configured port, and a fake lsof.
class ServerProbeTest : public ServerProcessTest {
 protected:
  // The base fixture is set up first, and the cached server configuration is cleared after the
  // port is set, so the next probe reads this server's port rather than an earlier one.
  void SetUp() override {
    ServerProcessTest::SetUp();
    home_.env().set("VELMOR_MCP_PORT", std::to_string(http_.port()));
    server_config::server_config.cache_clear();
    // StaleVersion and HealthResponseOfThisProcess rely on this installed version of 1.0.0: a
    // server reporting 1.0.0 is not stale.
    platform::Services s;
    s.mcp_server_program = [] { return testkit::tool_path("fake_mcp_server"); };
    s.installed_version = [] { return std::string("1.0.0"); };
    platform::install(std::move(s));
  }

  // Tests call this again for the same path within a loop and expect the newest status and body to
  // be served.
  void answer(const std::string& path, int status, const std::string& body) {
    http_.on("GET", path, [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  }

  // lsof's fields for listening sockets on port_: {pid, family, address} each.
  std::string lsof_fields(std::initializer_list<std::array<std::string, 3>> sockets) const {
    // For {"4242", "IPv6", "[::1]"} and a port_ of 5000 this yields "p4242\ntIPv6\nn[::1]:5000\n",
    // one p/t/n group per socket.
    std::string out;
    for (const auto& [pid, family, address] : sockets)
      out += "p" + pid + "\nt" + family + "\nn" + address + ":" + std::to_string(port_) + "\n";
    return out;
  }

  // lsof as the probes run it where 127.0.0.1 answers.
  std::vector<std::string> listed_form() const { return {"-tiTCP:" + std::to_string(http_.port()), "-sTCP:LISTEN"}; }

  // Configures the host, and port_ (where nothing answers on 127.0.0.1).
  void configure(const std::string& host, int port) {
    home_.env().set("VELMOR_MCP_HOST", host);
    home_.env().set("VELMOR_MCP_PORT", std::to_string(port));
    server_config::server_config.cache_clear();
  }

  testkit::HttpServer http_;
};

// Any HTTP answer counts as up, even 404 or 500. Only a /health body that parses as JSON yet is
// not an object leads to a second request, to /mcp/, whose 503 still counts as up.
TEST_F(ServerProbeTest, AnyAnswerMeansUpAndTheListenerIsLookedUp) {
  struct Case {
    int health_status;  // 0: no handler, so 404
    std::string health_body;
    bool asks_mcp;
  } cases[] = {
      {0, "", false},
      {500, "{}", false},
      {200, "not json", false},
      {200, "{\"status\": \"healthy\"}", false},
      {200, "[1]", true},   // an answer that is not an object: /mcp/ decides
      {200, "null", true},
  };
  testkit::FakePrograms fakes({"lsof"});
  fakes.add({.program = "lsof", .out = "4242\n"});
  answer("/mcp/", 503, "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.health_body);
    // Only the first case has status 0, and no /health handler exists yet then, so the server
    // answers 404.
    if (c.health_status) answer("/health", c.health_status, c.health_body);
    // Requests are counted as a difference from before the probe, because the server keeps every
    // request across cases.
    const size_t before = http_.requests().size();
    EXPECT_EQ(sp::is_server_running(kFast), 4242);
    const auto requests = http_.requests();
    EXPECT_EQ(requests.size() - before, c.asks_mcp ? 2u : 1u);
    EXPECT_EQ(requests.back().path, c.asks_mcp ? "/mcp/" : "/health");
  }
  const auto calls = fakes.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().args, listed_form());
}

TEST_F(ServerProbeTest, NothingListeningIsNoneAndRunsNoLsof) {
  home_.env().set("VELMOR_MCP_PORT", std::to_string(testkit::unused_loopback_port()));
  server_config::server_config.cache_clear();
  testkit::FakePrograms fakes({"lsof"});
  fakes.add({.program = "lsof", .out = "4242\n"});
  EXPECT_EQ(sp::is_server_running(kFast), std::nullopt);
  EXPECT_TRUE(fakes.calls().empty());
}

TEST_F(ServerProbeTest, ListenerPidFromLsof) {
  // A stand-in lsof that answers its one form alone: the first PID it lists.
  const auto rule = [&](testkit::FakeRule r) {
    r.program = "lsof";
    r.args = listed_form();
    return r;
  };
  struct Case {
    testkit::FakeRule rule;
    pid_t want;
  } cases[] = {
      {rule({.out = "4242\n4243\n"}), 4242},
      {rule({.out = "  77 \n"}), 77},
      {rule({.exit = 1}), -1},
      {rule({.out = "4242\n", .exit = 1}), -1},
      {rule({.out = "0\n"}), -1},
      {rule({.out = "-5\n"}), -1},
      {rule({.out = "garbage\n"}), -1},
      {rule({.out = "99999999999999999999\n"}), -1},
  };
  answer("/health", 200, "{}");
  for (const auto& c : cases) {
    testkit::FakePrograms fakes({"lsof"});
    fakes.add(c.rule);
    EXPECT_EQ(sp::is_server_running(kFast), c.want) << c.rule.out;
  }
  // Only the slow run gets a short limit: on a loaded machine even a quick one can take half a
  // second to start.
  testkit::FakePrograms slow({"lsof"});
  slow.add(rule({.out = "4242\n", .delay = 3}));
  // The fake waits 3 s against a 1000 ms limit, so the lookup is cut off and yields -1 rather than
  // a late 4242.
  sp::Timings quick_lsof = kFast;
  quick_lsof.lsof = 1000ms;
  EXPECT_EQ(sp::is_server_running(quick_lsof), -1) << "over the limit";
  // Only fakes are on the path and lsof is not among them, so the lookup cannot run and the answer
  // is -1.
  testkit::FakePrograms none({"docker"}, testkit::FakePrograms::Path::only_fakes);
  EXPECT_EQ(sp::is_server_running(kFast), -1) << "lsof missing";
}

// Where 127.0.0.1 answers, its answers stand whatever the bind address: the listener is lsof's
// first PID, and no other address or form is asked.
TEST_F(ServerProbeTest, WhereTheIpv4LoopbackAnswersItsAnswersStandForEveryHost) {
  // A uid one above the caller's is never the caller's own, so every host below must report an
  // owner conflict.
  const std::string other = std::to_string(::getuid() + 1);
  answer("/health", 200, R"({"owner": {"uid": )" + other + R"(}, "version": "0.9.0"})");
  testkit::FakePrograms fakes({"lsof"});
  fakes.add({.program = "lsof", .args = listed_form(), .out = "4242\n4243\n"});
  for (const std::string host : {"127.0.0.1", "0.0.0.0", "localhost", "::1", "::", "127.0.0.2", "192.0.2.7"}) {
    SCOPED_TRACE(host);
    configure(host, http_.port());
    const size_t requests = http_.requests().size();
    const size_t calls = fakes.calls().size();
    EXPECT_EQ(sp::is_server_running(kFast), 4242);
    EXPECT_NE(sp::server_owner_conflict(http_.port(), kFast), std::nullopt);
    EXPECT_EQ(sp::stale_server_version(http_.port(), kFast), "0.9.0");
    EXPECT_EQ(http_.requests().size() - requests, 3u);
    ASSERT_EQ(fakes.calls().size() - calls, 1u);
    EXPECT_EQ(fakes.calls().back().args, listed_form());
  }
}

// With nothing on 127.0.0.1, a listener on [::1] is asked only where the configured host binds
// there; for every other host it is never taken for the server.
TEST_F(ServerProbeTest, AnotherAddressIsAskedOnlyWhereTheHostBindsIt) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback address to listen on here";
  const std::string other = std::to_string(::getuid() + 1);
  // The helper's returned PID is the expected listener for hosts that bind ::1.
  const int pid = listener("::1", {{"health_body", R"({"owner": {"uid": )" + other + R"(}, "version": "0.9.0"})"}});
  struct Case {
    std::string host;
    std::optional<pid_t> running;
  } cases[] = {
      {"127.0.0.1", std::nullopt},
      {"0.0.0.0", std::nullopt},
      {"127.1", std::nullopt},
      {"127.0.0.2", std::nullopt},
      {"::1", pid},
      {"0::1", pid},
      {"::", -1},  // it answers at ::1, but no socket is bound to every IPv6 address
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    configure(c.host, port_);
    EXPECT_EQ(sp::is_server_running(kFast), c.running);
    EXPECT_EQ(sp::server_owner_conflict(port_, kFast).has_value(), c.running.has_value());
    EXPECT_EQ(sp::stale_server_version(port_, kFast), c.running ? std::optional<std::string>("0.9.0") : std::nullopt);
  }
}

// Where the configured address answered, the listener is the process bound to that very address.
TEST_F(ServerProbeTest, ListenerBoundToTheConfiguredAddress) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback address to listen on here";
  listener("::1", {});
  // -n and -P keep addresses and ports numeric, and -F ptn prints the pid, type and name fields
  // that lsof_fields builds.
  const std::vector<std::string> form{"-nP", "-iTCP:" + std::to_string(port_), "-sTCP:LISTEN", "-Fptn"};
  struct Case {
    std::string host;
    testkit::FakeRule rule;
    pid_t want;
  } cases[] = {
      {"::1", {.out = lsof_fields({{"4243", "IPv4", "127.0.0.1"}, {"4244", "IPv6", "*"}, {"4242", "IPv6", "[::1]"}})},
       4242},
      {"::1", {.out = lsof_fields({{"4244", "IPv6", "*"}})}, -1},
      {"::", {.out = lsof_fields({{"4243", "IPv6", "[::1]"}, {"4242", "IPv6", "*"}})}, 4242},
      {"::", {.out = lsof_fields({{"4242", "IPv4", "*"}})}, -1},
      {"::1", {.out = lsof_fields({{"4242", "IPv6", "[::1]"}}), .exit = 1}, -1},
      {"::1", {.out = lsof_fields({{"0", "IPv6", "[::1]"}})}, -1},
      {"::1", {.out = "garbage\n"}, -1},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.host + ": " + c.rule.out);
    configure(c.host, port_);
    c.rule.program = "lsof";
    c.rule.args = form;
    testkit::FakePrograms fakes({"lsof"});
    fakes.add(c.rule);
    EXPECT_EQ(sp::is_server_running(kFast), c.want);
    // Exactly one lookup per probe, in the address-specific form, not the listed form first.
    ASSERT_EQ(fakes.calls().size(), 1u);
    EXPECT_EQ(fakes.calls()[0].args, form);
  }
}

// A conflict needs a readable owner in a 200 answer that names another executable, uid or home. A
// symlink to this program, a uid given as text, equal uids (home then unchecked) and a null uid
// with this home are all the same owner.
TEST_F(ServerProbeTest, OwnerConflicts) {
  const fs::path link = home_.root() / "link-to-server";
  fs::create_symlink(program(), link);
  const std::string me = std::to_string(::getuid());
  const std::string other = std::to_string(::getuid() + 1);
  const std::string home = home_.velmor_home().string();
  const std::string at = "the MCP server on port " + std::to_string(http_.port());
  const std::string unreadable =
      at + " answered /health with an owner that cannot be read. Stop it by hand, or set VELMOR_MCP_PORT to a free port.";
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> want;
  } cases[] = {
      {200, R"({"owner": {"executable": ")" + link.string() + R"(", "uid": )" + me + "}}", std::nullopt},
      {200, R"({"owner": {"uid": ")" + me + R"(", "home": "/elsewhere"}})", std::nullopt},  // uid as text
      {200, R"({"owner": {"uid": )" + me + R"(, "home": "/elsewhere"}})", std::nullopt},    // equal uids: no home check
      {200, R"({"owner": {"uid": null, "home": ")" + home + R"("}})", std::nullopt},
      {200, R"({"status": "healthy"})", std::nullopt},
      {200, R"({"owner": {}})", std::nullopt},
      {200, R"({"owner": false})", std::nullopt},
      {200, "[1, 2]", std::nullopt},
      {200, "not json", std::nullopt},
      {503, R"({"owner": {"uid": )" + other + "}}", std::nullopt},
      {200, R"({"owner": {"executable": "/opt/other/velmor-mcp-server", "uid": )" + me + "}}",
       at + " was started by a DIFFERENT velmor install (/opt/other/velmor-mcp-server), not this one (" + program() +
           "). Stop it with that install, or set VELMOR_MCP_PORT to a free port."},
      {200, R"({"owner": {"executable": "/opt/\u001b[2Jx", "uid": )" + me + "}}",
       at + " was started by a DIFFERENT velmor install (/opt/\\x1b[2Jx), not this one (" + program() +
           "). Stop it with that install, or set VELMOR_MCP_PORT to a free port."},
      {200, R"({"owner": {"uid": )" + other + R"(, "user": "ana"}})",
       at + " is owned by ana (uid " + other + "), not you (uid " + me +
           "). Stop it as that user, or set VELMOR_MCP_PORT to a free port."},
      {200, R"({"owner": {"uid": ")" + other + R"("}})",
       at + " is owned by uid " + other + " (uid " + other + "), not you (uid " + me +
           "). Stop it as that user, or set VELMOR_MCP_PORT to a free port."},
      {200, R"({"owner": {"home": "/home/bo/.velmor", "user": "bo"}})",
       at + " is owned by bo (home /home/bo/.velmor), not you (home " + home +
           "). Stop it as that user, or set VELMOR_MCP_PORT to a free port."},
      {200, R"({"owner": {"home": "/home/bo/.velmor"}})",
       at + " is owned by another account (home /home/bo/.velmor), not you (home " + home +
           "). Stop it as that user, or set VELMOR_MCP_PORT to a free port."},
      {200, R"({"owner": "a text"})", unreadable},
      {200, R"({"owner": [1]})", unreadable},
      {200, R"({"owner": {"uid": "abc"}})", unreadable},
      {200, R"({"owner": {"uid": ""}})", unreadable},
  };
  for (const auto& c : cases) {
    answer("/health", c.status, c.body);
    EXPECT_EQ(sp::server_owner_conflict(http_.port(), kFast), c.want) << c.body;
  }
  // A port that refuses connections gives no owner to compare, so there is nothing to report.
  const int refused = testkit::unused_loopback_port();
  EXPECT_EQ(sp::server_owner_conflict(refused, kFast), std::nullopt) << "an unreachable server is no conflict";
}

// Any version other than the installed 1.0.0 is stale, older or newer, whatever the status. A
// number is reported as text; "unknown", an empty string, a missing field or a non-object body
// give nothing.
TEST_F(ServerProbeTest, StaleVersion) {
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> want;
  } cases[] = {
      {200, R"({"version": "0.9.0"})", "0.9.0"},
      {200, R"({"version": "1.1.0"})", "1.1.0"},  // newer alike
      {500, R"({"version": "0.8.0"})", "0.8.0"},  // the status is not looked at
      {200, R"({"version": 2})", "2"},
      {200, R"({"version": "1.0.0"})", std::nullopt},
      {200, R"({"version": "unknown"})", std::nullopt},
      {200, R"({"version": ""})", std::nullopt},
      {200, R"({"status": "healthy"})", std::nullopt},
      {200, "[\"0.9.0\"]", std::nullopt},
      {200, "not json", std::nullopt},
  };
  for (const auto& c : cases) {
    answer("/health", c.status, c.body);
    EXPECT_EQ(sp::stale_server_version(http_.port(), kFast), c.want) << c.body;
  }
  answer("/health", 200, R"({"version": "0.9.0"})");
  platform::Services s;
  // When the installed version cannot be read, the probe reports nothing rather than failing. The
  // override lasts only as long as scope.
  s.installed_version = []() -> std::string { throw RuntimeError("no version here"); };
  platform::ScopedServices scope(std::move(s));
  EXPECT_EQ(sp::stale_server_version(http_.port(), kFast), std::nullopt);
}

TEST_F(ServerProbeTest, HealthResponseOfThisProcess) {
  // The published owner is this process's uid, velmor home and the target of /proc/self/exe.
  // Without an argument the version comes from the installed-version service.
  const sp::HealthResponse health = sp::HealthResponse::of_this_process("2.0.0");
  const Value v = Value::parse_json(health.to_json());
  EXPECT_EQ(v.get("status"), Value("healthy"));
  EXPECT_EQ(v.get("version"), Value("2.0.0"));
  EXPECT_EQ(v.get("owner").get("uid"), Value(static_cast<int64_t>(::getuid())));
  EXPECT_EQ(v.get("owner").get("home"), Value(home_.velmor_home().string()));
  EXPECT_EQ(v.get("owner").get("executable"), Value(fs::read_symlink("/proc/self/exe").string()));
  EXPECT_EQ(sp::HealthResponse::of_this_process().version, "1.0.0");  // the installed version
  // What this process publishes is no conflict for itself, with itself as the server program.
  platform::Services s;
  // With the server program set to this very executable, the published owner matches on
  // executable, uid and home, so the probe finds no conflict.
  s.mcp_server_program = [] { return fs::read_symlink("/proc/self/exe").string(); };
  platform::ScopedServices scope(std::move(s));
  answer("/health", 200, health.to_json());
  EXPECT_EQ(sp::server_owner_conflict(http_.port(), kFast), std::nullopt);
}

}  // namespace
