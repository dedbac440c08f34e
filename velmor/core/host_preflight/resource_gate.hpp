#pragma once
// The advisory resource gate: a solver's declared compute requirements (the contract's
// `compute.requirements`) against a host snapshot. It warns and never refuses: `passed` is
// always true, `severity` is "pass" or "warn", and each finding is one line for a person.
//
// Choices made here:
// - Requirements are kept as the contract writes them and converted only when compared, as an
//   integer conversion does: the fraction cut toward zero, true 1 and false 0. A text, list,
//   mapping or date is a TypeError naming the argument and "integer"; NaN, infinity and numbers
//   beyond 64 bits are a ValueError. The marginal share is compared in floating point against
//   the exact available figure.
// - A `compute` entry that is present and not a mapping, a declared `requirements` that is not a
//   mapping, or a declared `arch` that is neither a list nor a text, is a TypeError naming the
//   solver and the entry (no, empty and false requirements count as none declared).
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmor/core/host_preflight/probes.hpp"
#include "velmor/support/value.hpp"

namespace velmor::host_preflight {

// A shortfall where the host still has this share of the requirement is "marginal".
inline constexpr double kMarginalThreshold = 0.9;

struct SolverRequirements {
  Value min_ram_mb{};  // each as the contract writes it; null when absent
  Value min_vram_mb{};
  Value min_disk_mb{};
  Value arch{};  // a list of names, or a single text matched as a substring
  bool gpu_required = false;

  bool operator==(const SolverRequirements&) const = default;

  // The requirements the registry's record of `solver` declares; none when the solver is not
  // registered or declares none.
  static std::optional<SolverRequirements> from_solver(const std::string& solver);
};

struct GateResult {
  std::string solver;
  bool passed;                        // always true: the gate advises
  std::string severity;               // "pass" or "warn"
  std::vector<std::string> messages;  // one line per finding, each starting with two blanks

  bool operator==(const GateResult&) const = default;
};

// One resource: ("pass", "") or ("warn", line). `required` null passes; `available` none or
// negative cannot be probed.
std::pair<std::string, std::string> _check_resource(std::string_view resource_name,
                                                    std::optional<int64_t> available, const Value& required,
                                                    std::string_view unit = "MB");

// The gate for `solver`. `hw` given: used as it is (no probe, `workspace` unused); else a fresh
// snapshot of `workspace` is taken, but only when the solver declares requirements.
GateResult gate_solver_resources(const std::string& solver,
                                 const std::optional<std::filesystem::path>& workspace = std::nullopt,
                                 const std::optional<HardwareProbe>& hw = std::nullopt);

}  // namespace velmor::host_preflight
