/*
 * Locates the configured MCP server program on PATH and resolves paths, so executables can be
 * compared.
 */
#include "velmor/core/server_process/server_program.hpp"

#include "velmor/platform/mcp_server.hpp"
#include "velmor/support/process.hpp"

namespace velmor::server_process {
namespace fs = std::filesystem;

std::optional<std::string> located_server_program() {
  try {
    return process::find_program(platform::mcp_server_program());
  } catch (const process::StartError&) {
    return std::nullopt;
  }
}

fs::path resolved_path(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  if (!ec) return out;
  // When weakly_canonical fails, the absolute path is used, or the path as given if that fails
  // too, made lexically normal.
  fs::path absolute = fs::absolute(path, ec);
  return (ec ? path : absolute).lexically_normal();
}

}  // namespace velmor::server_process
