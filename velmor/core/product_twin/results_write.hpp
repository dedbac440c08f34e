#pragma once
// One domain's results of one run written into one layer of a product twin, and the
// provenance attributes.
//
//   // a results save: KPI values, save metadata, provenance, source tracking, one history line
//   DomainWriteResult r = product_twin::write_domain_results(
//       "products/car/car.usda", "aero", Mapping{{"cd", 0.29}, {"cl", 0.05}},
//       {.solver = "aero-rans", .provenance = record});
//   r.kpis_written;   // 2 (written into layers/prototype.usda, or the root of a flat twin)
//
//   // a design-intent save: derived target bounds with their origin markers, product parameters
//   product_twin::write_domain_results(root, "aero", kpis,
//       {.solver = "aero-rans", .provenance = record, .save_target = "design_intent",
//        .only_missing_targets = true, .product_params = Mapping{{"mass", 1500}}});
//
//   product_twin::write_provenance_attrs(prim_spec, Mapping{{"cd", "simulated:cfd"}});
//   product_twin::write_provenance_attrs(run_prim, provenance, "velmor:run:provenance");
//
// The KPIs of a save and their order: the domain schema's (solver::get_domain_schema), or, when
// the solver's record declares a KPI list, that list in its order, each KPI with the schema's
// `usd_attr` and `direction` (else "velmor:current:<kpi>" and "neutral").
//
// What a save writes on the default prim's spec in the target layer (the sublayer named
// `save_target`; the root layer when the root lists none of that name):
// - results save: each KPI value as a double under its `usd_attr` (not on "prototype" for a run
//   that did not converge); lastUpdated (the save's UTC time), lastModifiedBy "Velmor",
//   simulationStatus "COMPLETE"; velmor:aiAuthored true when the provenance says so (true, 1,
//   "true", "1"); velmor:provenance:<key> for the eleven twin provenance keys the record holds
//   as plain values; velmor:provenance:<kpi short name> = the source label ("simulated:<solver>")
//   for each KPI with a value, and "derived" for last_updated, last_modified_by and
//   simulation_status; and one new line at the end of resultsHistory (history.hpp). Logged as
//   "Wrote <product> results (domain=..., KPIs=..., solver=..., layer=...)".
// - design-intent save ("design_intent"): per KPI with a value, target_<kpi>_min/_nominal/_max
//   as doubles around the value (margin 10% of its magnitude, 0.01 for zero; no _min for
//   "minimize", no _max for "maximize"), and the run's image appended to the origin marker
//   velmor:target_src:<kpi> (targets.hpp); then velmor:product:<name> for each numeric product
//   parameter. With `only_missing_targets` a KPI is skipped when the run did not converge, when
//   the layer holds a hand-set target for it, or when its marker's current image is the run's.
// An attribute the layer already holds keeps its type; a new one is created plain, not custom.
// The layer is saved once, at the end.
//
// Errors: ValueError "Unknown domain: thermal. Valid: ['aero', 'dynamics']" before anything is
// opened; ValueError "Missing required KPI 'cd' for domain 'aero'" when a results save has no
// value for any KPI (unless `only_missing_targets`); RuntimeError "Prim /car not found in
// target layer"; ValueError or TypeError for a value that is no number; usd::Error for a value
// or name the layer refuses, or a failed save; velmor::Error naming the twin's lock file when
// another process holds it past the bound (twin_lock.hpp). Every error leaves the layer as it
// was, on disk and in memory (prim_edits.hpp); a save that fails is never answered with a result.
//
// Choices made here:
// - A target layer that the root lists but whose file is missing is a FileNotFoundError
//   (layout.hpp, layer_to_write); the write never falls back to the root layer.
// - A twin without a default prim answers the not-found RuntimeError ("Prim <no defaultPrim>
//   not found in target layer" when the root names none).
// - A run's assumptions are not part of a twin save (its run record keeps them), so the write
//   takes none.
// - The save's instant can be given (`now`), so that a caller or a test fixes the times written.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "velmor/core/run_files.hpp"
#include "velmor/support/value.hpp"
#include "velmor/usd/prim.hpp"
#include "velmor/usd/prim_spec.hpp"

namespace velmor::product_twin {

struct DomainWriteOptions {
  std::string solver{};                 // the solver's alias; "" for none
  Mapping provenance{};                 // the run's ProvenanceRecord, maybe with `ai_authored`
  Mapping extra_meta{};                 // handed to the history line only
  std::string save_target = "prototype";  // the layer name; "design_intent" selects that save
  Mapping parameters{};                 // the parameter snapshot, handed to the history line only
  bool only_missing_targets = false;
  bool converged = true;
  Mapping product_params{};             // design-intent save: product parameters by name
  std::optional<run_files::Instant> now{};  // the save's instant; the current UTC time when absent
};

struct DomainWriteResult {
  bool design_intent = false;
  std::int64_t kpis_written = 0;
  std::int64_t targets_written = 0;
  // The record form: kpis_written then targets_written, or for a design-intent save
  // targets_written then kpis_written.
  Value to_value() const;
};

DomainWriteResult write_domain_results(const std::filesystem::path& usda_path, const std::string& domain,
                                       const Mapping& kpis, const DomainWriteOptions& options = {});

inline constexpr const char* kProvenanceNamespace = "velmor:provenance";

// Writes each entry of `kv` as the string attribute <ns>:<key> holding the value's plain text
// (None for null). On a layer's prim spec the writers' rule holds (an existing spec keeps its
// type, a new one is plain) and all entries are checked before any is written; on a stage's
// prim the attribute is created custom in the root layer (an existing one taken unchanged).
// usd::Error for a name or value the layer refuses.
void write_provenance_attrs(const usd::PrimSpecHandle& prim, const Mapping& kv,
                            const std::string& ns = kProvenanceNamespace);
void write_provenance_attrs(const usd::Prim& prim, const Mapping& kv, const std::string& ns = kProvenanceNamespace);

}  // namespace velmor::product_twin
