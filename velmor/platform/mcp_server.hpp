#pragma once
// The MCP server program: the platform's long-lived server that dispatches solver runs. This
// library starts it detached and checks that a running one is its own (server_process).
//
//   std::vector<std::string> argv = platform::mcp_server_command(8100, "127.0.0.1");
//   // {"velmor-mcp-server", "--port", "8100", "--host", "127.0.0.1"}
//
// mcp_server_program() is a setting, replaceable through platform::Services; by default the
// program "velmor-mcp-server", looked up on PATH when it is started. The owner check compares
// the executable that a running server reports on /health with this program's canonical path.
#include <cstdint>
#include <string>
#include <vector>

namespace velmor::platform {

std::string mcp_server_program();

// The program, then "--port" with the port in decimal and "--host" with the bind address.
std::vector<std::string> mcp_server_command(int64_t port, const std::string& host);

}  // namespace velmor::platform
