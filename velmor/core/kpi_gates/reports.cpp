/*
 * Turns KPI gate results into generic Value mappings and reshapes one gate evaluation into two
 * report forms. Each record's to_value builds a Mapping, with optional_value turning an absent
 * optional into a null entry and list_of serialising a vector of records in order. run_gates and
 * assess both call evaluate_gates on the same results and then walk its gates. run_gates keeps
 * every gate with a one-line message from _gate_message. assess keeps only gates that produced a
 * value and recommends those that did not pass.
 */
#include "velmor/core/kpi_gates.hpp"

namespace velmor::kpi_gates {

namespace {

// An engaged optional yields a Value of its content; an empty one yields the default Value, the
// null entry of every mapping built here.
template <class T>
Value optional_value(const std::optional<T>& v) {
  return v ? Value(*v) : Value();
}

// Each record serialises itself through its own to_value, in the vector's order; the final size is
// known, so the list is reserved once.
template <class Record>
Value list_of(const std::vector<Record>& records) {
  List list;
  list.reserve(records.size());
  for (const Record& r : records) list.push_back(r.to_value());
  return list;
}

}  // namespace

Value KpiGate::to_value() const {
  Mapping m{{"req_id", req_id},
            {"domain", domain},
            {"kpi", kpi},
            {"passed", optional_value(passed)},
            {"value", optional_value(value)},
            {"target_min", optional_value(target_min)},
            {"target_nominal", optional_value(target_nominal)},
            {"target_max", optional_value(target_max)},
            {"description", description},
            {"status", status}};
  // A gate with an empty message gets no "message" key at all. Every other key is always present,
  // with absent optionals as null.
  if (!message.empty()) m.set("message", message);
  return m;
}

Value GateAttestation::to_value() const {
  return Mapping{{"declared", declared}, {"evaluated", evaluated},       {"passed", passed}, {"failed", failed},
                 {"inconclusive", inconclusive}, {"not_run", not_run}, {"skipped", skipped}};
}

Value CoverageEntry::to_value() const { return Mapping{{"kpi", kpi}, {"status", status}, {"reason", reason}}; }

Value GateReport::to_value() const {
  return Mapping{{"gates", list_of(gates)},
                 {"all_passed", all_passed},
                 {"summary", summary},
                 {"attestation", attestation.to_value()},
                 {"coverage", list_of(coverage)}};
}

Value LegacyGate::to_value() const {
  return Mapping{{"name", name}, {"passed", optional_value(passed)}, {"domain", domain}, {"message", message}, {"status", status}};
}

Value LegacyGateReport::to_value() const {
  return Mapping{{"gates", list_of(gates)},
                 {"all_passed", all_passed},
                 {"report", report},
                 {"attestation", attestation.to_value()},
                 {"coverage", list_of(coverage)}};
}

Value KpiAssessment::to_value() const {
  return Mapping{{"value", optional_value(value)},
                 {"target_min", optional_value(target_min)},
                 {"target_nominal", optional_value(target_nominal)},
                 {"target_max", optional_value(target_max)},
                 {"pass", optional_value(pass)}};
}

Value AssessmentReport::to_value() const {
  Mapping entries;
  // Assessment entries become a mapping keyed by KPI, set in the order the entries were added.
  for (const auto& [kpi, entry] : assessment) entries.set(kpi, entry.to_value());
  List texts(recommendations.begin(), recommendations.end());
  return Mapping{{"product", optional_value(product)},
                 {"overall", overall},
                 {"assessment", std::move(entries)},
                 {"recommendations", std::move(texts)}};
}

LegacyGateReport GatesMixin::run_gates(const Mapping& results) const {
  GateReport report = evaluate_gates(results);
  LegacyGateReport legacy;
  // Every gate is kept, with req_id as the legacy name (kpi "cd" gives "KPI-CD") and the formatted
  // gate line as its message.
  for (const KpiGate& g : report.gates) legacy.gates.push_back({g.req_id, g.passed, g.domain, _gate_message(g), g.status});
  legacy.all_passed = report.all_passed;
  // The report is a local, so its summary and coverage can be moved out rather than copied.
  legacy.report = std::move(report.summary);
  legacy.attestation = report.attestation;
  legacy.coverage = std::move(report.coverage);
  return legacy;
}

AssessmentReport GatesMixin::assess(const Mapping& results) const {
  const GateReport report = evaluate_gates(results);
  AssessmentReport out;
  out.product = gate_product_name();
  // "PASS" only when the evaluation says all gates passed; otherwise "FAIL".
  out.overall = report.all_passed ? "PASS" : "FAIL";
  for (const KpiGate& g : report.gates) {
    // Gates without a value, such as ones that were not run or were skipped, are left out of both
    // the assessment and the recommendations.
    if (!g.value) continue;
    out.assessment.emplace_back(g.kpi, KpiAssessment{g.value, g.target_min, g.target_nominal, g.target_max, g.passed});
    // `!= true` catches both false and an absent verdict. A WARN gate, whose passed is true, gets
    // no recommendation.
    if (g.passed != true) out.recommendations.push_back(_gate_message(g));
  }
  return out;
}

}  // namespace velmor::kpi_gates
