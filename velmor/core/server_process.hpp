#pragma once
// MCP server operations from the caller's side: the one detached MCP server process of this
// installation (find, check, start, ensure, stop), its log, and the solver containers it ran.
//
//   #include "velmor/core/server_process.hpp"
//   namespace sp = velmor::server_process;
//   sp::ensure_server();                                   // before each solver dispatch
//   sp::ServerStatus s = sp::start_server();               // or stop_server()
//   if (auto pid = sp::is_server_running()) ...            // none, -1, or the listener's PID
//   sp::rotate_log_file(sp::server_log_file());            // also done before every start
//   std::vector<std::string> stopped = sp::stop_running_solvers();   // after an interrupt
//   std::string body = sp::HealthResponse::of_this_process().to_json();  // what a server answers
//
// timings            the waits and limits of the operations, shortened by tests
// health             the /health answer a server publishes (HealthResponse, ServerOwner)
// probes             liveness, owner and version checks of whatever listens on the port
// lifecycle          start, ensure and stop (ServerStatus)
// log_files          the server's log: its place, rotation by size, the tail a failed start shows
// solver_containers  stopping the solver containers after an interrupt
// server_program     the configured program as a start finds it (for the "is it ours" checks)
//
// Every operation runs on its caller's thread and shares nothing but the settings record
// (server_config) and the lock of starts (lifecycle.hpp). Linux only (lsof, /proc, pidfd).
// Nothing is logged but a log rotation a start could not do (lifecycle.hpp); ensure_server()
// alone writes to the console.
#include "velmor/core/server_process/health.hpp"
#include "velmor/core/server_process/lifecycle.hpp"
#include "velmor/core/server_process/log_files.hpp"
#include "velmor/core/server_process/probes.hpp"
#include "velmor/core/server_process/solver_containers.hpp"
#include "velmor/core/server_process/timings.hpp"
