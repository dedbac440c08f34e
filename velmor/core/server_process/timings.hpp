#pragma once
// The waits and time limits of the server operations, one record so that a caller (a test, a
// host in a hurry) can shorten them. The defaults are the operations' own.
#include <chrono>

namespace velmor::server_process {

struct Timings {
  int start_attempts = 30;                             // start: probes of the new server
  std::chrono::milliseconds start_pause{500};          // before each of those probes
  std::chrono::milliseconds stop_grace{10'000};        // stop: after SIGTERM
  std::chrono::milliseconds kill_wait{5'000};          // stop: after SIGKILL
  std::chrono::milliseconds stop_poll{250};            // stop: between liveness checks
  std::chrono::milliseconds http{3'000};               // each /health or /mcp/ request
  std::chrono::milliseconds lsof{5'000};               // the listener lookup
  std::chrono::milliseconds docker_list{5'000};        // listing solver containers
  std::chrono::milliseconds docker_stop{10'000};       // stopping them, the whole command
};

}  // namespace velmor::server_process
