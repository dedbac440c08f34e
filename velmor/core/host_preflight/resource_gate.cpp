/*
 * Reads a solver's compute.requirements from its registry record and compares them with a host
 * snapshot, producing advisory lines. from_solver keeps the declared values raw. _check_resource
 * converts one value only when it compares it, and grades a shortfall as marginal or severe.
 * gate_solver_resources checks RAM, VRAM, disk and then architecture, folding each finding into
 * one GateResult whose severity turns to warn on the first finding. The host is probed only once
 * requirements are found, and a snapshot passed in by the caller skips the probe.
 */
#include "velmor/core/host_preflight/resource_gate.hpp"

#include <algorithm>
#include <cmath>

#include "velmor/core/solver/enrich.hpp"
#include "velmor/support/errors.hpp"
#include "velmor/support/pytext.hpp"

namespace velmor::host_preflight {

namespace {

constexpr std::string_view kDash = " \xe2\x80\x94 ";  // an em dash between blanks
// Shared by both places that report a missing GPU, so the line reads the same whichever one emits
// it.
const std::string kGpuMissing = "  GPU: required but none detected";

std::string kind_name(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::String: return "text";
    case Value::Kind::List: return "list";
    case Value::Kind::Mapping: return "mapping";
    case Value::Kind::Timestamp: return "date";
    default: return "value";
  }
}

// `v` as an integer conversion gives it; none for null.
std::optional<int64_t> as_integer(const Value& v, std::string_view argument) {
  switch (v.kind()) {
    case Value::Kind::Null: return std::nullopt;
    case Value::Kind::Bool: return v.as_bool() ? 1 : 0;
    case Value::Kind::Int:
      if (v.is_big_int()) throw ValueError(std::string(argument) + " " + v.int_text() + " does not fit a 64-bit integer");
      return v.as_int();
    case Value::Kind::Float: {
      // Truncation comes first: 2047.9 becomes 2047. The bounds apply to the truncated value, so
      // 9.3e18 is refused while -2^63 itself is kept.
      const double d = std::trunc(v.as_float());
      if (!std::isfinite(d) || d < -0x1p63 || d >= 0x1p63)
        throw ValueError(std::string(argument) + " " + pytext::float_repr(v.as_float()) +
                         " cannot be converted to a 64-bit integer");
      return static_cast<int64_t>(d);
    }
    default:
      throw TypeError(std::string(argument) + " must be an integer, not " + kind_name(v) + " " + pytext::repr(v));
  }
}

// a >= p, exactly (no rounding of `a` to a double).
bool at_least(int64_t a, double p) {
  // Rounding the threshold up lets an integer comparison stand in for the real one: required 1000
  // gives 900.0, so 900 is marginal and 899 is not. A threshold at 2^63 or above can never be met.
  const double c = std::ceil(p);
  if (c >= 0x1p63) return false;
  if (c < -0x1p63) return true;
  return a >= static_cast<int64_t>(c);
}

std::string type_error_entry(const std::string& solver, std::string_view entry, const Value& v,
                             std::string_view expected) {
  return "Solver '" + solver + "': " + std::string(entry) + " must be " + std::string(expected) + ", not " +
         kind_name(v) + " " + pytext::repr(v);
}

}  // namespace

std::optional<SolverRequirements> SolverRequirements::from_solver(const std::string& solver) {
  solver::RecordPtr record = solver::get_solver_config(solver);
  if (!record || !record->truthy()) return std::nullopt;
  const Value* compute = record->find("compute");
  if (!compute) return std::nullopt;
  if (!compute->is_mapping()) throw TypeError(type_error_entry(solver, "compute", *compute, "a mapping"));
  const Value& requirements = compute->get("requirements");
  if (!requirements.truthy()) return std::nullopt;
  if (!requirements.is_mapping())
    throw TypeError(type_error_entry(solver, "compute.requirements", requirements, "a mapping"));
  return SolverRequirements{requirements.get("min_ram_mb"), requirements.get("min_vram_mb"),
                            requirements.get("min_disk_mb"), requirements.get("arch"),
                            requirements.get("gpu_required").truthy()};
}

std::pair<std::string, std::string> _check_resource(std::string_view resource_name,
                                                    std::optional<int64_t> available, const Value& required_value,
                                                    std::string_view unit) {
  // Conversion errors leave the gate uncaught: a text min_ram_mb raises TypeError instead of
  // producing a warning.
  const std::optional<int64_t> required = as_integer(required_value, "required");
  if (!required) return {"pass", ""};
  const std::string name(resource_name), u(unit), need = std::to_string(*required);
  // A figure that was not probed warns with the need alone, such as "  VRAM: cannot probe — 4096+
  // MB needed".
  if (!available || *available < 0) return {"warn", "  " + name + ": cannot probe" + std::string(kDash) + need + "+ " + u + " needed"};
  if (*available >= *required) return {"pass", ""};
  const std::string shortfall = "  " + name + ": " + std::to_string(*available) + " " + u + " available, " + need +
                                " " + u + " recommended" + std::string(kDash);
  // Required 8000 gives a threshold of 7200: 7500 available is "marginal", while 7000 is "may be
  // slow or OOM".
  if (at_least(*available, static_cast<double>(*required) * kMarginalThreshold)) return {"warn", shortfall + "marginal"};
  return {"warn", shortfall + "may be slow or OOM"};
}

GateResult gate_solver_resources(const std::string& solver, const std::optional<std::filesystem::path>& workspace,
                                 const std::optional<HardwareProbe>& hw) {
  const std::optional<SolverRequirements> reqs = SolverRequirements::from_solver(solver);
  if (!reqs) return {solver, true, "pass", {"  (no requirements declared)"}};
  const HardwareProbe host = hw ? *hw : HardwareProbe::probe(workspace);

  GateResult result{solver, true, "pass", {}};
  auto warn = [&](std::string line) {
    result.severity = "warn";
    result.messages.push_back(std::move(line));
  };
  auto fold = [&](const std::pair<std::string, std::string>& check) {
    if (check.first == "warn") result.severity = "warn";
    if (!check.second.empty()) result.messages.push_back(check.second);
  };
  // Judged only by vram_mb being none, so an nvidia-smi that fails counts the same as no GPU.
  const bool gpu_missing = reqs->gpu_required && !host.vram_mb;
  bool gpu_line_given = false;

  fold(_check_resource("RAM", host.ram_mb, reqs->min_ram_mb));
  // When the GPU is required and missing, its line stands in for the VRAM "cannot probe" line, and
  // gpu_line_given stops the final check from adding it a second time.
  if (!reqs->min_vram_mb.is_null()) {
    if (gpu_missing) {
      warn(kGpuMissing);
      gpu_line_given = true;
    } else {
      fold(_check_resource("VRAM", host.vram_mb, reqs->min_vram_mb));
    }
  }
  fold(_check_resource("Disk", host.disk_mb, reqs->min_disk_mb));
  if (const Value& arch = reqs->arch; arch.truthy()) {
    bool listed;
    if (arch.is_list()) {
      listed = std::find(arch.as_list().begin(), arch.as_list().end(), Value(host.arch)) != arch.as_list().end();
    } else if (arch.is_string()) {
      // A text requirement matches by substring, so "amd64,arm64" accepts both architectures.
      listed = arch.as_string().find(host.arch) != std::string::npos;
    } else {
      throw TypeError(type_error_entry(solver, "compute.requirements.arch", arch, "a list or a text"));
    }
    if (!listed)
      warn("  Architecture: " + host.arch + " not in " + (arch.is_string() ? arch.as_string() : pytext::repr(arch)) +
           std::string(kDash) + "may be incompatible");
  }
  // When no VRAM minimum is declared, the missing-GPU line comes last, after any architecture
  // line.
  if (gpu_missing && !gpu_line_given) warn(kGpuMissing);
  return result;
}

}  // namespace velmor::host_preflight
