#pragma once
// Read-only looks at whatever listens on the configured port, on which the start, ensure and
// stop operations decide.
//
//   int64_t port = server_port();                                 // server_config()->port
//   std::optional<pid_t> running = is_server_running();          // none, -1 (PID unknown), a PID
//   if (auto why = server_owner_conflict(port)) ...               // another install or user
//   if (auto old = stale_server_version(port)) ...                // it runs another version
//
// Every probe asks 127.0.0.1 at the port first, whatever bind address the settings hold, and
// where something answers there, that answer stands. Only where nothing answers there is one
// more address asked, and only when 127.0.0.1 may not reach the address the configured host
// binds: the first address the resolver gives for the host, asked as the server asks.
// - 127.0.0.1 and 0.0.0.0, however written ("127.1", the empty text, "localhost" resolving to
//   127.0.0.1 first): reached; nothing more is asked.
// - Another IPv4 address (127.0.0.2, a LAN address): a socket bound there takes no connection
//   to 127.0.0.1; that address is asked.
// - An IPv6 address (::1, "localhost" resolving to ::1 first): that address is asked (an
//   IPv4-mapped one too, though 127.0.0.1 reaches its socket). "::", whose socket takes IPv4
//   only where neither the server nor the system makes it v6-only, is asked at ::1.
// - Another name is not resolved, since that could wait on the network with no bound of ours:
//   a server bound only there is not found. "localhost" is resolved: the hosts file answers it
//   on every usual system, and where it does not, the resolver's own limits bound the wait.
// Beyond 127.0.0.1, then, no address the configured host does not bind is ever asked: with the
// default host a listener on [::1] is never taken for the server.
// Each request over plain HTTP, connecting and the whole request each bounded by Timings::http,
// so a probe that finds nothing makes up to four requests (the liveness probe) or two (the
// others). An answer with any status code is an answer. A body over 1 MiB, or nested deeper
// than the JSON reader allows, counts as one that does not parse. Nothing is cached: each call
// asks afresh.
//
// Answers instead of failures: after the port is known, is_server_running() never raises (no
// answer is none, a failed PID lookup -1); server_owner_conflict() is none when the request or
// its top-level JSON fails, and stale_server_version() none for every failure.
//
// Choices:
// - The listener's PID, where 127.0.0.1 answered: the first field of `lsof -tiTCP:<port>
//   -sTCP:LISTEN` (Linux only, Timings::lsof), exit status 0, a positive decimal integer, else -1.
//   Where the configured address answered: the process whose listening socket is bound to that
//   very address ("::" being every IPv6 one), from `lsof -nP -iTCP:<port> -sTCP:LISTEN -Fptn`,
//   else -1.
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
