/*
 * Lists the running solver containers with one docker ps and stops them all with one docker stop.
 * It returns the names found, or the empty list on any failure.
 */
#include "velmor/core/server_process/solver_containers.hpp"

#include "velmor/support/process.hpp"
#include "velmor/support/text.hpp"

namespace velmor::server_process {

std::vector<std::string> stop_running_solvers(const Timings& timings) {
  try {
    const process::Result listing = process::run(
        {"docker", "ps", "--filter", "name=velmor-solver", "--format", "{{.Names}}", "--no-trunc"},
        {.timeout = timings.docker_list});
    if (listing.outcome != process::Outcome::completed) return {};
    std::vector<std::string> names;
    const std::string out = text::strip(text::decode_utf8(listing.out));
    // Splits the stripped listing at line feeds and skips empty pieces. For example, "a\nb" gives
    // "a" and "b", and start ends at 4, which ends the loop.
    for (size_t start = 0; start <= out.size();) {
      size_t end = out.find('\n', start);
      if (end == std::string::npos) end = out.size();
      if (end > start) names.push_back(out.substr(start, end - start));
      start = end + 1;
    }
    if (names.empty()) return {};
    process::Argv stop = {"docker", "stop", "--time", "5"};
    stop.insert(stop.end(), names.begin(), names.end());
    // Only the outcome is checked, so a docker stop that exits nonzero still returns every name.
    // Its output is capped at zero because it is never read.
    if (process::run(stop, {.timeout = timings.docker_stop, .output_cap = 0}).outcome != process::Outcome::completed) {
      return {};
    }
    return names;
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace velmor::server_process
