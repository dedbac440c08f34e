/*
 * Builds single KPI gates and the text that describes them. _make_gate assembles a gate from a KPI
 * key, its bounds and a verdict, deriving the id and display name from the key. _evaluate_range
 * decides the verdict and status for one value against min/nominal/max bounds, according to the
 * KPI's direction. _gate_message and _coverage_reason turn a gate's value, bounds and status into
 * the lines shown in reports and coverage.
 */
#include <cmath>

#include "velmor/core/kpi_gates.hpp"
#include "velmor/core/solver/kpi_schemas.hpp"
#include "velmor/support/pytext.hpp"
#include "velmor/support/text.hpp"

namespace velmor::kpi_gates {

namespace {

// True only for a bound that is present and NaN; an absent bound is not NaN.
bool is_nan(const std::optional<double>& bound) { return bound && std::isnan(*bound); }

// Every number in a gate message goes through this one formatter, with four digits of precision.
std::string number(double d) { return pytext::fixed(d, 4); }

}  // namespace

KpiGate _make_gate(const std::string& kpi_key, const std::string& domain, std::optional<double> value,
                   std::optional<bool> passed, const GateBounds& bounds, const std::string& status,
                   const std::string& message) {
  // The id is "KPI-" plus the upper-cased key, so kpi "cd" gives "KPI-CD".
  return KpiGate{.req_id = "KPI-" + text::upper(kpi_key),
                 .domain = domain,
                 .kpi = kpi_key,
                 .passed = passed,
                 .value = value,
                 .target_min = bounds.min,
                 .target_nominal = bounds.nominal,
                 .target_max = bounds.max,
                 .description = solver::get_kpi_display_name(kpi_key),
                 .status = status,
                 .message = message};
}

std::pair<bool, std::string> _evaluate_range(double v, const GateBounds& b, const std::string& direction) {
  // A nominal alone is not a target: with neither min nor max, the gate is not passed and has
  // status NO_TARGET.
  if (!b.min && !b.max) return {false, "NO_TARGET"};
  // A diverged run or a corrupt bound must never count as a pass.
  if (!std::isfinite(v) || is_nan(b.min) || is_nan(b.nominal) || is_nan(b.max)) return {false, "FAIL"};
  // For minimize, max is the hard limit and nominal a soft one. With max 0.32 and nominal 0.30, a
  // value of 0.31 gives {true, WARN} and 0.33 gives FAIL.
  if (direction == "minimize") {
    if (b.max) {
      if (v > *b.max) return {false, "FAIL"};
      if (b.nominal && v > *b.nominal) return {true, "WARN"};
      return {true, "PASS"};
    }
    // Reached only when min exists but max does not. Min is then ignored, and nominal, if any,
    // becomes the hard limit.
    if (b.nominal && v > *b.nominal) return {false, "FAIL"};
    return {true, "PASS"};
  }
  // Maximize mirrors minimize: min is the hard limit and nominal the soft one.
  if (direction == "maximize") {
    if (b.min) {
      if (v < *b.min) return {false, "FAIL"};
      if (b.nominal && v < *b.nominal) return {true, "WARN"};
      return {true, "PASS"};
    }
    if (b.nominal && v < *b.nominal) return {false, "FAIL"};
    return {true, "PASS"};
  }
  // Any other direction text is a plain range check: nominal is ignored and WARN never occurs.
  if ((b.min && v < *b.min) || (b.max && v > *b.max)) return {false, "FAIL"};
  return {true, "PASS"};
}

std::string _gate_message(const KpiGate& g) {
  // Without a value, a SKIPPED gate with a message returns that message verbatim; any other gate
  // gives "<kpi>: not run".
  if (!g.value) {
    if (g.status == "SKIPPED" && !g.message.empty()) return g.message;
    return g.kpi + ": not run";
  }
  std::string line = g.kpi + "=" + number(*g.value);
  // Both bounds give a range, and a single bound gives ≤ or ≥. For example: "cd=0.3100 range
  // [0.2500, 0.3200] (nominal 0.3000) → WARN".
  if (g.target_min && g.target_max)
    line += " range [" + number(*g.target_min) + ", " + number(*g.target_max) + "]";
  else if (g.target_max)
    line += " \u2264 " + number(*g.target_max);
  else if (g.target_min)
    line += " \u2265 " + number(*g.target_min);
  if (g.target_nominal) line += " (nominal " + number(*g.target_nominal) + ")";
  return line + " \u2192 " + g.status;
}

std::string _coverage_reason(const KpiGate& g) {
  // Only SKIPPED, NOT RUN and INCONCLUSIVE gates get a reason; PASS, FAIL and any other status get
  // empty text.
  if (g.status == "SKIPPED") return g.message.empty() ? "skipped" : g.message;
  if (g.status == "NOT RUN") return "no matching KPI in solver results";
  if (g.status == "INCONCLUSIVE") return "run not converged \u2014 results not gateable";
  return "";
}

}  // namespace velmor::kpi_gates
