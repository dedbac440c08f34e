#pragma once
// What a running MCP server answers on GET /health, as the server publishes it:
//
//   {"status": "healthy",
//    "owner": {"executable": "/opt/velmor/bin/velmor-mcp-server", "uid": 1000, "user": "ana",
//              "home": "/home/ana/.velmor"},
//    "version": "1.4.0"}
//
//   std::string body = HealthResponse::of_this_process().to_json();   // a server's own answer
//
// The probes (probes.hpp) read the answer loosely, field by field, since whatever listens on
// the port may send anything; these records are the form a server publishes.
#include <cstdint>
#include <optional>
#include <string>

#include "velmor/support/value.hpp"

namespace velmor::server_process {

struct ServerOwner {
  std::string executable;      // the executable that runs the server
  std::optional<int64_t> uid;  // its real user id (none where the platform has none)
  std::string user;            // the account's name, for messages
  std::string home;            // the server's platform home directory, as text

  // This process: /proc/self/exe, the real uid and its account name, platform::velmor_home().
  static ServerOwner of_this_process();
  Value to_value() const;  // executable, uid (null when none), user, home
};

struct HealthResponse {
  std::string status = "healthy";
  std::optional<ServerOwner> owner;
  std::string version = "unknown";  // the installed version when the server started

  // This process as the owner, with `version` (by default platform::installed_version()).
  static HealthResponse of_this_process();
  static HealthResponse of_this_process(std::string version);
  Value to_value() const;  // status, owner (null when none), version
  std::string to_json() const;
};

}  // namespace velmor::server_process
