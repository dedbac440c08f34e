/*
 * Builds a solver MCP client from the factory a host installed in the services snapshot. It raises
 * RuntimeError when no factory is set or when the factory yields none.
 */
#include "velmor/platform/mcp_client.hpp"

#include "velmor/platform/services.hpp"
#include "velmor/support/errors.hpp"

namespace velmor::platform {

std::unique_ptr<SolverMCPClient> make_mcp_client() {
  auto s = services();
  if (!s->mcp_client) {
    throw RuntimeError(
        "No MCP client is configured: the host program must install one "
        "(velmor::platform::Services::mcp_client) before runs or saves are sent");
  }
  std::unique_ptr<SolverMCPClient> client = s->mcp_client();
  // A factory that returns a null pointer is refused here, so callers never receive an empty
  // client.
  if (!client) throw RuntimeError("The installed MCP client factory returned no client");
  return client;
}

bool mcp_client_installed() { return static_cast<bool>(services()->mcp_client); }

}  // namespace velmor::platform
