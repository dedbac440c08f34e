/*
 * Names the MCP server program, from an installed service or else the fixed name
 * velmor-mcp-server, and builds its argument list with port and host.
 */
#include "velmor/platform/mcp_server.hpp"

#include "velmor/platform/services.hpp"

namespace velmor::platform {

std::string mcp_server_program() {
  auto s = services();
  return s->mcp_server_program ? s->mcp_server_program() : std::string("velmor-mcp-server");
}

std::vector<std::string> mcp_server_command(int64_t port, const std::string& host) {
  return {mcp_server_program(), "--port", std::to_string(port), "--host", host};
}

}  // namespace velmor::platform
