#pragma once
// What the server-process tests share: a private home, a free loopback port in VELMOR_MCP_PORT,
// the settings cache cleared around each test, short waits, and the fake MCP server
// (tests/tools/fake_mcp_server) set as the server program, each of whose starts is recorded
// and killed when the test ends.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_programs.hpp"
#include "support/http_server.hpp"
#include "support/temp_home.hpp"
#include "support/testkit.hpp"
#include "velmor/core/server_config.hpp"
#include "velmor/core/server_process.hpp"
#include "velmor/platform/mcp_server.hpp"
#include "velmor/platform/services.hpp"
#include "velmor/support/http.hpp"
#include "velmor/support/process.hpp"

namespace velmor::server_process_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The operations' waits, shortened; the HTTP and lsof limits stay generous for a loaded machine.
inline const server_process::Timings kFast{.start_attempts = 30,
                                           .start_pause = 50ms,
                                           .stop_grace = 1500ms,
                                           .kill_wait = 1500ms,
                                           .stop_poll = 20ms,
                                           .http = 2000ms,
                                           .lsof = 5000ms,
                                           .docker_list = 2000ms,
                                           .docker_stop = 2000ms};

class ServerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.env().set("VELMOR_MCP_PORT", std::to_string(port_));
    server_config::server_config.cache_clear();
    platform::Services s;
    s.mcp_server_program = [] { return testkit::tool_path("fake_mcp_server"); };
    platform::install(std::move(s));
    scenario({});
  }

  void TearDown() override {
    for (const auto& r : records()) end(r["pid"].get<int>());
    platform::install({});
    server_config::server_config.cache_clear();
  }

  // The fake server's scenario for every start from now on; each start is recorded.
  void scenario(nlohmann::json s) {
    s["record"] = record_.string();
    home_.env().set("VELMOR_FAKE_MCP", s.dump());
  }

  // One line per start of the fake server: pid, argv, velmor_root, stdin_null, fds.
  std::vector<nlohmann::json> records() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  // A fake server started by hand, as another program would start it, listening on `bind` at
  // the port with the scenario `s`; its PID once it answers there. Later starts get no scenario.
  int listener(const std::string& bind, nlohmann::json s) {
    s["bind"] = bind;
    scenario(s);
    fs::create_directories(log_file().parent_path());
    process::start_detached(platform::mcp_server_command(port_, "127.0.0.1"), log_file());
    const std::string at = bind.find(':') == std::string::npos ? bind : "[" + bind + "]";
    const std::string url = "http://" + at + ":" + std::to_string(port_) + "/health";
    for (int i = 0; i < 3000 && !http::get(url).answered(); ++i) std::this_thread::sleep_for(10ms);
    scenario({});
    return records().back()["pid"].get<int>();
  }

  // Kills a fake server that this test started, and waits until it is gone.
  void end(int pid) const {
    auto h = process::ProcessHandle::open(pid);
    const auto args = h ? h->command_line() : std::nullopt;
    if (args && !args->empty() && args->front() == program()) {
      h->signal(SIGKILL);
      for (int i = 0; i < 200 && h->alive(); ++i) std::this_thread::sleep_for(10ms);
    }
  }

  // Whether a socket can listen on ::1 here (a host or container may have no IPv6 loopback).
  static bool has_ipv6_loopback() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
  }

  fs::path log_file() const { return home_.velmor_home() / "logs" / "mcp-server.log"; }
  std::string program() const { return testkit::tool_path("fake_mcp_server"); }
  static bool alive(int pid) {
    auto h = process::ProcessHandle::open(pid);
    return h && h->alive();
  }

  testkit::TempHome home_;
  const int port_ = testkit::unused_loopback_port();
  const fs::path record_ = home_.root() / "starts.jsonl";
};

}  // namespace velmor::server_process_test
