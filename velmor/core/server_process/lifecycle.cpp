/*
 * Starts, ensures and stops the MCP server, learning its state anew from the port at each call.
 * start_server probes, rotates the log, launches a detached child and polls until the port
 * answers. ensure_server adds the owner and version checks and the console messages, and restarts
 * a stale server through stop_server and then start_server. stop_server checks the listener's uid
 * and program before sending SIGTERM and then SIGKILL. The only state shared here is start_mutex,
 * held across start_server.
 */
#include "velmor/core/server_process/lifecycle.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "velmor/core/server_config.hpp"
#include "velmor/core/server_process/log_files.hpp"
#include "velmor/core/server_process/probes.hpp"
#include "velmor/core/server_process/server_program.hpp"
#include "velmor/platform/mcp_server.hpp"
#include "velmor/platform/workspace.hpp"
#include "velmor/support/log.hpp"
#include "velmor/support/process.hpp"
#include "velmor/support/text.hpp"

namespace velmor::server_process {
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// The number of log lines appended to a failed start's error text.
constexpr std::size_t kTailLines = 15;

std::mutex start_mutex;  // one start at a time in this process

// Only `error` is set, so to_value() gives just status and error.
ServerStatus failed(std::string error) { return {.status = "error", .error = std::move(error)}; }

// Waits while the process runs, up to `limit`; the time is tested first, then the process.
void wait_while_alive(const process::ProcessHandle& h, std::chrono::milliseconds limit, const Timings& t) {
  // The deadline is fixed once and the time is tested before aliveness, so a zero limit returns
  // without a single poll.
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline && h.alive()) std::this_thread::sleep_for(t.stop_poll);
}

// Whether the process is the configured server program, by its executable or, for a script
// run by its interpreter, by an argument before "--port" (a shebang line may put an option of
// the interpreter first). An argument is read relative to the process's working directory.
bool runs_server_program(const process::ProcessHandle& h, const std::optional<fs::path>& program,
                         const std::optional<std::string>& exe) {
  if (!program) return false;
  if (exe && resolved_path(*exe) == *program) return true;
  const auto args = h.command_line();
  if (!args) return false;
  const auto cwd = h.working_directory();
  // Index 0 (the interpreter or program) is skipped, and the scan ends at "--port". For "python3
  // -I /opt/s.py --port 8100" it tries "-I" and then "/opt/s.py".
  for (size_t i = 1; i < args->size() && (*args)[i] != "--port"; ++i) {
    const fs::path arg((*args)[i]);
    // A relative argument cannot be resolved without the working directory, so it is passed over.
    if (arg.empty() || (arg.is_relative() && !cwd)) continue;
    if (resolved_path(arg.is_relative() ? *cwd / arg : arg) == *program) return true;
  }
  return false;
}

// The log's lines as the failure text shows them: the server wrote them, so each is shown,
// not obeyed, and stays one line (a tab inside it too).
std::string shown_lines(std::string_view lines) {
  std::string out;
  for (size_t start = 0;;) {
    // A missing newline is clamped to the end, so a last line without a break is still emitted.
    // For "a\nb" the result is "a", "\n", "b".
    const size_t end = std::min(lines.find('\n', start), lines.size());
    out += text::terminal_safe_line(lines.substr(start, end - start));
    if (end == lines.size()) return out;
    out += '\n';
    start = end + 1;
  }
}

}  // namespace

Value ServerStatus::to_value() const {
  Mapping m{{"status", status}};
  if (port) m.set("port", *port);
  if (pid) m.set("pid", *pid);
  if (log) m.set("log", *log);
  if (error) m.set("error", *error);
  return m;
}

ServerStatus start_server(const Timings& timings) {
  // The lock covers the whole polling loop, so a second thread waits here and then finds the first
  // thread's server.
  std::lock_guard lock(start_mutex);
  if (std::optional<pid_t> running = is_server_running(timings)) {
    const int64_t port = server_port();
    // A server that is already running is reused only when no owner conflict is reported;
    // otherwise the conflict becomes the error.
    if (auto conflict = server_owner_conflict(port, timings)) return failed(*conflict);
    return {.status = "already_running", .port = port, .pid = *running};
  }

  const fs::path log = server_log_file();
  fs::create_directories(log.parent_path());
  // A rotation that fails is only warned about; the start goes on and appends to the unrotated
  // log.
  if (std::optional<std::string> why = rotate_log_file(log))
    velmor::log::mcp_server.warning("MCP server log not rotated: " + *why);
  process::Environment env = process::current_environment();
  const std::string root = platform::workspace_root().string();
  // try_emplace keeps a VELMOR_ROOT that the caller's environment already has.
  env.try_emplace("VELMOR_ROOT", root);
  const int64_t port = server_port();
  const std::vector<std::string> argv = platform::mcp_server_command(port, server_config::server_config()->host);
  const std::optional<pid_t> pid = process::start_detached(argv, log, env);
  // When no child is started, this is raised rather than returned as a status.
  if (!pid) throw FileNotFoundError("MCP server program not found: " + argv.front());

  // Held from the start, so that the exit test never asks a newcomer under a reused PID.
  const std::optional<process::ProcessHandle> child = process::ProcessHandle::open(*pid);
  // Each attempt pauses first and then probes, so the wait lasts at most start_attempts ×
  // start_pause plus the probes. The loop ends early once the child has exited, and with zero
  // attempts nothing is probed.
  for (int attempt = 0; attempt < timings.start_attempts; ++attempt) {
    std::this_thread::sleep_for(timings.start_pause);
    // The pid reported is the child's own, not one read from the listener.
    if (is_server_running(timings)) return {.status = "started", .port = port, .pid = *pid, .log = log.string()};
    if (!child || !child->alive()) break;
  }
  std::string error = "MCP server failed to start (check " + log.string() + ")";
  // A child that is still alive is not killed; the message only names it.
  if (child && child->alive())
    error += "; it never answered and was left running as PID " + std::to_string(*pid);
  if (std::string tail = log_tail(log, kTailLines); !tail.empty()) error.append("\n").append(shown_lines(tail));
  return failed(std::move(error));
}

ServerStatus ensure_server(std::ostream& console, const Timings& timings) {
  // The PID from the probe is not used here; a reused server is reported without one.
  if (is_server_running(timings)) {
    const int64_t port = server_port();
    if (auto conflict = server_owner_conflict(port, timings)) {
      console << "Could not use the MCP server: " << *conflict << std::endl;
      return failed(*conflict);
    }
    if (auto version = stale_server_version(port, timings)) {
      console << "MCP server was running " << text::terminal_safe(*version)
              << ", this CLI is newer \u2014 restarting it ..." << std::endl;
      // stop_server's result is not read; the status from start_server alone decides the message
      // and the return.
      stop_server(timings);
      ServerStatus started = start_server(timings);
      if (started.status == "started" || started.status == "already_running") {
        console << "MCP server ready on port " << server_port() << "." << std::endl;
      }
      return started;
    }
    return {.status = "already_running", .port = port};
  }
  console << "MCP server not running \u2014 starting it on port " << server_port() << " ..." << std::endl;
  ServerStatus started = start_server(timings);
  // pid and log are set only on "started", the one branch that reads them.
  if (started.status == "started") {
    console << "MCP server ready (pid " << *started.pid << ", log " << *started.log << "). Running in the background."
            << std::endl;
  } else if (started.status == "already_running") {
    console << "MCP server active on port " << server_port() << std::endl;
  } else {
    console << "Could not start the MCP server: " << started.error.value_or("") << std::endl;
    console << "Start it manually with: velmor mcp start" << std::endl;
  }
  return started;
}

ServerStatus stop_server(const Timings& timings) {
  // The probe yields none, -1 when something answers but its PID is unknown, or the listener's
  // PID.
  const std::optional<pid_t> running = is_server_running(timings);
  if (!running) return {.status = "not_running"};
  const pid_t pid = *running;
  if (pid == -1) return failed("MCP server running but PID unknown");
  const std::optional<process::ProcessHandle> server = process::ProcessHandle::open(pid);
  // A handle that cannot be opened is taken to mean the process has already gone.
  if (!server) return {.status = "not_running"};
  const std::string denied = "Cannot kill PID " + std::to_string(pid);
  const std::optional<uid_t> uid = server->real_uid();
  // When the uid is unreadable, a live process counts as denied and a dead one as stopped.
  if (!uid) return server->alive() ? failed(denied) : ServerStatus{.status = "not_running"};
  // The comparison uses the real uid, so root (uid 0) is refused for any server not run as root.
  if (*uid != ::getuid()) return failed(denied);

  const std::optional<std::string> program = located_server_program();
  const std::optional<std::string> exe = server->executable();
  // With no located program the check is false, so a live listener is refused and left running.
  if (!runs_server_program(*server, program ? std::optional(resolved_path(*program)) : std::nullopt, exe)) {
    if (!server->alive()) return {.status = "not_running"};
    return failed("the process listening on port " + std::to_string(server_port()) + " (PID " + std::to_string(pid) +
                  ", " + text::terminal_safe(exe.value_or("")) + ") is not this install's MCP server (" +
                  (program ? resolved_path(*program).string() : platform::mcp_server_program()) +
                  "); it was left running");
  }

  // ESRCH here means the process ended between the checks and the signal.
  if (const int e = server->signal(SIGTERM); e == ESRCH) {
    return {.status = "not_running"};
  } else if (e == EPERM) {
    return failed(denied);
  } else if (e != 0) {
    throw Error("cannot stop PID " + std::to_string(pid) + ": " + std::strerror(e));
  }
  // The worst wait is stop_grace plus kill_wait, each polled every stop_poll.
  wait_while_alive(*server, timings.stop_grace, timings);
  if (server->alive()) {
    server->signal(SIGKILL);  // a process that ended meanwhile makes this fail; that is fine
    wait_while_alive(*server, timings.kill_wait, timings);
  }
  if (server->alive()) {
    return failed("MCP server (PID " + std::to_string(pid) + ") did not exit after SIGTERM and force-kill");
  }
  return {.status = "stopped", .pid = pid};
}

}  // namespace velmor::server_process
