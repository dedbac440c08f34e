#pragma once
// Stopping the solver containers that the MCP server started, for a command the person
// interrupted.
//
//   } catch (const Interrupted&) {                 // after the interrupt has been handled,
//     for (const auto& name : stop_running_solvers()) std::cerr << "stopped " << name << "\n";
//   }
//
// Call it after an interrupt, on an ordinary thread: never inside a signal handler (it starts
// processes and allocates). Solver containers are those whose name the Docker filter
// "name=velmor-solver" selects. One `docker ps` lists them (Timings::docker_list), one
// `docker stop --time 5 <names...>` stops them all (Timings::docker_stop for the whole
// command; a command over its limit is killed and reaped). The names found come back in
// Docker's order, also those Docker failed to stop; the empty list when none run and for every
// failure (docker missing, a limit passed, a start error). Nothing is printed or logged.
#include <string>
#include <vector>

#include "velmor/core/server_process/timings.hpp"

namespace velmor::server_process {

std::vector<std::string> stop_running_solvers(const Timings& timings = {});

}  // namespace velmor::server_process
