/*
 * Turns a host's targets and a run's domain results into gate rows. Range KPIs come from targets
 * keys ending in "_min", "_nominal" or "_max"; single-value KPIs come from the host's attribute
 * record, unless a range already covers them. For each KPI, in name order, the value is taken from
 * the first domain, by name, whose accepted result answers it, and the row is judged by the KPI's
 * declared direction. The finished rows are sorted by KPI, then counted into the attestation,
 * summary and coverage.
 */
#include <algorithm>
#include <cmath>
#include <set>
#include <string_view>

#include "velmor/core/kpi_gates.hpp"
#include "velmor/core/solver/kpi_schemas.hpp"
#include "velmor/platform/schema.hpp"
#include "velmor/support/errors.hpp"
#include "velmor/support/pytext.hpp"
#include "velmor/support/text.hpp"

namespace velmor::kpi_gates {

namespace {

// These suffixes mark a targets key as a range bound; kBoundSuffixes adds "_tol" and "_tolerance"
// so that no bound-like attribute key becomes a single target.
constexpr std::string_view kRangeSuffixes[] = {"_min", "_nominal", "_max"};
constexpr std::string_view kBoundSuffixes[] = {"_min", "_nominal", "_max", "_tol", "_tolerance"};

bool ends_with_any(std::string_view key, const auto& suffixes) {
  return std::any_of(std::begin(suffixes), std::end(suffixes), [&](std::string_view s) { return key.ends_with(s); });
}

// std::nullopt when the registry could not build its schemas: the caller must then trust no
// verdict, since every direction fell back to neutral.
std::optional<DirectionMap> declared_directions() {
  Value schemas;
  try {
    // Only a std::exception thrown while building the schemas becomes "no directions"; any other
    // exception propagates.
    schemas = solver::get_domain_schemas();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  DirectionMap directions;
  for (const auto& [domain, schema] : schemas.as_mapping()) {
    const Value* kpis = schema.as_mapping().find("kpis");
    if (!kpis || kpis->is_null()) continue;
    for (const auto& [key, entry] : kpis->as_mapping()) {
      if (!entry.is_mapping()) continue;
      const Value* direction = entry.find("direction");
      // A direction declared by a later domain in the mapping's order overwrites an earlier one
      // for the same key; a direction that is not text is stored as "neutral".
      directions[pytext::str(key)] = direction && direction->is_string() ? direction->as_string() : "neutral";
    }
  }
  return directions;
}

// `argument` only names the bound in the error text. A bool counts as a number, and a missing or
// null entry is no bound.
std::optional<double> bound(const Mapping& targets, const std::string& key, const char* argument) {
  const Value* v = targets.find(key);
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_number() || v->is_bool()) return v->as_float();
  throw TypeError(std::string(argument) + " must be a number or None, not " + pytext::repr(*v) + " (" + key + ")");
}

GateBounds bounds_of(const Mapping& targets, const std::string& kpi) {
  return {bound(targets, kpi + "_min", "t_min"), bound(targets, kpi + "_nominal", "t_nom"),
          bound(targets, kpi + "_max", "t_max")};
}

// The single-value target of an attribute-record key, when it names one.
std::optional<std::string> single_target_kpi(std::string_view key) {
  // For example, "target_cd" gives "cd" and "velmor_target_cd" gives "cd", while "target_cd_max"
  // and "velmor_target_src_cd" give none.
  if (ends_with_any(key, kBoundSuffixes)) return std::nullopt;
  if (key.starts_with("target_")) return std::string(key.substr(7));
  if (key.starts_with("velmor_target_") && !key.starts_with("velmor_target_src_"))
    return std::string(key.substr(14));
  return std::nullopt;
}

std::map<std::string, double> single_targets(const Mapping& vehicle, const std::set<std::string>& range_bases) {
  std::map<std::string, double> singles;
  for (const auto& [key, value] : vehicle) {
    if (!key.is_string() || !(value.is_number() || value.is_bool())) continue;
    std::optional<std::string> kpi = single_target_kpi(key.as_string());
    // A key that is exactly "target_" gives an empty KPI and is dropped; a KPI that already has a
    // range keeps the range and ignores this value.
    if (kpi && !kpi->empty() && !range_bases.contains(*kpi)) singles[*kpi] = value.as_float();
  }
  return singles;
}

bool is_converged(const Mapping& record) {
  const Value* c = record.find("converged");
  // A record without "converged" counts as converged; text is matched case-insensitively against
  // the listed words, anything else by its truthiness.
  if (!c) return true;
  if (c->is_string()) {
    const std::string word = text::lower(c->as_string());
    return word == "yes" || word == "true" || word == "1" || word == "converged";
  }
  return c->truthy();
}

// One domain's result that may give values: not empty, status exactly "success" or "ok".
struct Source {
  std::string domain;
  bool converged;
  platform::KpiLookup lookup;
};

std::vector<Source> accepted_sources(const Mapping& results) {
  std::vector<std::pair<std::string, const Value*>> sorted;
  for (const auto& [domain, record] : results) {
    // Every key is checked before any record, so a non-text domain name throws even when its
    // record is empty.
    if (!domain.is_string()) throw TypeError("results must map domain names to results, not " + pytext::repr(domain));
    sorted.emplace_back(domain.as_string(), &record);
  }
  // Sorting by name fixes which domain wins when several answer the same KPI.
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Source> sources;
  for (const auto& [domain, record] : sorted) {
    // Empty records are skipped before the mapping check, so a null or 0 result is no error.
    if (!record->truthy()) continue;
    if (!record->is_mapping())
      throw TypeError("the result of domain " + pytext::quote(domain) + " is not a mapping: " + pytext::repr(*record));
    const Value* status = record->find("status");
    if (!status || !(*status == Value("success") || *status == Value("ok"))) continue;
    sources.push_back(Source{domain, is_converged(record->as_mapping()), platform::KpiLookup(*record)});
  }
  return sources;
}

double kpi_number(const Value& v, const std::string& kpi, const std::string& domain) {
  // Numbers and bools convert directly; text must parse as a float (ValueError otherwise), and any
  // other type is a TypeError.
  if (v.is_number() || v.is_bool()) return v.as_float();
  const std::string where = "KPI " + pytext::quote(kpi) + " of domain " + pytext::quote(domain);
  if (!v.is_string()) throw TypeError(where + " is not a number: " + pytext::repr(v));
  if (std::optional<double> d = pytext::parse_float(v.as_string())) return *d;
  throw ValueError(where + " is not a number: " + pytext::repr(v));
}

// The single-value rule; std::nullopt for a direction that gives no verdict.
std::optional<KpiGate> single_value_gate(const std::string& kpi, const std::string& domain, double value, double t,
                                         const std::string& direction) {
  const bool minimize = direction == "minimize";
  if (!minimize && direction != "maximize") return std::nullopt;
  // A NaN target or a non-finite value fails the row; an infinite target still compares as a
  // number.
  const bool comparable = std::isfinite(value) && !std::isnan(t);
  const bool passed = comparable && (minimize ? value <= t : value >= t);
  // The target becomes the nominal and the one bound the direction checks. For minimize with
  // t=0.3, the row has max 0.3, and value 0.28 passes.
  const GateBounds bounds{minimize ? std::nullopt : std::optional(t), t, minimize ? std::optional(t) : std::nullopt};
  return _make_gate(kpi, domain, value, passed, bounds, passed ? "PASS" : "FAIL");
}

GateAttestation attest(const std::vector<KpiGate>& gates) {
  GateAttestation a;
  a.declared = static_cast<int64_t>(gates.size());
  for (const KpiGate& g : gates) {
    // Rows with passed unset (NOT RUN, INCONCLUSIVE, SKIPPED) count as neither passed nor failed.
    // With 6 declared, 1 not run and 1 skipped, evaluated is 4.
    a.passed += g.passed == true;
    a.failed += g.passed == false;
    a.inconclusive += g.status == "INCONCLUSIVE";
    a.not_run += g.status == "NOT RUN";
    a.skipped += g.status == "SKIPPED";
  }
  a.evaluated = a.declared - a.not_run - a.skipped;
  return a;
}

std::string summary_of(const GateAttestation& a) {
  return std::to_string(a.passed) + " passed, " + std::to_string(a.failed) + " failed, " +
         std::to_string(a.inconclusive) + " inconclusive, " + std::to_string(a.not_run) + " not run, " +
         std::to_string(a.skipped) + " skipped (" + std::to_string(a.declared) + " declared)";
}

GateReport baseline_report() {
  GateReport report;
  // The baseline has no rows, so all_passed stays false.
  report.summary = "Baseline \u2014 no targets yet. Results will populate design intent.";
  return report;
}

}  // namespace

DirectionMap _kpi_directions() { return declared_directions().value_or(DirectionMap{}); }

GateReport GatesMixin::evaluate_gates(const Mapping& results) const {
  const std::optional<Mapping> targets = gate_targets();
  // With no targets, the results are not read at all, so malformed results raise nothing here.
  if (!targets || targets->empty()) return baseline_report();
  // `declared` is kept apart from `directions` so that all_passed can reject a run whose schemas
  // failed.
  const std::optional<DirectionMap> declared = declared_directions();
  const DirectionMap directions = declared.value_or(DirectionMap{});

  std::set<std::string> range_bases;
  for (const auto& [key, value] : *targets) {
    const std::string& k = key.as_string();
    // The base is the text before the last underscore: "cd_nominal" gives "cd".
    if (ends_with_any(k, kRangeSuffixes)) range_bases.insert(k.substr(0, k.rfind('_')));
  }
  const std::map<std::string, double> singles = single_targets(gate_vehicle(), range_bases);
  // A std::set, so KPIs are visited in name order.
  std::set<std::string> gated = range_bases;
  for (const auto& [kpi, t] : singles) gated.insert(kpi);

  std::vector<Source> sources = accepted_sources(results);
  std::vector<KpiGate> gates;
  std::set<std::string> without_row;
  for (const std::string& kpi : gated) {
    const GateBounds bounds = bounds_of(*targets, kpi);
    const auto single = singles.find(kpi);
    const bool is_single = single != singles.end();
    // A range KPI with only a nominal target gets no verdict; it is deferred to a SKIPPED row.
    if (!is_single && !bounds.min && !bounds.max) {
      without_row.insert(kpi);
      continue;
    }
    Source* source = nullptr;
    std::optional<Value> raw;
    for (Source& s : sources)
      if ((raw = s.lookup(kpi)) && !raw->is_null()) {  // an installed lookup may answer null
        source = &s;
        break;
      }
    if (!source) {
      gates.push_back(_make_gate(kpi, "unknown", std::nullopt, std::nullopt, bounds, "NOT RUN"));
      continue;
    }
    // A value that is not numeric throws here and ends the whole evaluation.
    const double value = kpi_number(*raw, kpi, source->domain);
    if (!source->converged) {
      gates.push_back(_make_gate(kpi, source->domain, value, std::nullopt, bounds, "INCONCLUSIVE"));
      continue;
    }
    const auto direction = directions.find(kpi);
    // A KPI without a declared direction is judged as "neutral".
    const std::string& word = direction == directions.end() ? "neutral" : direction->second;
    if (is_single) {
      if (auto gate = single_value_gate(kpi, source->domain, value, single->second, word))
        gates.push_back(std::move(*gate));
      else
        without_row.insert(kpi);
      continue;
    }
    auto [passed, status] = _evaluate_range(value, bounds, word);
    gates.push_back(_make_gate(kpi, source->domain, value, passed, bounds, status));
  }
  for (const std::string& kpi : without_row) {
    // The reason depends only on whether the KPI has a single target, since these are the only two
    // ways to land in without_row.
    const char* reason = singles.contains(kpi) ? "neutral KPI \u2014 reported, not gated"
                                               : "nominal-only target \u2014 no range bounds";
    gates.push_back(_make_gate(kpi, "unknown", std::nullopt, std::nullopt, bounds_of(*targets, kpi), "SKIPPED", reason));
  }
  // The skipped rows were appended last; sorting places them among the others by KPI name.
  std::stable_sort(gates.begin(), gates.end(), [](const KpiGate& a, const KpiGate& b) { return a.kpi < b.kpi; });

  GateReport report;
  report.attestation = attest(gates);
  // At least one passing row is needed, so a report made only of SKIPPED or NOT RUN rows never
  // passes.
  report.all_passed = declared && report.attestation.passed > 0 && report.attestation.failed == 0 &&
                      report.attestation.inconclusive == 0;
  report.summary = summary_of(report.attestation);
  for (const KpiGate& g : gates) report.coverage.push_back({g.kpi, g.status, _coverage_reason(g)});
  report.gates = std::move(gates);
  return report;
}

}  // namespace velmor::kpi_gates
