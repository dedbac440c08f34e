#pragma once
// This process's peak resident memory, for benchmarks that report what a call held at most.
//
//   bench::reset_peak();
//   const double before = bench::peak_mib();
//   ... the call ...
//   state.counters["peak_rise_mib"] = bench::peak_mib() - before;
#include <fstream>
#include <string>

namespace bench {

// The peak resident memory in MiB ("VmHWM:").
inline double peak_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// The peak starts again from what is resident now.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace bench
