#pragma once
// Read-only looks at whatever listens on the configured port, on which the start, ensure and
// stop operations decide.
//
//   int64_t port = server_port();                                 // server_config()->port
//   std::optional<pid_t> running = is_server_running();          // none, -1 (PID unknown), a PID
//   if (auto why = server_owner_conflict(port)) ...               // another install or user
//   if (auto old = stale_server_version(port)) ...                // it runs another version
//
// A probe asks 127.0.0.1 at the port first, whatever bind address the settings hold; where no
// answer comes, [::1], then the bind address itself when it is an IP address neither of those
// reaches (127.0.0.2, a LAN address): a server the platform starts is found wherever its
// address led it to bind ("::1", "localhost" resolved to ::1 first, "::" on a v6-only system).
// Each request over plain HTTP, connecting and the whole request each bounded by Timings::http;
// the addresses are asked one after the other, so a probe that finds nothing makes up to two
// requests per address (the liveness probe) or one (the others). An answer with any status code
// is an answer. A body over 1 MiB, or nested deeper than the JSON reader allows, counts as one
// that does not parse. Nothing is cached: each call asks afresh.
//
// Answers instead of failures: after the port is known, is_server_running() never raises (no
// answer is none, a failed PID lookup -1); server_owner_conflict() is none when the request or
// its top-level JSON fails, and stale_server_version() none for every failure.
//
// Choices:
// - The listener's PID comes from `lsof -nP -iTCP:<port> -sTCP:LISTEN -Fptn` (Linux only), exit
//   status 0: the process, a positive decimal integer, whose socket takes a connection to the
//   address that answered, the most direct first (bound to that address, then to every address
//   of its family, then an IPv6 socket on every address); else -1. Two servers on one port (one
//   on 127.0.0.1, one on ::1) thus never stand in for each other.
// - A bind address given as a name other than the loopback ones is not resolved for the probe:
//   a server bound only there is not found.
// - The owner's executable is compared with the configured server program as a start would
//   find it on PATH (platform::mcp_server_program(); the empty text when it is not found, and
//   then no comparison is made), both with symbolic links resolved as far as the path exists.
// - An owner that cannot be read (present and true-valued but not an object, or a uid that does
//   not read as an integer) is a conflict with its own message, never an exception: otherwise
//   anything on the port could make every run fail. Non-text executable, user and home values
//   are used in their text form.
// - Values from the answer that go into a message pass through text::terminal_safe().
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "velmor/core/server_process/timings.hpp"

namespace velmor::server_process {

int64_t server_port();

std::optional<pid_t> is_server_running(const Timings& timings = {});

std::optional<std::string> server_owner_conflict(int64_t port, const Timings& timings = {});

std::optional<std::string> stale_server_version(int64_t port, const Timings& timings = {});

}  // namespace velmor::server_process
