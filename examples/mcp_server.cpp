// A small MCP server program on the SDK adapter, for the demonstration (not installed): a host
// supplies the real one. Usage: velmor_example_mcp_server --port 8100 --host 127.0.0.1
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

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

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int64_t port = 8100;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string_view given = argv[i + 1];
    if (flag == "--port") {
      const auto [end, error] = std::from_chars(given.data(), given.data() + given.size(), port);
      if (error != std::errc() || end != given.data() + given.size()) {
        std::cerr << "velmor_example_mcp_server: --port wants a whole number, got '" << given << "'\n";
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
  std::thread waiter([&] {
    int signal = 0;
    sigwait(&signals, &signal);
    server.stop();
  });
  try {
    sdk::serve_http(server, host, port, "streamable-http", sdk::allowed_hosts_from_env());
  } catch (const std::exception& e) {
    std::cerr << "velmor_example_mcp_server: " << e.what() << "\n";
    pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    return 1;
  }
  pthread_kill(waiter.native_handle(), SIGTERM);  // ends the wait when the server stopped first
  waiter.join();
  return 0;
}
