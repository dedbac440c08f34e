#pragma once
// The one detached MCP server process of this installation, seen from the caller's side.
//
//   ServerStatus s = ensure_server();        // before a dispatch; tells the console what it did
//   ServerStatus s = start_server();         // "started" {port, pid, log} or "already_running"
//   ServerStatus s = stop_server();          // "stopped" {pid}, "not_running" or "error"
//   pyjson::dumps(s.to_value());             // {"status": "started", "port": 8100, ...}
//
// The server is platform::mcp_server_command(port, host): the configured program, found on
// PATH at each start, with the settings' port and bind address. It starts in a new session,
// its input /dev/null, no descriptor of ours above 2, its environment ours plus VELMOR_ROOT
// (platform::workspace_root()) when that is absent, its output appended to server_log_file()
// after a rotation (one that cannot be done is told as a warning of the library's log
// "velmor.mcp_server", and the start goes on). A start then probes the port until the server
// answers (Timings); a server that never does is left running (it may only be slow, and a later
// probe then finds it), and the failure says so with its PID. Nothing is kept between calls:
// each operation asks the port.
//
// Expected outcomes are ServerStatus records. Raised and left to the caller: errors of the
// settings, a log directory or file that cannot be made or opened, the workspace root's, a
// program that is not found (FileNotFoundError naming it) or cannot be started, and a
// terminate request failing for another reason than "no such process" or "not permitted".
// ensure_server() catches none of them.
//
// Choices:
// - stop_server() signals only the server it means to stop: the listener is held through a
//   process handle (a PID reused meanwhile is never signalled, a zombie counts as gone and is
//   reaped when it is ours), must run under our real uid (else "Cannot kill PID {pid}", so a
//   root caller never stops another user's process), and must be the configured program: its
//   executable, or (a script run by its interpreter) an argument before "--port"; else it is
//   refused and left running.
// - Values from a server's answer that reach the console pass through text::terminal_safe(),
//   and each line of the log's tail in a failed start's text through
//   text::terminal_safe_line(), so a tab shows as "\t" and the tail holds the log's lines only.
//
// Threads: start_server() holds one process-wide lock from its first probe to its return, so
// two threads of one host never start two servers; the second finds the first one's server
// and answers "already_running". Between processes nothing is coordinated: each may start a
// child, and each answers "started" as soon as any server answers on the port.
#include <sys/types.h>

#include <cstdint>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>

#include "velmor/core/server_process/timings.hpp"
#include "velmor/support/value.hpp"

namespace velmor::server_process {

struct ServerStatus {
  // "started", "already_running", "stopped", "not_running" or "error"
  std::string status;
  std::optional<int64_t> port{};
  std::optional<pid_t> pid{};  // -1 when the listener's PID is unknown
  std::optional<std::string> log{};
  std::optional<std::string> error{};

  // `status` first, then the fields that are set, in the order above.
  Value to_value() const;
};

ServerStatus start_server(const Timings& timings = {});

// Reuses a healthy server of this installation (prints nothing), refuses one of another
// installation or user, restarts one that reports another version, else starts one; writes
// what it did to `console`.
ServerStatus ensure_server(std::ostream& console = std::cout, const Timings& timings = {});

ServerStatus stop_server(const Timings& timings = {});

}  // namespace velmor::server_process
