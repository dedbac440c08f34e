/*
 * Derives per-domain KPI schemas from the enriched records. get_domain_schemas walks the records
 * in registry order; for each domain a record lists, _merge_solver_kpis adds the KPIs that record
 * declares, and the first declaration of a key wins. Every getter rebuilds the schemas on each
 * call. Only the KPI-to-domains map is cached, behind a generation counter, so a map built across
 * _drop_kpi_domains_cache is never installed.
 */
#include "velmor/core/solver/kpi_schemas.hpp"

#include <map>
#include <mutex>

#include "velmor/core/solver/enrich.hpp"
#include "velmor/core/solver/record_text.hpp"

namespace velmor::solver {
namespace {

using KpiDomains = std::map<std::string, DomainSet>;

// The KPI-to-domains map, shared by every thread. `generation` changes with every drop, so a
// map built across a drop is not installed.
struct KpiDomainsCache {
  std::mutex mutex;
  // Held by shared_ptr so that readers keep their map after a drop clears this one.
  std::shared_ptr<const KpiDomains> map;
  uint64_t generation = 0;
};

KpiDomainsCache& kpi_domains_cache() {
  static KpiDomainsCache cache;
  return cache;
}

// The record's domain names (its `domains` entries that are set), in order.
std::vector<std::string> record_domains(const Value& record) {
  std::vector<std::string> out;
  const Value& domains = record.get("domains");
  // A `domains` value that is not a list gives no domains; falsy entries are skipped and non-text
  // entries raise.
  if (!domains.is_list()) return out;
  for (const Value& d : domains.as_list()) {
    if (!d.truthy()) continue;
    if (!d.is_string()) throw TypeError("domain names must be text, got " + pytext::repr(d));
    out.push_back(d.as_string());
  }
  return out;
}

// Removes at most one trailing occurrence of the suffix.
std::string strip_suffix(std::string key, std::string_view suffix) {
  if (key.size() >= suffix.size() && key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0) {
    key.resize(key.size() - suffix.size());
  }
  return key;
}

std::shared_ptr<const KpiDomains> build_kpi_domains() {
  auto map = std::make_shared<KpiDomains>();
  const Value schemas = get_domain_schemas();
  for (const auto& [domain, schema] : schemas.as_mapping()) {
    for (const auto& [key, entry] : schema.get("kpis").as_mapping()) {
      (*map)[key.as_string()].insert(domain.as_string());
    }
  }
  return map;
}

const Mapping* kpis_in(const Value& spec) {
  // A falsy spec or a missing `kpis` means no declared KPIs; a `kpis` that is not a mapping raises
  // TypeError.
  if (!spec.is_mapping() || !spec.truthy()) return nullptr;
  const Value* kpis = spec.find("kpis");
  if (kpis == nullptr) return nullptr;
  if (!kpis->is_mapping()) throw TypeError("a solver's kpi_spec 'kpis' must be a mapping, got " + pytext::repr(*kpis));
  return &kpis->as_mapping();
}

}  // namespace

const Mapping* declared_kpis(const Value& record) { return kpis_in(record.get("kpi_spec")); }

void _merge_solver_kpis(Mapping& schemas, const Value& cfg, const std::string& domain, const Value& kpi_spec) {
  Value* schema = schemas.find(domain);
  // A domain's schema is created by the first record merged into it. A missing `kind` counts as
  // "physics": domain "aero" gives "domain=aero", and any other kind gives "type=aero".
  if (schema == nullptr) {
    const Value* kind = cfg.find("kind");
    const bool physics = (kind ? text_form(*kind) : std::string("physics")) == "physics";
    schema = &schemas.set(domain, Mapping{{"kpis", Mapping{}},
                                          {"history_prefix", (physics ? "domain=" : "type=") + domain},
                                          {"source_prefix", "simulated"}});
  }
  Mapping& kpis = schema->as_mapping().find("kpis")->as_mapping();
  const Mapping* declared = kpis_in(kpi_spec);
  // Even with nothing declared, the domain's schema already exists with empty `kpis`.
  if (declared == nullptr) return;
  for (const auto& [key, declaration] : *declared) {
    if (!declaration.is_mapping()) continue;
    std::string name = text_form(key);
    // A key already present keeps the first solver's declaration.
    if (kpis.contains(name)) continue;
    const Value* unit = declaration.find("unit");
    const Value* direction = declaration.find("direction");
    // For key "drag" the attribute is "velmor:current:drag". A missing or null unit becomes "",
    // and a missing direction becomes "neutral".
    kpis.set(name, Mapping{{"usd_attr", "velmor:current:" + name},
                           {"unit", unit && !unit->is_null() ? text_form(*unit) : std::string()},
                           {"direction", direction ? *direction : Value("neutral")}});
  }
}

Value get_domain_schemas() {
  Mapping schemas;
  for (const auto& [alias, record] : _all_enriched()) {
    std::vector<std::string> domains = record_domains(*record);
    // Records with no set domains or no declared KPIs contribute nothing, not even an empty
    // schema.
    if (domains.empty() || declared_kpis(*record) == nullptr) continue;
    for (const std::string& domain : domains) _merge_solver_kpis(schemas, *record, domain, record->get("kpi_spec"));
  }
  // `extra_metadata` is added only when some solver declares KPIs for "dynamics".
  if (Value* dynamics = schemas.find("dynamics")) dynamics->as_mapping().set("extra_metadata", List{"manoeuvre"});
  return schemas;
}

std::optional<Value> get_domain_schema(const std::string& domain) {
  Value schemas = get_domain_schemas();
  if (Value* schema = schemas.as_mapping().find(domain)) return std::move(*schema);
  return std::nullopt;
}

std::vector<std::string> get_domain_kpi_keys(const std::string& domain) {
  std::vector<std::string> keys;
  if (std::optional<Value> schema = get_domain_schema(domain)) {
    for (const auto& [key, entry] : schema->get("kpis").as_mapping()) keys.push_back(key.as_string());
  }
  return keys;
}

Value get_domain_kpi_units(const std::string& domain) {
  Mapping units;
  if (std::optional<Value> schema = get_domain_schema(domain)) {
    for (const auto& [key, entry] : schema->get("kpis").as_mapping()) units.set(key, entry.get("unit"));
  }
  return units;
}

std::set<std::string> get_all_kpi_keys() {
  std::set<std::string> keys;
  const Value schemas = get_domain_schemas();
  for (const auto& [domain, schema] : schemas.as_mapping()) {
    for (const auto& [key, entry] : schema.get("kpis").as_mapping()) keys.insert(key.as_string());
  }
  return keys;
}

std::shared_ptr<const DomainSet> get_kpi_domains(const std::string& kpi_key) {
  // _min is stripped first, then _max, then _nominal, each at most once: "drag_max_min" gives
  // "drag", while "drag_min_max" gives "drag_min".
  const std::string stem = strip_suffix(strip_suffix(strip_suffix(kpi_key, "_min"), "_max"), "_nominal");
  KpiDomainsCache& cache = kpi_domains_cache();
  std::shared_ptr<const KpiDomains> map;
  uint64_t generation;
  {
    std::lock_guard lock(cache.mutex);
    map = cache.map;
    generation = cache.generation;
  }
  // The map is built without the lock. If the generation is unchanged, the first map installed
  // wins and is used; otherwise the fresh map answers this call only.
  if (!map) {
    map = build_kpi_domains();
    std::lock_guard lock(cache.mutex);
    if (cache.generation == generation) {
      if (!cache.map) cache.map = map;
      map = cache.map;
    }
  }
  auto it = map->find(stem);
  // An unknown stem gets a new empty set.
  if (it == map->end()) return std::make_shared<const DomainSet>();
  // Aliasing pointer: the returned set keeps the whole map alive.
  return std::shared_ptr<const DomainSet>(map, &it->second);
}

std::string get_kpi_display_name(const std::string& kpi_key) {
  // The first record in registry order with a truthy `name` for the key supplies the display name;
  // otherwise the key itself is returned.
  for (const auto& [alias, record] : _all_enriched()) {
    const Mapping* kpis = declared_kpis(*record);
    if (kpis == nullptr) continue;
    const Value* declaration = kpis->find(kpi_key);
    if (declaration && declaration->is_mapping() && declaration->get("name").truthy()) {
      return text_form(declaration->get("name"));
    }
  }
  return kpi_key;
}

void _drop_kpi_domains_cache() {
  KpiDomainsCache& cache = kpi_domains_cache();
  std::lock_guard lock(cache.mutex);
  // Readers holding the old map keep using it until they release it.
  cache.map = nullptr;
  ++cache.generation;
}

}  // namespace velmor::solver
