// A small MCP server program on the SDK adapter, for the demonstration (not installed): a host
// supplies the real one. Usage: velmor_example_mcp_server --port 8100 --host 127.0.0.1
// Its standard output is its log (the library's start appends it to the server's log file): a
// line when it listens (address, port, pid) and one when it stopped.
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "velmor/core/host_preflight.hpp"
#include "velmor/mcp/jsonrpc.hpp"
#include "velmor/mcp/sdk.hpp"
#include "velmor/platform/paths.hpp"

namespace sdk = velmor::mcp::sdk;
using velmor::Mapping;
using velmor::Value;

namespace {

// The /health answer: this program's own canonical path, its user and home, the version.
std::string health() {
  const uid_t uid = ::getuid();
  const passwd* pw = ::getpwuid(uid);
  const Value owner = Mapping{{"executable", std::filesystem::canonical("/proc/self/exe").string()},
                              {"uid", static_cast<int64_t>(uid)},
                              {"user", pw ? pw->pw_name : ""},
                              {"home", velmor::platform::velmor_home().string()}};
  return velmor::mcp::jsonrpc::to_json_text(
      Mapping{{"status", "healthy"}, {"owner", owner}, {"version", velmor::platform::installed_version()}});
}

// One line of the log, stamped with the UTC time and flushed at once: a server killed later
// still leaves it.
void log_line(const std::string& text) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  std::cout << stamp << " velmor_example_mcp_server: " << text << std::endl;
}

// The hosts allowed from the environment. The platform probes /health on 127.0.0.1 whatever
// the bind address, and the server checks Host on every path: a given allowlist keeps that
// name allowed too (a rebinding page cannot send it).
std::vector<std::string> allowed_hosts() {
  std::vector<std::string> hosts = sdk::allowed_hosts_from_env();
  if (!hosts.empty()) hosts.emplace_back("127.0.0.1");
  return hosts;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int64_t port = 8100;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string_view given = argv[i + 1];
    if (flag == "--port") {
      const auto [end, error] = std::from_chars(given.data(), given.data() + given.size(), port);
      if (error != std::errc() || end != given.data() + given.size() || port < 0 || port > 65535) {
        std::cerr << "velmor_example_mcp_server: --port wants a whole number from 0 to 65535, got '" << given << "'\n";
        return 2;
      }
    } else if (flag == "--host") {
      host = given;
    }
  }
  // SIGTERM and SIGINT are taken by a waiting thread, never by a handler: it stops the server.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  const std::string reply = health();
  sdk::MCPServer server("velmor-example", velmor::platform::installed_version(), "Host snapshot for the demonstration.");
  server.add_route("GET", "/health", [reply](const velmor::mcp::HttpRequest&) {
    return velmor::mcp::HttpResponse{.body = reply};
  });
  server.add_tool("host_snapshot", "The host's RAM, GPU memory, cores, architecture and free disk",
                  Mapping{{"type", "object"}, {"properties", Mapping{}}}, [](const Value&, const sdk::Context&) {
                    const Value snapshot = velmor::host_preflight::HardwareProbe::probe().to_value();
                    return velmor::mcp::ToolResult{.text = velmor::mcp::jsonrpc::to_json_text(snapshot),
                                                   .structured_content = snapshot};
                  });
  const std::string pid = std::to_string(::getpid());
  // The wait ends once the server listens or its bind failed: with the port checked above,
  // serve_http gets that far at once.
  std::thread waiter([&] {
    if (const std::optional<int> bound = server.wait_until_listening(std::chrono::seconds(30)))
      log_line("listening on " + host + " port " + std::to_string(*bound) + " (pid " + pid + ")");
    int signal = 0;
    sigwait(&signals, &signal);
    server.stop();
  });
  try {
    sdk::serve_http(server, host, port, "streamable-http", allowed_hosts());
  } catch (const std::exception& e) {
    std::cerr << "velmor_example_mcp_server: " << e.what() << "\n";
    pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    return 1;
  }
  pthread_kill(waiter.native_handle(), SIGTERM);  // ends the wait when the server stopped first
  waiter.join();
  log_line("stopped (pid " + pid + ")");
  return 0;
}
