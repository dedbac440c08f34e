// The gate and range reports over a recording product object.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_tools/aero_fake_product.hpp"

namespace velmor::aero {
namespace {

using ::testing::HasSubstr;
using testing::FakeAgent;

// Builds a KpiGate with only kpi, status and message set. The message defaults to empty, which is
// why the third case prints a bare "FAIL: cm" with no dash.
kpi_gates::KpiGate gate(const std::string& kpi, const std::string& status, const std::string& message = "") {
  kpi_gates::KpiGate g;
  g.kpi = kpi;
  g.status = status;
  g.message = message;
  return g;
}

TEST(AeroGateReport, Reports) {
  struct Case {
    std::vector<kpi_gates::KpiGate> gates;
    const char* text;
  };
  // The second case shows that NOT RUN prints as SKIP with "(not run)", that WARN, NO_TARGET and
  // INCONCLUSIVE print no line at all, and that the overall stays ALL PASS. The third case shows
  // that SKIPPED prints nothing, that a PASS line drops its message, that a FAIL line follows its
  // message with an em dash, and that one FAIL turns the overall into GATES FAILED.
  const Case cases[] = {
      {{}, "No gates to report."},
      {{gate("cd", "NOT RUN"), gate("cl", "WARN"), gate("lift", "NO_TARGET"), gate("x", "INCONCLUSIVE")},
       "V GATE RESULTS:\n  SKIP: cd (not run)\n\nOverall: ALL PASS"},
      {{gate("cd", "PASS", "cd=0.29 range [0.25, 0.30] \u2192 PASS"), gate("cl", "FAIL", "cl=0.1 too high"),
        gate("cm", "FAIL"), gate("df", "SKIPPED")},
       "V GATE RESULTS:\n  PASS: cd\n  FAIL: cl \u2014 cl=0.1 too high\n  FAIL: cm\n\nOverall: GATES FAILED"},
  };
  for (const Case& c : cases) {
    FakeAgent agent;
    agent.product->gates.gates = c.gates;
    // With no stored result the tool returns a fixed text and never calls evaluate_gates, so the
    // check below finds exactly one recorded call, not two.
    EXPECT_EQ(assess_aerodynamic_targets(*agent.ctx, {}), "No simulation has been run yet. Call run_simulation first.");
    // A failed status is still assessed. The whole stored result reaches evaluate_gates wrapped
    // under the "aero" key.
    agent.ctx->last_aero_result = Mapping{{"status", "failed"}, {"cd", 0.3}};
    EXPECT_EQ(assess_aerodynamic_targets(*agent.ctx, {}), c.text);
    ASSERT_EQ(agent.product->gate_results.size(), 1u);
    EXPECT_EQ(agent.product->gate_results[0], Mapping({{"aero", Mapping{{"status", "failed"}, {"cd", 0.3}}}}));
  }
  FakeAgent agent;
  // The tool takes no parameters, so any argument, here "kpi", is refused with a TypeError that
  // quotes its name.
  EXPECT_THAT([&] { assess_aerodynamic_targets(*agent.ctx, Mapping{{"kpi", "cd"}}); },
              ::testing::ThrowsMessage<TypeError>(HasSubstr("'kpi'")));
}

// A 100 kWh sedan at 120 km/h: the range report whose every figure is known by hand.
ev_range::RangeReport worked_example() {
  ev_range::RangeReport r;
  r.product = "sedan";
  r.battery_kwh = 100.0;
  r.highway_speed_kmh = 120.0;
  r.crr = 0.009;
  r.aux_power_kw = 0.7;
  r.cd = 0.3;
  r.frontal_area = 2.2;
  // CdA is 0.3 × 2.2 = 0.66, and the report prints it to three decimals as 0.660.
  r.cda = 0.66;
  r.mass_kg = 1800;
  // The report prints ranges with no decimals: 488.9 shows as 489, 513.5 as 514, and the
  // competitor delta 54.9 as +55.
  r.range_km = 488.9;
  r.competitors = {{.name = "C", .cd = 0.32, .cda = 0.736, .range_km = 434.0, .delta_km = 54.9}};
  r.sensitivity_per_0_01_cd = 12.0;
  r.target_cd = 0.28;
  r.range_at_target_cd = 513.5;
  r.segment_verdict = "competitive within segment";
  return r;
}

TEST(AeroRangeReport, WorkedExample) {
  FakeAgent agent;
  agent.product->range = worked_example();
  EXPECT_EQ(get_range_competitiveness(*agent.ctx, {}),
            "No aero simulation has been run yet. Call run_simulation first.");
  // Without a result the tool never asks the product for a range.
  EXPECT_TRUE(agent.product->range_cds.empty());
  // The Cd of 0.3 sent to range_competitiveness comes from this stored result, as the final check
  // confirms.
  agent.ctx->last_aero_result = Mapping{{"status", "success"}, {"cd", 0.3}};
  EXPECT_EQ(get_range_competitiveness(*agent.ctx, {}),
            "============================================================\n"
            "V RANGE COMPETITIVENESS ANALYSIS\n"
            "============================================================\n"
            "Assumptions: 100.0 kWh battery, 120 km/h highway cruise, Crr=0.009, aux=0.7 kW\n"
            "\n"
            "V:\n"
            "   Cd = 0.3000 | Aref = 2.2 m\u00b2 | CdA = 0.660 m\u00b2\n"
            "   Mass = 1800 kg\n"
            "   Est. highway range = 489 km\n"
            "\n"
            "COMPETITOR COMPARISON:\n"
            "   C: Cd=0.32, CdA=0.736 m\u00b2, range=434 km (\u0394 +55 km vs V)\n"
            "\n"
            "RANGE IMPACT SENSITIVITY:\n"
            "   Every 0.01 Cd reduction = ~12.0 km extra range\n"
            "   Target Cd (0.28) would give: 514 km range\n"
            "\n"
            "   CdA segment position: competitive within segment\n"
            "\n"
            "============================================================");
  EXPECT_EQ(agent.product->range_cds, std::vector<double>{0.3});
}

// One line of the report for a changed example.
std::string line_of(const ev_range::RangeReport& r, size_t index) {
  FakeAgent agent;
  agent.product->range = r;
  // An empty result still counts as a run, so the full report is printed. Its missing cd sends
  // 0.0.
  agent.ctx->last_aero_result = Mapping{};
  const std::string text = get_range_competitiveness(*agent.ctx, {});
  std::vector<std::string> lines;
  // Splits on every newline. A trailing newline yields a final empty piece, and the loop ends once
  // start passes the text's size. For example, "a\nb" gives "a" and "b".
  for (size_t start = 0, end; start <= text.size(); start = end + 1) {
    end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
  }
  // An index past the last line gives an empty string instead of throwing.
  return index < lines.size() ? lines[index] : "";
}

TEST(AeroRangeReport, ValuesAsGiven) {
  ev_range::RangeReport r = worked_example();
  // Mass is printed as a whole number, so 1800.0 shows as "1800". Aref keeps the form it was
  // given: 2 prints "2" and 2.0 prints "2.0".
  r.mass_kg = 1800.0;
  r.frontal_area = 2;
  EXPECT_EQ(line_of(r, 7), "   Mass = 1800 kg");
  EXPECT_EQ(line_of(r, 6), "   Cd = 0.3000 | Aref = 2 m\u00b2 | CdA = 0.660 m\u00b2");
  r.frontal_area = 2.0;
  // A null target Cd prints as "None", while the range at target is still shown.
  r.target_cd = nullptr;
  EXPECT_EQ(line_of(r, 6), "   Cd = 0.3000 | Aref = 2.0 m\u00b2 | CdA = 0.660 m\u00b2");
  EXPECT_EQ(line_of(r, 15), "   Target Cd (None) would give: 514 km range");

  // Names and Cd values print as given (7, None, "0.3", 1). CdA 0.7364 prints as 0.736, range
  // 512.5 as 512, and delta -0.4 as "-0".
  r.competitors = {{.name = 7, .cd = 1, .cda = 0.7364, .range_km = 512.5, .delta_km = -0.4},
                   {.name = nullptr, .cd = "0.3", .cda = 0.5, .range_km = 1.0, .delta_km = -3.2}};
  EXPECT_EQ(line_of(r, 11), "   7: Cd=1, CdA=0.736 m\u00b2, range=512 km (\u0394 -0 km vs V)");
  EXPECT_EQ(line_of(r, 12), "   None: Cd=0.3, CdA=0.500 m\u00b2, range=1 km (\u0394 -3 km vs V)");
  // With no competitors, the header is followed directly by the blank line and the sensitivity
  // block moves up one line.
  r.competitors = {};
  EXPECT_EQ(line_of(r, 10), "COMPETITOR COMPARISON:");
  EXPECT_EQ(line_of(r, 11), "");
  EXPECT_EQ(line_of(r, 12), "RANGE IMPACT SENSITIVITY:");

  // Mass given as text is refused with a ValueError that names mass_kg.
  r.mass_kg = "1800";
  EXPECT_THAT([&] { line_of(r, 7); }, ::testing::ThrowsMessage<ValueError>(HasSubstr("mass_kg")));
}

TEST(AeroRangeReport, TheLastResultsDragCoefficient) {
  struct Case {
    Mapping result;
    double sent;
  };
  // A missing cd, 0 and "" all send 0.0, while 1 and true send 1.0. A failed status still sends
  // its cd.
  const Case cases[] = {
      {{{"status", "failed"}}, 0.0},
      {{{"status", "failed"}, {"cd", 0.31}}, 0.31},
      {{{"cd", 0}}, 0.0},
      {{{"cd", ""}}, 0.0},
      {{{"cd", 1}}, 1.0},
      {{{"cd", true}}, 1.0},
  };
  for (const Case& c : cases) {
    FakeAgent agent;
    agent.product->range = worked_example();
    agent.ctx->last_aero_result = c.result;
    get_range_competitiveness(*agent.ctx, {});
    EXPECT_EQ(agent.product->range_cds, std::vector<double>{c.sent});
  }
  FakeAgent agent;
  // Non-empty text is not converted: "0.3" raises a TypeError that names cd.
  agent.ctx->last_aero_result = Mapping{{"cd", "0.3"}};
  EXPECT_THAT([&] { get_range_competitiveness(*agent.ctx, {}); },
              ::testing::ThrowsMessage<TypeError>(HasSubstr("cd")));
}

}  // namespace
}  // namespace velmor::aero
