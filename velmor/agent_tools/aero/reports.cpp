/*
 * Builds the two report tools' answers from the context's last aero result: the gate report comes
 * from the product's gate evaluation, and the range report from the product's range analysis of
 * the result's drag coefficient. Both refuse any argument and answer a fixed hint when no
 * simulation has run. After that they need a product object, which product_of supplies or refuses
 * with a RuntimeError.
 */
#include <cmath>

#include "velmor/agent_tools/aero.hpp"
#include "velmor/agent_tools/aero/fields.hpp"
#include "velmor/agent_tools/aero/product.hpp"
#include "velmor/support/errors.hpp"
#include "velmor/support/pytext.hpp"
#include "velmor/support/text.hpp"

namespace velmor::aero {

namespace {

// 0 decimals with a leading "+" unless negative: "+55", "-3", "-0" for -0.4.
std::string signed_whole(double d) {
  std::string text = pytext::fixed(d, 0);
  // NaN gets a '+' whatever its sign bit; -0.0 and negative values keep the sign that fixed()
  // writes.
  if (!std::signbit(d) || std::isnan(d)) text.insert(text.begin(), '+');
  return text;
}

std::string range_report(const ev_range::RangeReport& r, const std::string& vname) {
  const std::string rule(60, '=');
  std::vector<std::string> lines{
      rule,
      vname + " RANGE COMPETITIVENESS ANALYSIS",
      rule,
      "Assumptions: " + pytext::fixed(r.battery_kwh, 1) + " kWh battery, " + pytext::fixed(r.highway_speed_kmh, 0) +
          " km/h highway cruise, Crr=" + pytext::float_repr(r.crr) + ", aux=" + pytext::float_repr(r.aux_power_kw) +
          " kW",
      "",
      vname + ":",
      "   Cd = " + pytext::fixed(r.cd, 4) + " | Aref = " + pytext::str(r.frontal_area) + " m\u00b2 | CdA = " +
          pytext::fixed(r.cda, 3) + " m\u00b2",
      "   Mass = " + pytext::fixed(decimal_field(r.mass_kg, "mass_kg"), 0) + " kg",
      "   Est. highway range = " + pytext::fixed(r.range_km, 0) + " km",
      "",
      "COMPETITOR COMPARISON:"};
  for (const ev_range::CompetitorRange& c : r.competitors) {
    // Each competitor's Δ is signed, e.g. a delta_km of 12.6 shows as "+13".
    lines.push_back("   " + pytext::str(c.name) + ": Cd=" + pytext::str(c.cd) + ", CdA=" + pytext::fixed(c.cda, 3) +
                    " m\u00b2, range=" + pytext::fixed(c.range_km, 0) + " km (\u0394 " + signed_whole(c.delta_km) +
                    " km vs " + vname + ")");
  }
  lines.insert(lines.end(),
               {"", "RANGE IMPACT SENSITIVITY:",
                "   Every 0.01 Cd reduction = ~" + pytext::fixed(r.sensitivity_per_0_01_cd, 1) + " km extra range",
                "   Target Cd (" + pytext::str(r.target_cd) + ") would give: " + pytext::fixed(r.range_at_target_cd, 0) +
                    " km range",
                "", "   CdA segment position: " + r.segment_verdict, "", rule});
  return text::join(lines, "\n");
}

}  // namespace

product_model::ProductModel& product_of(const platform::AgentContext& ctx) {
  if (!ctx.platform) throw RuntimeError("No product is loaded in the agent's context");
  return *ctx.platform;
}

std::string assess_aerodynamic_targets(platform::AgentContext& ctx, const Mapping& arguments) {
  check_argument_names(arguments, "assess_aerodynamic_targets", {});
  if (!ctx.last_aero_result) return "No simulation has been run yet. Call run_simulation first.";
  // The gates see the result under the key "aero", the one kind this tool runs.
  const kpi_gates::GateReport report = product_of(ctx).evaluate_gates(Mapping{{"aero", *ctx.last_aero_result}});
  if (report.gates.empty()) return "No gates to report.";

  std::vector<std::string> lines{ctx.vname + " GATE RESULTS:"};
  bool failed = false;
  // A gate whose status is not PASS, FAIL or NOT RUN gets no line. Only FAIL sets `failed`, so a
  // report whose gates were all skipped ends in ALL PASS.
  for (const kpi_gates::KpiGate& g : report.gates) {
    if (g.status == "PASS") {
      lines.push_back("  PASS: " + g.kpi);
    } else if (g.status == "FAIL") {
      failed = true;
      lines.push_back("  FAIL: " + g.kpi + (g.message.empty() ? "" : " \u2014 " + g.message));
    } else if (g.status == "NOT RUN") {
      lines.push_back("  SKIP: " + g.kpi + " (not run)");
    }
  }
  // The leading line feed leaves a blank line before the verdict once the lines are joined.
  lines.push_back(std::string("\nOverall: ") + (failed ? "GATES FAILED" : "ALL PASS"));
  return text::join(lines, "\n");
}

std::string get_range_competitiveness(platform::AgentContext& ctx, const Mapping& arguments) {
  check_argument_names(arguments, "get_range_competitiveness", {});
  if (!ctx.last_aero_result) return "No aero simulation has been run yet. Call run_simulation first.";
  const Value* cd = ctx.last_aero_result->find("cd");
  // A missing cd, or one that is not truthy (null, zero and the like), is sent as 0.
  const ev_range::RangeReport report = product_of(ctx).range_competitiveness(cd && cd->truthy() ? *cd : Value(0));
  return range_report(report, ctx.vname);
}

}  // namespace velmor::aero
