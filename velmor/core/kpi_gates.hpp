#pragma once
// KPI gates: a run's KPI values measured against the product's design-intent targets.
//
//   class Car : public kpi_gates::GatesMixin { ... };      // answers the three host members
//   kpi_gates::GateReport report = car.evaluate_gates(results);   // domain -> SimulationResult
//   report.summary;      // "3 passed, 1 failed, 0 inconclusive, 1 not run, 1 skipped (6 declared)"
//   car.run_gates(results).to_value();     // the older shape, a message per row
//   car.assess(results).overall;           // "PASS" or "FAIL"
//   kpi_gates::_gate_message(report.gates[0]);  // "cd=0.2812 range [0.2500, 0.3000] (nominal 0.2700) → WARN"
//
// kpi_gates/rows        one gate row, the range rule, a row's message and coverage reason
// kpi_gates/evaluation  the direction map and evaluate_gates
// kpi_gates/reports     the legacy and assessment shapes, and the mapping forms of the records
//
// Choices made here:
// - A number that is not finite never passes: a NaN or infinite value, or a NaN bound (any of
//   the three, or the single target), fails its row. Infinite bounds compare as numbers.
// - Direction words are compared exactly, case included. A single target gets a verdict only
//   under "minimize" (value <= t) or "maximize" (value >= t); any other word, "Minimize"
//   included, gets the neutral SKIPPED row. A range KPI under any other word gets the two-sided
//   rule. A declared direction that is not text counts as "neutral".
// - `all_passed` needs a passing row and no failing one, and is also false when a row is
//   INCONCLUSIVE (a domain gave values but did not converge) or when the registry's domain
//   schemas could not be built (every KPI then counts as neutral, so no verdict is trusted).
// - A result that is empty (null, false, 0, "", [] or {}) is passed over; one that is set and is
//   not a mapping is a TypeError naming its domain. Domain names must be text.
// - The host members are virtual hooks (`gate_targets`, `gate_product_name`, `gate_vehicle`),
//   so that a product class can answer them with members of its own name and type.
//
// Every operation runs on the caller's thread and writes nothing shared; the host, the
// registry and the results are only read. No logging.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velmor/support/value.hpp"

namespace velmor::kpi_gates {

struct GateBounds {
  std::optional<double> min;
  std::optional<double> nominal;
  std::optional<double> max;
};

// One gate row.
struct KpiGate {
  std::string req_id;  // "KPI-" + the KPI key upper-cased
  std::string domain;  // the domain whose result gave the value, or "unknown"
  std::string kpi;
  std::optional<bool> passed;
  std::optional<double> value;
  std::optional<double> target_min;
  std::optional<double> target_nominal;
  std::optional<double> target_max;
  std::string description;  // the registry's display name of the KPI
  std::string status;       // PASS WARN FAIL NO_TARGET "NOT RUN" INCONCLUSIVE SKIPPED UNKNOWN
  std::string message;      // the mapping form holds `message` only when this is not empty

  Value to_value() const;
};

struct GateAttestation {
  int64_t declared = 0;
  int64_t evaluated = 0;  // declared minus not run minus skipped
  int64_t passed = 0;     // PASS and WARN
  int64_t failed = 0;
  int64_t inconclusive = 0;
  int64_t not_run = 0;
  int64_t skipped = 0;

  Value to_value() const;
};

struct CoverageEntry {
  std::string kpi;
  std::string status;
  std::string reason;

  Value to_value() const;
};

struct GateReport {
  std::vector<KpiGate> gates;  // sorted by kpi
  bool all_passed = false;
  std::string summary;
  GateAttestation attestation;
  std::vector<CoverageEntry> coverage;  // one per row, in row order

  Value to_value() const;
};

struct LegacyGate {
  std::string name;  // the row's req_id
  std::optional<bool> passed;
  std::string domain;
  std::string message;  // the row's _gate_message
  std::string status;

  Value to_value() const;
};

struct LegacyGateReport {
  std::vector<LegacyGate> gates;
  bool all_passed = false;
  std::string report;  // the GateReport's summary
  GateAttestation attestation;
  std::vector<CoverageEntry> coverage;

  Value to_value() const;
};

struct KpiAssessment {
  std::optional<double> value;
  std::optional<double> target_min;
  std::optional<double> target_nominal;
  std::optional<double> target_max;
  std::optional<bool> pass;

  Value to_value() const;
};

struct AssessmentReport {
  std::optional<std::string> product;
  std::string overall;  // "PASS" or "FAIL"
  std::vector<std::pair<std::string, KpiAssessment>> assessment;  // KPI key -> entry, row order
  std::vector<std::string> recommendations;

  Value to_value() const;
};

// KPI key -> declared direction ("minimize", "maximize", "neutral" or whatever is declared).
using DirectionMap = std::map<std::string, std::string>;

// ---------------------------------------------------------------- rows

// A new row; `description` from solver::get_kpi_display_name, asked anew for every row.
KpiGate _make_gate(const std::string& kpi_key, const std::string& domain, std::optional<double> value,
                   std::optional<bool> passed, const GateBounds& bounds = {}, const std::string& status = "UNKNOWN",
                   const std::string& message = "");

// (passed, status) of one value against a range target under `direction`.
std::pair<bool, std::string> _evaluate_range(double value, const GateBounds& bounds, const std::string& direction);

// One line for a person: "cd=0.2812 ≤ 0.3000 → PASS", "cd: not run", or a SKIPPED row's reason.
std::string _gate_message(const KpiGate& g);

// The coverage reason of a row; empty when its status needs none.
std::string _coverage_reason(const KpiGate& g);

// ---------------------------------------------------------------- evaluation

// Built from the registry's domain schemas (the last declaring domain wins); empty when the
// registry cannot build them.
DirectionMap _kpi_directions();

// The gate operations over a host that supplies targets, name and attribute record.
class GatesMixin {
 public:
  virtual ~GatesMixin() = default;

  // `results`: domain -> that domain's result record (an empty mapping when there is none).
  virtual GateReport evaluate_gates(const Mapping& results = {}) const;
  LegacyGateReport run_gates(const Mapping& results = {}) const;
  AssessmentReport assess(const Mapping& results = {}) const;

 protected:
  // The host members the evaluation reads. On the mixin alone targets and name answer none:
  // the host must let its own answer. The targets' values are doubles (a TargetMap).
  virtual std::optional<Mapping> gate_targets() const { return std::nullopt; }
  virtual std::optional<std::string> gate_product_name() const { return std::nullopt; }
  // The attribute record (ProductSpec) whose "target_<kpi>" entries are single-value targets.
  virtual const Mapping& gate_vehicle() const = 0;
};

}  // namespace velmor::kpi_gates
