/*
 * Tests the start, stop and ensure operations of the MCP server process, using the fixture's fake
 * server, private home, port and start records. Each test learns the children's PIDs from
 * records(), then compares the status records, rendered as JSON, and ensure_server()'s console
 * text with exact strings. The cases cover reuse, restart of another version, and servers of
 * another install or user being left alone. They also cover failed and silent starts, log
 * rotation, forced kills, a subreaper parent and two threads racing to start. TearDown kills every
 * fake that the records list.
 */
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <thread>

#include "server_process_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/refusing_folders.hpp"
#include "velmor/platform/mcp_server.hpp"
#include "velmor/support/files.hpp"
#include "velmor/support/http.hpp"
#include "velmor/support/pyjson.hpp"

using namespace velmor;
using namespace velmor::server_process_test;
namespace sp = velmor::server_process;

namespace {

using Clock = std::chrono::steady_clock;

// Renders a status as compact JSON, so the comparisons also check field order and which fields are
// absent.
std::string json_of(const sp::ServerStatus& s) { return pyjson::dumps(s.to_value()); }

class ServerLifecycleTest : public ServerProcessTest {
 protected:
  std::string at_port() const { return std::to_string(port_); }
  // The record of a start of `pid`, and what ensure_server() prints when it made that start.
  std::string started_record(int pid) const {
    // The status a fresh start reports: port, child PID and log path.
    return pyjson::dumps(Mapping{{"status", "started"}, {"port", port_}, {"pid", pid}, {"log", log_file().string()}});
  }
  std::string started_console(int pid) const {
    return "MCP server not running \u2014 starting it on port " + at_port() + " ...\nMCP server ready (pid " +
           std::to_string(pid) + ", log " + log_file().string() + "). Running in the background.\n";
  }
  // ensure_server() with its console captured.
  sp::ServerStatus ensure(std::string& console) {
    // ensure_server() writes its messages to the given stream, so capturing it lets a test check
    // the exact text, including no text at all on reuse.
    std::ostringstream out;
    sp::ServerStatus s = sp::ensure_server(out, kFast);
    console = out.str();
    return s;
  }
};

// The first ensure starts one child. The later ensure and start_server find that child at the port
// and start nothing, so there is still one record.
TEST_F(ServerLifecycleTest, EnsureStartsTheServerThenReusesIt) {
  std::string console;
  const sp::ServerStatus started = ensure(console);
  ASSERT_EQ(records().size(), 1u);
  const nlohmann::json child = records()[0];
  const int pid = child["pid"];
  EXPECT_EQ(json_of(started), started_record(pid));
  EXPECT_EQ(console, started_console(pid));
  // The child as the server program is started: its arguments, environment and descriptors.
  EXPECT_EQ(child["argv"], nlohmann::json({program(), "--port", at_port(), "--host", "127.0.0.1"}));
  EXPECT_EQ(child["velmor_root"], home_.workspace().string());
  EXPECT_EQ(child["stdin_null"], true);
  EXPECT_EQ(child["fds"], nlohmann::json::array());

  // On reuse, ensure reports no PID and prints nothing, while start_server below does report the
  // PID.
  EXPECT_EQ(json_of(ensure(console)), pyjson::dumps(Mapping{{"status", "already_running"}, {"port", port_}}));
  EXPECT_EQ(console, "");
  EXPECT_EQ(json_of(sp::start_server(kFast)),
            pyjson::dumps(Mapping{{"status", "already_running"}, {"port", port_}, {"pid", pid}}));
  EXPECT_EQ(records().size(), 1u);

  EXPECT_EQ(json_of(sp::stop_server(kFast)), pyjson::dumps(Mapping{{"status", "stopped"}, {"pid", pid}}));
  EXPECT_FALSE(alive(pid));
  // A second stop finds nothing listening and reports only not_running.
  EXPECT_EQ(json_of(sp::stop_server(kFast)), R"({"status":"not_running"})");
}

// The child sees VELMOR_ROOT exactly as set, even when it is empty; only when it is unset does it
// get the current directory as its workspace root.
TEST_F(ServerLifecycleTest, WorkspaceRootIsAddedOnlyWhenAbsent) {
  struct Case {
    std::optional<std::string> root;
    std::string child_sees;
  } cases[] = {
      {std::nullopt, fs::current_path().string()},  // the default workspace root
      {"", ""},
      {"/some/root", "/some/root"},
  };
  for (const auto& c : cases) {
    testkit::EnvGuard env;
    if (c.root)
      env.set("VELMOR_ROOT", *c.root);
    else
      env.unset("VELMOR_ROOT");
    // Each case starts and stops its own server, so records().back() is always the child of that
    // case.
    ASSERT_EQ(sp::start_server(kFast).status, "started");
    EXPECT_EQ(records().back()["velmor_root"], c.child_sees);
    EXPECT_EQ(sp::stop_server(kFast).status, "stopped");
  }
}

// A running server that reports version 0.9.0 is replaced: the old PID dies and the second record
// is the new child.
TEST_F(ServerLifecycleTest, AnotherVersionIsRestarted) {
  scenario({{"version", "0.9.0"}});
  const sp::ServerStatus first = sp::start_server(kFast);
  ASSERT_EQ(first.status, "started");
  std::string console;
  const sp::ServerStatus second = ensure(console);
  EXPECT_EQ(console, "MCP server was running 0.9.0, this CLI is newer \u2014 restarting it ...\nMCP server ready on port " +
                         at_port() + ".\n");
  EXPECT_EQ(second.status, "started");
  EXPECT_NE(second.pid, first.pid);
  EXPECT_FALSE(alive(*first.pid));
  ASSERT_EQ(records().size(), 2u);
  EXPECT_EQ(second.pid, records()[1]["pid"].get<int>());
}

// The fake's /health names another executable as its owner. ensure and start_server then both
// return the same conflict error, start nothing and leave that server alive.
TEST_F(ServerLifecycleTest, ServerOfAnotherInstallIsLeftRunning) {
  scenario({{"health_body", R"({"owner": {"executable": "/opt/other/velmor-mcp-server"}, "version": "0.1"})"}});
  const sp::ServerStatus started = sp::start_server(kFast);
  ASSERT_EQ(started.status, "started");
  const std::string conflict = "the MCP server on port " + at_port() +
                               " was started by a DIFFERENT velmor install (/opt/other/velmor-mcp-server), not this one (" +
                               program() + "). Stop it with that install, or set VELMOR_MCP_PORT to a free port.";
  std::string console;
  EXPECT_EQ(json_of(ensure(console)), pyjson::dumps(Mapping{{"status", "error"}, {"error", conflict}}));
  EXPECT_EQ(console, "Could not use the MCP server: " + conflict + "\n");
  EXPECT_EQ(json_of(sp::start_server(kFast)), pyjson::dumps(Mapping{{"status", "error"}, {"error", conflict}}));
  EXPECT_TRUE(alive(*started.pid));
  EXPECT_EQ(records().size(), 1u);
}

TEST_F(ServerLifecycleTest, ServerOfAnotherUserIsLeftRunning) {
  // Running the fake as uid 65534 needs root, which is why the expected text names uid 0 for the
  // caller.
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run the server as another user";
  scenario({{"uid", 65534}});
  const sp::ServerStatus started = sp::start_server(kFast);
  ASSERT_EQ(started.status, "started");
  std::string console;
  const sp::ServerStatus s = ensure(console);
  EXPECT_EQ(s.status, "error");
  EXPECT_NE(console.find("Could not use the MCP server: the MCP server on port " + at_port() + " is owned by "),
            std::string::npos)
      << console;
  EXPECT_NE(console.find("(uid 65534), not you (uid 0)"), std::string::npos) << console;
  // Root never stops another user's process either.
  EXPECT_EQ(json_of(sp::stop_server(kFast)),
            pyjson::dumps(Mapping{{"status", "error"}, {"error", "Cannot kill PID " + std::to_string(*started.pid)}}));
  EXPECT_TRUE(alive(*started.pid));
}

// The tail's lines are the log's, control characters shown, not obeyed: a tab inside a line
// stays in it, and nothing the log holds can move the cursor or add a line.
TEST_F(ServerLifecycleTest, FailedStartShowsTheEndOfTheLog) {
  // Each case gives the fake's scenario, the expected tail of the error after its first line, and
  // the log left by an earlier start.
  struct Case {
    nlohmann::json scenario;
    std::string tail;    // after the first line of the error
    std::string before{};  // the log as earlier starts left it
  } cases[] = {
      {{{"lines", 40}, {"exit", 1}}, ""},
      {{{"exit", 1}}, "\nok\\tdone\n\\x1b[2J\\x1b]0;owned\\x07\nforged", "ok\tdone\n\x1b[2J\x1b]0;owned\x07\rforged\n"},
      {{{"exit", 0}}, ""},
  };
  std::string forty;
  for (int i = 26; i <= 40; ++i) forty += "\nline " + std::to_string(i);
  cases[0].tail = forty;
  const std::string first_line = "MCP server failed to start (check " + log_file().string() + ")";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario.dump());
    // Removed so that one case's lines never appear in the next case's tail.
    fs::remove(log_file());
    if (!c.before.empty()) {
      fs::create_directories(log_file().parent_path());
      files::replace_atomically(log_file(), c.before);
    }
    scenario(c.scenario);
    const auto began = Clock::now();
    EXPECT_EQ(json_of(sp::start_server(kFast)),
              pyjson::dumps(Mapping{{"status", "error"}, {"error", first_line + c.tail}}));
    // The child's exit is noticed before all the pauses are used up; kFast allows 30 × 50 ms = 1.5
    // s.
    EXPECT_LT(Clock::now() - began, kFast.start_pause * kFast.start_attempts) << "the exit ends the wait";
  }
  std::string console;
  // The last case's scenario is still in effect, so ensure fails as well and prints only the
  // error's first line, followed by the manual start hint.
  ensure(console);
  EXPECT_EQ(console, "MCP server not running \u2014 starting it on port " + at_port() +
                         " ...\nCould not start the MCP server: " + first_line +
                         "\nStart it manually with: velmor mcp start\n");
}

// A fake that never listens makes start_server wait through every attempt, at least 1.5 s with
// kFast, then report its PID and leave it running.
TEST_F(ServerLifecycleTest, SilentServerIsLeftRunningAfterEveryAttempt) {
  scenario({{"listen", false}});
  const auto began = Clock::now();
  const sp::ServerStatus s = sp::start_server(kFast);
  EXPECT_GE(Clock::now() - began, kFast.start_pause * kFast.start_attempts);
  ASSERT_EQ(records().size(), 1u);
  const int pid = records()[0]["pid"];
  EXPECT_EQ(json_of(s), pyjson::dumps(Mapping{{"status", "error"},
                                              {"error", "MCP server failed to start (check " + log_file().string() +
                                                            "); it never answered and was left running as PID " +
                                                            std::to_string(pid)}}));
  EXPECT_TRUE(alive(pid));
}

// Wherever the bind address leads the server, the checks find it: it is reported started,
// reused rather than started twice, and stopped.
TEST_F(ServerLifecycleTest, ServerBoundAwayFromTheIpv4LoopbackIsFound) {
  struct Case {
    std::string host;
    nlohmann::json scenario;
  } cases[] = {
      {"::1", {}},
      {"localhost", {}},  // bound where the name resolves first: ::1 on some hosts
      {"::", {}},                        // every IPv6 address, v6-only
      {"127.0.0.2", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // The new host applies only after the cache clear on the next line.
    home_.env().set("VELMOR_MCP_HOST", c.host);
    server_config::server_config.cache_clear();
    scenario(c.scenario);
    const sp::ServerStatus started = sp::start_server(kFast);
    const int pid = records().back()["pid"];
    EXPECT_EQ(json_of(started), started_record(pid));
    std::string console;
    EXPECT_EQ(ensure(console).status, "already_running") << console;
    EXPECT_EQ(json_of(sp::stop_server(kFast)), pyjson::dumps(Mapping{{"status", "stopped"}, {"pid", pid}}));
    EXPECT_FALSE(alive(pid));
  }
  // One record per case: no host caused a check to miss the running server and start a second one.
  EXPECT_EQ(records().size(), std::size(cases));
}

// With the default host and nothing of ours running, whatever listens on [::1] at the port (a
// plain web server, another user's server, a /health that claims to be ours) is not the
// server: ensure starts its own.
TEST_F(ServerLifecycleTest, AListenerOnTheIpv6LoopbackNeverStandsInForTheServer) {
  // For each listener on [::1] started by hand, ensure must still start its own server on the same
  // port under an IPv4 host and leave the listener alive.
  if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback address to listen on here";
  const nlohmann::json listeners[] = {
      {{"health_status", 404}, {"mcp_status", 404}},
      {{"health_body", R"({"owner": {"uid": )" + std::to_string(::getuid() + 1) + R"(, "user": "bo"}})"}},
      {{"version", "0.9.0"}},
  };
  for (const std::string host : {"127.0.0.1", "0.0.0.0"}) {
    for (const auto& l : listeners) {
      SCOPED_TRACE(host + " " + l.dump());
      home_.env().set("VELMOR_MCP_HOST", host);
      server_config::server_config.cache_clear();
      // listener() resets the scenario afterwards, so the start made by ensure runs the plain
      // fake.
      const int other = listener("::1", l);
      std::string console;
      const sp::ServerStatus s = ensure(console);
      const int pid = records().back()["pid"];
      ASSERT_NE(pid, other);
      EXPECT_EQ(json_of(s), started_record(pid));
      EXPECT_EQ(console, started_console(pid));
      EXPECT_TRUE(alive(other));
      // Both are killed now rather than in TearDown, so that the next iteration's listener can
      // take the port.
      end(pid);
      end(other);
    }
  }
}

// lsof as a platform may provide it, answering the one form the checks use where 127.0.0.1
// answers: the server is started, reused with its PID, and stopped; a PID gone meanwhile is
// "not_running".
TEST_F(ServerLifecycleTest, AnLsofThatAnswersItsOneFormAloneServes) {
  std::optional<std::string> real;
  try {
    // find_program throws StartError when lsof is missing, and the test then skips.
    real = process::find_program("lsof");
  } catch (const process::StartError&) {
  }
  if (!real) GTEST_SKIP() << "no lsof here to stand in for";
  const fs::path bin = home_.root() / "bin";
  fs::create_directories(bin);
  // The wrapper passes through only the two-argument form -tiTCP:<port> -sTCP:LISTEN and exits 1
  // for anything else, so every lookup must use that form.
  files::replace_atomically(bin / "lsof", "#!/bin/sh\ncase \"$#:$1:$2\" in 2:-tiTCP:*:-sTCP:LISTEN) exec " + *real +
                                              " \"$@\";; esac\nexit 1\n");
  fs::permissions(bin / "lsof", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  // Put first on the PATH so the wrapper is found ahead of the real lsof.
  home_.env().set("PATH", bin.string() + ":" + (path ? path : ""));

  const sp::ServerStatus started = sp::start_server(kFast);
  ASSERT_EQ(started.status, "started");
  EXPECT_EQ(json_of(sp::start_server(kFast)),
            pyjson::dumps(Mapping{{"status", "already_running"}, {"port", port_}, {"pid", *started.pid}}));
  std::string console;
  EXPECT_EQ(json_of(ensure(console)), pyjson::dumps(Mapping{{"status", "already_running"}, {"port", port_}}));
  EXPECT_EQ(json_of(sp::stop_server(kFast)), pyjson::dumps(Mapping{{"status", "stopped"}, {"pid", *started.pid}}));

  // A child that is forked, exits at once and is reaped leaves the PID of a process that is gone.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  // A plain HTTP server answers on its own port while the fake lsof names the gone PID, and stop
  // must report not_running rather than an error.
  testkit::HttpServer answering;
  home_.env().set("VELMOR_MCP_PORT", std::to_string(answering.port()));
  server_config::server_config.cache_clear();
  testkit::FakePrograms fakes({"lsof"});
  fakes.add({.program = "lsof", .args = {"-tiTCP:" + std::to_string(answering.port()), "-sTCP:LISTEN"},
             .out = std::to_string(gone) + "\n"});
  EXPECT_EQ(json_of(sp::stop_server(kFast)), R"({"status":"not_running"})");
}

// Even with VELMOR_LOG_DIR elsewhere, the server log stays in the home's logs folder, and that
// other folder is never created. A log already at kLogRotateBytes is moved to .1 before the start,
// so the new log holds only the fake's two lines.
TEST_F(ServerLifecycleTest, LogStaysInTheHomeAndIsRotatedFirst) {
  home_.env().set("VELMOR_LOG_DIR", (home_.root() / "elsewhere").string());
  server_config::server_config.cache_clear();
  fs::create_directories(log_file().parent_path());
  files::replace_atomically(log_file(), "");
  fs::resize_file(log_file(), sp::kLogRotateBytes);
  scenario({{"lines", 2}});
  std::string console;
  const sp::ServerStatus s = ensure(console);
  ASSERT_EQ(s.status, "started");
  EXPECT_EQ(s.log, log_file().string());
  EXPECT_NE(console.find("log " + log_file().string() + ")"), std::string::npos) << console;
  EXPECT_EQ(fs::file_size(log_file().string() + ".1"), static_cast<uintmax_t>(sp::kLogRotateBytes));
  EXPECT_EQ(files::read(log_file()), "line 1\nline 2\n");
  EXPECT_FALSE(fs::exists(home_.root() / "elsewhere"));
}

// A log that cannot rotate (its folder append-only) is told once through the library's log, and
// the server starts all the same, appending to it.
TEST_F(ServerLifecycleTest, ALogThatCannotRotateIsToldOnceAndTheServerStarts) {
  // The log starts at the rotation size, so the start has to try to rotate it.
  fs::create_directories(log_file().parent_path());
  files::replace_atomically(log_file(), "");
  fs::resize_file(log_file(), sp::kLogRotateBytes);
  testkit::AppendOnlyFolder folder(log_file().parent_path());
  // When the folder cannot be made append-only, the test skips and gives the reason.
  if (!folder.set()) GTEST_SKIP() << folder.why_not();
  testkit::LogCapture logs;
  ASSERT_EQ(sp::start_server(kFast).status, "started");
  const std::string log = log_file().string();
  const std::vector<testkit::LogRecord> told{
                {"velmor.mcp_server", log::Level::warning,
                 "MCP server log not rotated: cannot move " + log + " to " + log +
                     ".1: the rename without replacing was refused (Operation not permitted) and the hard link in its "
                     "place made, but the old name could not be removed (Operation not permitted); taking the link "
                     "back was refused too (Operation not permitted), so " + log + ".1 stays as a second name of " +
                     log}};
  // Exactly one warning record is expected, and its text names each step that failed.
  EXPECT_EQ(logs.records(), told);
}

TEST_F(ServerLifecycleTest, StopForceKillsAServerThatIgnoresSigterm) {
  // The fake ignores SIGTERM, so stop waits out stop_grace (1.5 s in kFast) before it kills, and
  // still reports stopped.
  scenario({{"ignore_sigterm", true}});
  const sp::ServerStatus started = sp::start_server(kFast);
  ASSERT_EQ(started.status, "started");
  const auto began = Clock::now();
  EXPECT_EQ(json_of(sp::stop_server(kFast)), pyjson::dumps(Mapping{{"status", "stopped"}, {"pid", *started.pid}}));
  EXPECT_GE(Clock::now() - began, kFast.stop_grace);
  EXPECT_FALSE(alive(*started.pid));
}

TEST_F(ServerLifecycleTest, StopSignalsNothingItDoesNotKnowToBeTheServer) {
  // The test process itself holds the port. With lsof failing, stop cannot learn a PID; with the
  // real lsof it finds this process, whose executable is not the server program, and signals
  // nothing.
  testkit::HttpServer ours;  // this test process holds the port
  home_.env().set("VELMOR_MCP_PORT", std::to_string(ours.port()));
  server_config::server_config.cache_clear();
  {
    testkit::FakePrograms fakes({"lsof"});
    fakes.add({.program = "lsof", .exit = 1});
    EXPECT_EQ(json_of(sp::stop_server(kFast)),
              pyjson::dumps(Mapping{{"status", "error"}, {"error", "MCP server running but PID unknown"}}));
  }
  // Once the fake lsof's scope has ended, the lookup finds this test process.
  EXPECT_EQ(json_of(sp::stop_server(kFast)),
            pyjson::dumps(Mapping{{"status", "error"},
                                  {"error", "the process listening on port " + std::to_string(ours.port()) + " (PID " +
                                                std::to_string(::getpid()) + ", " +
                                                fs::read_symlink("/proc/self/exe").string() +
                                                ") is not this install's MCP server (" +
                                                fs::canonical(program()).string() + "); it was left running"}}));
  EXPECT_TRUE(http::get(ours.url("/health")).answered()) << "still serving";
}

// A forked child becomes a subreaper, so the detached server is reparented to it. Stop must then
// finish well inside the 20 s grace, and the child reports the outcome of its three checks through
// its exit code.
TEST_F(ServerLifecycleTest, SubreaperStopsItsServerWithoutWaitingOutTheGrace) {
  sp::Timings slow_grace = kFast;
  slow_grace.stop_grace = 20s;
  const pid_t reaper = ::fork();
  ASSERT_GE(reaper, 0);
  if (reaper == 0) {
    // The server's parent exits at once, so this process inherits it and its zombie.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    const sp::ServerStatus started = sp::start_server(slow_grace);
    const auto began = Clock::now();
    const sp::ServerStatus stopped = sp::stop_server(slow_grace);
    const bool quick = Clock::now() - began < 10s;
    ::_exit(started.status == "started" && stopped.status == "stopped" && quick ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(reaper, &status, 0), reaper);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(records().size(), 1u);
  // The server writes its own record, so it is here even though the start ran in the child.
  EXPECT_FALSE(alive(records()[0]["pid"]));
}

TEST_F(ServerLifecycleTest, ThreadsOfOneHostStartOneServer) {
  // The fake starts listening after 0.3 s, which leaves both threads time to find no server. Only
  // one start may happen, and the other thread reports already_running with the same PID.
  scenario({{"listen_after", 0.3}});
  sp::ServerStatus results[2];
  std::thread a([&] { results[0] = sp::start_server(kFast); });
  std::thread b([&] { results[1] = sp::start_server(kFast); });
  a.join();
  b.join();
  ASSERT_EQ(records().size(), 1u);
  const int pid = records()[0]["pid"];
  std::multiset<std::string> statuses{results[0].status, results[1].status};
  EXPECT_EQ(statuses, (std::multiset<std::string>{"already_running", "started"}));
  EXPECT_EQ(results[0].pid, pid);
  EXPECT_EQ(results[1].pid, pid);
}

TEST_F(ServerLifecycleTest, MissingProgramRaisesNamingIt) {
  platform::Services s;
  s.mcp_server_program = [] { return std::string("velmor-no-such-server"); };
  // The program name cannot be found, so start_server must throw FileNotFoundError with that name
  // in its message.
  platform::ScopedServices scope(std::move(s));
  try {
    sp::start_server(kFast);
    ADD_FAILURE() << "no error";
  } catch (const FileNotFoundError& e) {
    EXPECT_NE(std::string(e.what()).find("velmor-no-such-server"), std::string::npos) << e.what();
  }
}

}  // namespace
