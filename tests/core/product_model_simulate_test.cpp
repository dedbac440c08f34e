// One run through the product object: solver, server, case text, the request the client sees.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/solver_served_fixture.hpp"
#include "support/http_server.hpp"
#include "support/testkit.hpp"
#include "velmor/core/product_model.hpp"
#include "velmor/core/server_config.hpp"
#include "velmor/core/server_process.hpp"
#include "velmor/support/crypto.hpp"
#include "velmor/support/process.hpp"

namespace velmor::product_model {
namespace {

namespace fs = std::filesystem;
using solver::testing::ServedSolversTest;
using ::testing::HasSubstr;

// A client that keeps every run it is sent and answers `answer`.
struct Runs {
  // Every request passed to simulate, in call order; tests read front or back() of this list to
  // see what the product object built.
  std::vector<platform::SimulateRequest> sent;
  // Each simulate call returns this value as it is; a test sets it to nullopt to check that an
  // empty answer comes back as nullopt.
  std::optional<Mapping> answer = Mapping{{"status", "success"}, {"cd", 0.29}};
};

class RecordingClient : public platform::SolverMCPClient {
 public:
  // Shares Runs with the fixture, so every client the services factory creates records into the
  // one list the tests inspect.
  explicit RecordingClient(std::shared_ptr<Runs> runs) : runs_(std::move(runs)) {}
  // Stores a copy of the request before answering, so assertions see exactly the fields and case
  // text the product object produced.
  std::optional<Mapping> simulate(const platform::SimulateRequest& request) override {
    runs_->sent.push_back(request);
    return runs_->answer;
  }
  std::optional<Mapping> save_results(const platform::ResultSaveRequest&) override { return std::nullopt; }
  std::optional<Mapping> save_results(const platform::TargetSaveRequest&) override { return std::nullopt; }

 private:
  std::shared_ptr<Runs> runs_;
};

// The MCP server's port is a loopback server that answers as a server of another user: the
// server check reports an error on the console and starts nothing, and the run goes on.
class SimulateTest : public ServedSolversTest {
 protected:
  void SetUp() override {
    // run-x serves sedan under aero and declares typed inputs: speed, nprocs and refine have
    // defaults, while label, mesh and note have none; these drive the case text checked below.
    serve("run-x", "name: run-x\nkpis: {cd: {}}\nscope: {products: [sedan]}\nproducts:\n  sedan:\n    domain: aero\n"
                   "    inputs:\n      speed: {type: float, default: 40.0}\n      nprocs: {type: int, default: 8}\n"
                   "      label: {type: str}\n      mesh: {type: path}\n      note: {type: str}\n"
                   "      refine: {type: list, default: [wing, mirror]}\n");
    // run-u serves sedan under cfd and declares only speed, so nprocs is not a case input for it.
    serve("run-u", "name: run-u\nkpis: {cd: {}}\nscope: {products: [sedan]}\nproducts:\n  sedan:\n    domain: cfd\n"
                   "    inputs:\n      speed: {type: float}\n");
    // The health answer names an owner other than the current user, which is what makes the server
    // check report an error and start nothing.
    server_.on("GET", "/health", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"status": "healthy", "owner": {"executable": "/opt/other/velmor-mcp-server", "uid": 4242,)"
                      R"( "user": "someone", "home": "/home/someone/.velmor"}, "version": "9.9"})",
                      "application/json");
    });
    // Points the MCP port at this loopback server; the server config is cached, so the cache is
    // cleared after the change and again in TearDown so other tests never see this port.
    home_.env().set("VELMOR_MCP_PORT", std::to_string(server_.port()));
    server_config::server_config.cache_clear();
  }
  void TearDown() override { server_config::server_config.cache_clear(); }

  // Services with the recording client installed (or none).
  platform::ScopedServices with_client(bool installed = true) {
    platform::Services s = solver::testing::data_dir_services(data_dir());
    // Captures the shared Runs by value, so each client made later during simulate records into
    // runs_.
    if (installed) s.mcp_client = [runs = runs_] { return std::make_unique<RecordingClient>(runs); };
    return platform::ScopedServices(std::move(s));
  }

  ProductModel sedan() const {
    // The vehicle's speed of 50 is replaced by an override of 55 in the request test; label is
    // listed as a design key.
    return {home_.products_dir() / "sedan" / "sedan.usda",
            Mapping{{"label", "\xe2\x82\xac list"}, {"speed", 50.0}, {"_design_keys", List{"label"}}}};
  }

  testkit::HttpServer server_;
  std::shared_ptr<Runs> runs_ = std::make_shared<Runs>();
};

// First captures the exact error make_mcp_client raises with no client installed, then expects
// simulate to raise that same message while the loopback server has received no request, so the
// client check runs before any server contact.
TEST_F(SimulateTest, NoClientRefusesBeforeTheServerIsTouched) {
  auto scope = with_client(false);
  std::string expected;
  try {
    platform::make_mcp_client();
  } catch (const RuntimeError& e) {
    expected = e.what();
  }
  EXPECT_THAT([&] { sedan().simulate("aero"); }, ::testing::ThrowsMessage<RuntimeError>(::testing::StrEq(expected)));
  EXPECT_TRUE(server_.requests().empty());
  // A solver name no solver serves is rejected with ValueError.
  EXPECT_THAT([&] { sedan().simulate("aero", {.solver = "nope"}); }, ::testing::Throws<ValueError>());
}

TEST_F(SimulateTest, TheRequestTheClientReceives) {
  // The mesh file name holds non-ASCII bytes; only the file name, not the directory, must reach
  // the case text and geometry.
  const fs::path mesh = home_.home() / "data" / "k\xc3\xb6rper.stl";
  solver::testing::write_file(mesh, "solid body\n");
  std::string long_note;
  // Twelve repetitions make the note long enough that the YAML writer folds it across continuation
  // lines.
  for (int i = 0; i < 12; ++i) long_note += "\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80 ";
  // The overrides mix an int speed, a path, non-ASCII text and a key the solver does not declare.
  const SimulateOptions options{.solver = "run-x",
                                .overrides = Mapping{{"mesh", mesh.string()}, {"note", long_note}, {"speed", 55},
                                                     {"undeclared", 1}},
                                .nprocs = 4,
                                .manoeuvre = "dlc",
                                .attribution = Mapping{{"submitter", "ana"}}};
  // Kept to prove simulate neither changes nor adds to the caller's overrides.
  const Mapping before = options.overrides;
  auto scope = with_client();
  const std::optional<Mapping> result = sedan().simulate("aero", options);

  EXPECT_EQ(result, runs_->answer);
  ASSERT_EQ(runs_->sent.size(), 1u);
  const platform::SimulateRequest& r = runs_->sent[0];
  EXPECT_EQ(r.domain, "aero");
  EXPECT_EQ(r.product_name, "sedan");
  EXPECT_EQ(r.solver, "run-x");
  EXPECT_EQ(r.nprocs, Value(4));
  EXPECT_EQ(r.attribution, Value(Mapping{{"submitter", "ana"}}));
  // Keys with declared defaults come first, then label, mesh and note; undeclared is absent, speed
  // is the override 55, nprocs is the requested 4, refine keeps its default list, non-ASCII text
  // is written as escaped double-quoted scalars, and the two template keys close the text.
  EXPECT_EQ(r.case_yaml,
            "speed: 55\n"
            "nprocs: 4\n"
            "refine:\n- wing\n- mirror\n"
            "label: \"\\u20AC list\"\n"
            "mesh: \"k\\xF6rper.stl\"\n"
            "note: \"\\xE9t\\xE9 \\U0001F600 \\xE9t\\xE9 \\U0001F600 \\xE9t\\xE9 \\U0001F600 \\xE9t\\xE9 \\U0001F600\\\n"
            "  \\ \\xE9t\\xE9 \\U0001F600 \\xE9t\\xE9 \\U0001F600 \\xE9t\\xE9 \\U0001F600 \\xE9t\\xE9 \\U0001F600\\\n"
            "  \\ \\xE9t\\xE9 \\U0001F600 \\xE9t\\xE9 \\U0001F600 \\xE9t\\xE9 \\U0001F600 \\xE9t\\xE9 \\U0001F600\\\n"
            "  \\ \"\n"
            "template: sedan\nsolver_case_template: sedan\n");
  // The mesh input is also shipped as geometry: its file name plus the base64 of its contents, so
  // the client needs no access to the local path.
  EXPECT_EQ(r.geometry, Mapping({{"mesh", Mapping{{"filename", "k\xc3\xb6rper.stl"},
                                                 {"content_b64", crypto::base64_encode("solid body\n")}}}}));
  EXPECT_EQ(options.overrides, before);
  // The requested process count reaches the request without being written into the caller's
  // overrides.
  EXPECT_FALSE(options.overrides.contains("nprocs"));
}

TEST_F(SimulateTest, ProcessCountSent) {
  struct Case {
    const char* solver;
    const char* domain;
    std::optional<int64_t> nprocs;
    Value sent;
  };
  // With run-x the count goes into the case and the request; with run-u nprocs is not declared, so
  // only the request carries it, and with no count run-u sends a null Value.
  const Case cases[] = {
      {"run-x", "aero", 4, 4},             // declared (default 8): the caller's count wins in the case
      {"run-u", "cfd", 4, 4},              // undeclared: dropped from the case, the caller's sent
      {"run-x", "aero", std::nullopt, 8},  // the declared default alone
      {"run-u", "cfd", std::nullopt, Value()},
  };
  auto scope = with_client();
  for (const Case& c : cases) {
    sedan().simulate(c.domain, {.solver = c.solver, .nprocs = c.nprocs});
    EXPECT_EQ(runs_->sent.back().nprocs, c.sent) << c.solver;
  }
}

TEST_F(SimulateTest, SolverResolvedWhenNotNamedAndNoneReturnedAsNone) {
  auto scope = with_client();
  runs_->answer = std::nullopt;
  // Both an empty name and "auto" resolve cfd to run-u, the only solver serving sedan under cfd,
  // and the nullopt answer comes back as nullopt.
  for (const char* solver : {"", "auto"}) EXPECT_EQ(sedan().simulate("cfd", {.solver = solver}), std::nullopt);
  EXPECT_EQ(runs_->sent.back().solver, "run-u");
  // Naming a solver that does not serve the domain fails before anything is sent, so the count
  // stays at the two runs above.
  EXPECT_THAT([&] { sedan().simulate("aero", {.solver = "run-u"}); },
              ::testing::ThrowsMessage<ValueError>(HasSubstr("Unknown backend 'run-u' for domain 'aero'")));
  EXPECT_EQ(runs_->sent.size(), 2u);
}

TEST_F(SimulateTest, AServerOfAnotherOwnerIsReportedAndTheRunStillSent) {
  auto scope = with_client();
  ::testing::internal::CaptureStdout();
  // The server check fails against the other owner's server, prints its error and goes on; the run
  // still reaches the client with aero's only solver, run-x.
  sedan().simulate("aero");
  const std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(console, HasSubstr("Could not use the MCP server: "));
  EXPECT_FALSE(server_.requests().empty());
  ASSERT_EQ(runs_->sent.size(), 1u);
  EXPECT_EQ(runs_->sent[0].solver, "run-x");
}

// Kills every fake server recorded in `record` that still runs, whatever the test did.
struct StartedServers {
  // A JSON-lines file to which the fake MCP server writes one object with a "pid" per start.
  fs::path record;
  ~StartedServers() {
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) {
      auto h = process::ProcessHandle::open(nlohmann::json::parse(line)["pid"].get<int>());
      const auto args = h ? h->command_line() : std::nullopt;
      // Only processes whose first command-line argument is the fake server's path are killed, so
      // a pid reused by an unrelated process is left alone.
      if (!args || args->empty() || args->front() != testkit::tool_path("fake_mcp_server")) continue;
      h->signal(SIGKILL);
      // Waits up to 200 × 10 ms, two seconds, for each killed process to exit.
      for (int i = 0; i < 200 && h->alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
};

// Nothing listens on the port: the run starts the server program (the fake MCP server) and is
// sent once it answers. The test stops the server it started.
TEST_F(SimulateTest, NoServerRunningOneIsStartedBeforeTheRunIsSent) {
  // Declared first so its destructor runs last, after every other local, even when an ASSERT
  // leaves the test early.
  const StartedServers started{home_.root() / "starts.jsonl"};
  // An unused port means the health check finds nothing listening, which forces the start path.
  home_.env().set("VELMOR_MCP_PORT", std::to_string(testkit::unused_loopback_port()));
  // Tells the fake server where to record its pid so StartedServers can find it.
  home_.env().set("VELMOR_FAKE_MCP", nlohmann::json{{"record", started.record.string()}}.dump());
  server_config::server_config.cache_clear();
  platform::Services s = solver::testing::data_dir_services(data_dir());
  s.mcp_client = [runs = runs_] { return std::make_unique<RecordingClient>(runs); };
  s.mcp_server_program = [] { return testkit::tool_path("fake_mcp_server"); };
  platform::ScopedServices scope(std::move(s));

  ::testing::internal::CaptureStdout();
  sedan().simulate("aero");
  const std::string console = ::testing::internal::GetCapturedStdout();
  // Checked before stop_server so the test proves the started server was running after simulate
  // returned.
  const std::optional<pid_t> running = server_process::is_server_running();

  EXPECT_THAT(console, HasSubstr("MCP server ready (pid "));
  EXPECT_EQ(runs_->sent.size(), 1u);
  ASSERT_TRUE(running.has_value());
  EXPECT_EQ(server_process::stop_server().status, "stopped");
  EXPECT_FALSE(server_process::is_server_running());
}

}  // namespace
}  // namespace velmor::product_model
