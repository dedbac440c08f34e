/*
 * Writes one domain's KPI results into the default prim's spec of one twin layer. The schema and
 * KPI list are resolved before locking. Then, under the twin's exclusive lock, every attribute is
 * queued through one PrimEdits, applied and saved once, so a thrown error leaves the layer
 * unchanged. A design-intent save writes target bounds, origin markers and product parameters; any
 * other save writes KPI values, metadata, provenance, source tracking and a history line.
 */
#include "velmor/core/product_twin/results_write.hpp"

#include <cmath>
#include <vector>

#include "velmor/core/product_twin/history.hpp"
#include "velmor/core/product_twin/layout.hpp"
#include "velmor/core/product_twin/prim_edits.hpp"
#include "velmor/core/product_twin/targets.hpp"
#include "velmor/core/product_twin/twin_lock.hpp"
#include "velmor/core/product_twin/values.hpp"
#include "velmor/core/solver/solver.hpp"
#include "velmor/support/errors.hpp"
#include "velmor/support/log.hpp"
#include "velmor/support/pytext.hpp"

namespace velmor::product_twin {

namespace fs = std::filesystem;
namespace T = usd::ValueTypeNames;

namespace {

constexpr const char* kDesignIntent = "design_intent";

// The ProvenanceRecord keys a results save copies into the twin, in this order.
constexpr const char* kTwinProvenanceKeys[] = {
    "fingerprint", "solver_image",   "geometry",        "mesh_cache",           "solver_version", "solver_cert",
    "timestamp",   "timestamp_local", "timestamp_zone", "attribution_submitter", "attribution_job"};

struct Kpi {
  std::string key;
  std::string usd_attr;
  std::string direction;
};

// `field` of a schema entry as text, else `fallback`.
std::string entry_text(const Value& entry, const char* field, std::string fallback) {
  const Value* v = entry.find(field);
  return v ? pytext::str(*v) : fallback;
}

// The save's KPIs in write order: the solver's declared list when it has one, else the schema's.
std::vector<Kpi> kpi_map(const Value& schema, const std::string& solver) {
  // A KPI missing from the schema's entries takes the defaults "velmor:current:<kpi>" and
  // "neutral".
  const Value& schema_kpis = schema.get("kpis");
  auto kpi = [&](const Value& key) {
    const std::string k = pytext::str(key);
    const Value& entry = schema_kpis.get(k);
    return Kpi{k, entry_text(entry, "usd_attr", "velmor:current:" + k), entry_text(entry, "direction", "neutral")};
  };
  std::vector<Kpi> out;
  // An empty solver, a solver without a record, or a declared list that is empty all fall back to
  // the schema's KPIs, in the schema's order.
  solver::RecordPtr record = solver.empty() ? nullptr : solver::get_solver_config(solver);
  const Mapping* declared = record ? solver::declared_kpis(*record) : nullptr;
  if (declared && !declared->empty()) {
    for (const auto& [key, declaration] : *declared) out.push_back(kpi(key));
  } else if (schema_kpis.is_mapping()) {
    for (const auto& [key, entry] : schema_kpis.as_mapping()) out.push_back(kpi(key));
  }
  return out;
}

std::optional<Value> schema_of(const std::string& domain) {
  std::optional<Value> schema = solver::get_domain_schema(domain);
  // Only a truthy schema is returned; otherwise this throws and lists the known domain names, so
  // the caller's dereference always has a value.
  if (schema && schema->truthy()) return schema;
  const Value schemas = solver::get_domain_schemas();
  List valid;
  for (const auto& [name, s] : schemas.as_mapping()) valid.push_back(name);
  throw ValueError("Unknown domain: " + domain + ". Valid: " + pytext::repr(Value(std::move(valid))));
}

// The value under `key`, or nullptr when it is absent or null.
const Value* present(const Mapping& m, const std::string& key) {
  // A null value counts as absent, so a KPI given as null is treated as missing.
  const Value* v = m.find(Value(key));
  return v && !v->is_null() ? v : nullptr;
}

// rfind gives npos when there is no ':', and npos + 1 wraps to 0, so the whole name is kept;
// "velmor:current:cd" gives "cd".
std::string short_name(const std::string& usd_attr) { return usd_attr.substr(usd_attr.rfind(':') + 1); }

bool marks_ai_authored(const Mapping& provenance) {
  const Value* v = provenance.find(Value("ai_authored"));
  if (!v) return false;
  // Only the exact texts "true" and "1" count (not "True"); a bool or number counts when it
  // compares equal to true.
  if (v->is_string()) return v->as_string() == "true" || v->as_string() == "1";
  return (v->is_bool() || v->is_number()) && *v == Value(true);
}

void queue_provenance_attrs(PrimEdits& edits, const Mapping& kv, const std::string& ns) {
  for (const auto& [key, value] : kv)
    edits.set(ns + ":" + pytext::str(key), usd::Value(pytext::str(value)), T::String);
}

// Design-intent bounds of one KPI value, in the order written.
void queue_bounds(PrimEdits& edits, const Kpi& kpi, double v) {
  // Worked numbers: v = 0.3 gives a margin of 0.03. "minimize" writes _max 0.33 and _nominal 0.3,
  // "maximize" writes _min 0.27 and _nominal, and any other direction writes all three. v = -2
  // gives a margin of 0.2 through fabs; v = 0 gives 0.01.
  const double margin = v == 0 ? 0.01 : 0.1 * std::fabs(v);
  const std::string base = "target_" + kpi.key;
  if (kpi.direction == "minimize") {
    edits.set(base + "_max", v + margin, T::Double);
    edits.set(base + "_nominal", v, T::Double);
    return;
  }
  edits.set(base + "_min", v - margin, T::Double);
  edits.set(base + "_nominal", v, T::Double);
  if (kpi.direction != "maximize") edits.set(base + "_max", v + margin, T::Double);
}

}  // namespace

Value DomainWriteResult::to_value() const {
  if (design_intent) return Mapping{{"targets_written", targets_written}, {"kpis_written", kpis_written}};
  return Mapping{{"kpis_written", kpis_written}, {"targets_written", targets_written}};
}

DomainWriteResult write_domain_results(const fs::path& usda_path, const std::string& domain, const Mapping& kpis,
                                       const DomainWriteOptions& options) {
  // Resolved before the lock, so an unknown domain fails with nothing opened.
  const Value schema = *schema_of(domain);
  const std::vector<Kpi> kpi_list = kpi_map(schema, options.solver);
  const std::string history_prefix = pytext::str(schema.get("history_prefix"));
  std::string source = pytext::str(schema.get("source_prefix"));
  // E.g. source_prefix "simulated" and solver "aero-rans" give "simulated:aero-rans".
  if (!options.solver.empty()) source += ":" + options.solver;
  const bool design_intent = options.save_target == kDesignIntent;

  const TwinLock lock = lock_twin_exclusive(usda_path);
  usd::StageHandle stage = open_twin_stage(usda_path);
  const run_files::Instant ts = options.now.value_or(run_files::now_utc());
  const std::string now = run_files::utc_iso(ts);
  usd::LayerHandle target = layer_to_write(*stage, options.save_target);
  usd::PrimSpecHandle prim_spec = product_prim_spec(*stage, *target);
  if (!prim_spec) throw RuntimeError("Prim " + default_prim_path_text(*stage) + " not found in target layer");

  PrimEdits edits(prim_spec);
  std::vector<std::string> missing;
  std::int64_t written = 0;
  std::string src_image;
  // An absent, null or falsy image leaves src_image empty.
  if (const Value* image = present(options.provenance, "solver_image"); image && image->truthy())
    src_image = pytext::str(*image);

  for (const Kpi& kpi : kpi_list) {
    const Value* value = present(kpis, kpi.key);
    if (!value) {
      // Missing KPIs are collected only when every KPI must be present; with only_missing_targets
      // they are skipped silently.
      if (!options.only_missing_targets) missing.push_back(kpi.key);
      continue;
    }
    if (!design_intent) {
      // An unconverged run on "prototype" writes no KPI values but still writes the metadata,
      // provenance and history line below, and written stays 0.
      if (!options.converged && options.save_target == "prototype") continue;
      edits.set(kpi.usd_attr, to_float(*value), T::Double);
      ++written;
      continue;
    }
    // A KPI is skipped when the run did not converge, when the layer holds a hand-set target for
    // it, or when its origin marker already shows this run's image.
    if (options.only_missing_targets &&
        (!options.converged || layer_hand_set_target(*prim_spec, kpi.key) ||
         layer_derived_target_image(*prim_spec, kpi.key) == src_image))
      continue;
    queue_bounds(edits, kpi, to_float(*value));
    // The run's image is appended to the layer's existing marker text, or to empty text when there
    // is none.
    const std::string previous = layer_target_marker(*prim_spec, kpi.key).value_or("");
    edits.set("velmor:target_src:" + kpi.key, usd::Value(append_origin(previous, src_image)), T::String);
    ++written;
  }

  // This throws only when every KPI lacks a value: with two KPIs and one given, the save goes on.
  // An empty KPI list never throws, since missing is then empty.
  if (!missing.empty() && missing.size() == kpi_list.size() && !design_intent)
    throw ValueError("Missing required KPI '" + missing.front() + "' for domain '" + domain + "'");

  if (design_intent) {
    // Product parameters that are not numbers are skipped without error.
    for (const auto& [name, value] : options.product_params)
      if (value.is_number()) edits.set("velmor:product:" + pytext::str(name), to_float(value), T::Double);
    edits.apply();
    target->Save();
    // The design-intent save ends here, with no metadata, provenance, history line or log.
    return {.design_intent = true, .kpis_written = 0, .targets_written = written};
  }

  edits.set("lastUpdated", usd::Value(now), T::String);
  edits.set("lastModifiedBy", usd::Value("Velmor"), T::String);
  edits.set("simulationStatus", usd::Value("COMPLETE"), T::String);
  if (marks_ai_authored(options.provenance)) edits.set("velmor:aiAuthored", usd::Value(true), T::Bool);
  for (const char* key : kTwinProvenanceKeys) {
    const Value* value = present(options.provenance, key);
    // List and mapping provenance values are left out; every other value is written as its plain
    // text.
    if (value && !value->is_list() && !value->is_mapping())
      edits.set(std::string(kProvenanceNamespace) + ":" + key, usd::Value(pytext::str(*value)), T::String);
  }
  Mapping tracking;
  // Tracking is keyed by the short name of usd_attr, not by the KPI key, so a KPI mapped to
  // "velmor:current:drag" gives velmor:provenance:drag.
  for (const Kpi& kpi : kpi_list)
    if (present(kpis, kpi.key)) tracking.set(Value(short_name(kpi.usd_attr)), Value(source));
  for (const char* key : {"last_updated", "last_modified_by", "simulation_status"}) tracking.set(Value(key), Value("derived"));
  queue_provenance_attrs(edits, tracking, kProvenanceNamespace);

  HistoryLineInputs line{.now = now,
                         .ts = ts,
                         .history_prefix = history_prefix,
                         .kpis = kpis,
                         .solver = options.solver,
                         .extra_meta = options.extra_meta,
                         .parameters = options.parameters,
                         .provenance = options.provenance};
  for (const Kpi& kpi : kpi_list) line.kpi_order.push_back(kpi.key);
  // The new line is appended to this layer's own lines only, never to a list composed from other
  // layers.
  std::vector<std::string> history = layer_lines(*prim_spec, "resultsHistory");
  history.push_back(build_history_entry(line));
  edits.set("resultsHistory", usd::Value(std::move(history)), T::StringArray);

  // Every check has already run in the sets above; nothing reaches the layer before this point.
  edits.apply();
  target->Save();

  std::string keys;
  // Lists every key of `kpis`, including keys outside the KPI list.
  for (const auto& [key, value] : kpis) keys += (keys.empty() ? "" : ", ") + pytext::str(key);
  log::product_twin.info("Wrote " + product_name_from_path(usda_path) + " results (domain=" + domain + ", KPIs=" + keys +
                         ", solver=" + (options.solver.empty() ? "unknown" : options.solver) +
                         ", layer=" + options.save_target + ")");
  return {.design_intent = false, .kpis_written = written, .targets_written = 0};
}

void write_provenance_attrs(const usd::PrimSpecHandle& prim, const Mapping& kv, const std::string& ns) {
  PrimEdits edits(prim);
  queue_provenance_attrs(edits, kv, ns);
  edits.apply();
}

void write_provenance_attrs(const usd::Prim& prim, const Mapping& kv, const std::string& ns) {
  // Each entry is created and set in turn on the stage's prim, with no queue.
  for (const auto& [key, value] : kv)
    prim.CreateAttribute(ns + ":" + pytext::str(key), T::String).Set(usd::Value(pytext::str(value)));
}

}  // namespace velmor::product_twin
