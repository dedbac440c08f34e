#pragma once
// The configured MCP server program as the start runs it, for the checks that a process is ours.
#include <filesystem>
#include <optional>
#include <string>

namespace velmor::server_process {

// platform::mcp_server_program() as a start finds it on PATH; std::nullopt when it would not be
// found or could not be run.
std::optional<std::string> located_server_program();

// `path` made absolute with its symbolic links resolved as far as it exists; never fails.
std::filesystem::path resolved_path(const std::filesystem::path& path);

}  // namespace velmor::server_process
