#pragma once
// KPI domain schemas, derived on request from the KPIs and domains the solver records declare.
//
//   Value schemas = solver::get_domain_schemas();      // domain -> DomainSchema, new each call
//   std::optional<Value> aero = solver::get_domain_schema("aero");
//   //  {kpis: {cd: {usd_attr: "velmor:current:cd", unit: "", direction: "minimize"}, ...},
//   //   history_prefix: "domain=aero", source_prefix: "simulated"}   (+ extra_metadata for dynamics)
//   auto domains = solver::get_kpi_domains("cd_max");  // {"aero"}: shared, cached
//   std::string label = solver::get_kpi_display_name("cd");
//
// Each solver record (registry order) adds its KPIs to every domain in its `domains`; the first
// declaration of a KPI key in a domain wins, and the first solver that brings a domain in fixes
// its history prefix ("domain=<d>" for kind "physics" or no kind, else "type=<d>"). Only the
// domain "dynamics" carries `extra_metadata` ["manoeuvre"].
//
// Choices made here:
// - KPI keys are text in the schemas: a key that YAML typed as a number or a boolean is taken in
//   its text form (so its `usd_attr` and its schema key agree).
// - A KPI declared with a null `unit` has the empty text as its unit, as one with no `unit`.
// - Records are trusted as the contract reader builds them: a `kpis` that is not a mapping, or a
//   domain name that is not text, raises TypeError.
// - The KPI-to-domains map is built whole and only then installed, and only when no
//   invalidation came while it was built; a failure leaves no partial map behind.
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "velmor/support/value.hpp"

namespace velmor::solver {

using DomainSet = std::set<std::string>;

Value get_domain_schemas();
std::optional<Value> get_domain_schema(const std::string& domain);
std::vector<std::string> get_domain_kpi_keys(const std::string& domain);
// KPI key -> unit text, in schema order; empty when the domain has no schema.
Value get_domain_kpi_units(const std::string& domain);
std::set<std::string> get_all_kpi_keys();

// The domains whose schema declares `kpi_key` after one trailing "_min", then "_max", then
// "_nominal" is removed. The set is the cache's own (shared); an undeclared key gets a new
// empty set.
std::shared_ptr<const DomainSet> get_kpi_domains(const std::string& kpi_key);

// The first non-empty `name` declared for the KPI (registry order), else the key itself.
std::string get_kpi_display_name(const std::string& kpi_key);

// Adds the KPIs of one solver record `cfg` (its `kpi_spec`) to the schema of `domain`.
void _merge_solver_kpis(Mapping& schemas, const Value& cfg, const std::string& domain, const Value& kpi_spec);

// Drops the KPI-to-domains map; the next get_kpi_domains builds it again.
void _drop_kpi_domains_cache();

// The `kpis` mapping a record declares through its `kpi_spec`, or nullptr when it declares none
// (no `kpi_spec`, an empty one, or one without `kpis`). TypeError when `kpis` is not a mapping.
const Mapping* declared_kpis(const Value& record);

}  // namespace velmor::solver
