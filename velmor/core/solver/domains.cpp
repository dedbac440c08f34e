/*
 * Builds domain views from the enriched solver records and the shipped domain metadata. Each
 * public call builds one Snapshot (every enriched record plus the merged registry) and passes it
 * to the helpers. placed picks the records whose `domains` list the domain, domain_kpis gathers
 * the KPI keys they declare, and default_for chooses the default solver. domain_record joins these
 * into one mapping. Nothing is cached in this file, so each call reads the records again.
 */
#include "velmor/core/solver/domains.hpp"

#include "velmor/core/solver/enrich.hpp"
#include "velmor/core/solver/kpi_schemas.hpp"
#include "velmor/core/solver/record_text.hpp"
#include "velmor/support/text.hpp"

namespace velmor::solver {
namespace {

// What one call reads once: every enriched record and the merged registry.
struct Snapshot {
  // Both members are filled when a Snapshot is constructed, so every helper of one call sees the
  // same records; building one enriches every registered alias.
  SolverRecords records = _all_enriched();
  RecordPtr registry = _all_solvers();
};

bool serves(const Value& record, const Value& domain) { return list_contains(record.get("domains"), domain); }

// `keyed` adds `_key`: placed records get it, while defaults taken from the registry and
// find_solver answers carry only `domain_alias`.
Value with_alias(const Value& record, const Value& alias, bool keyed) {
  Value copy = record;
  copy.as_mapping().set("domain_alias", alias);
  if (keyed) copy.as_mapping().set("_key", alias);
  return copy;
}

// Keeps the order of snap.records, which is registry order.
std::vector<Value> placed(const Value& domain, const Snapshot& snap) {
  std::vector<Value> out;
  for (const auto& [alias, record] : snap.records) {
    if (serves(*record, domain)) out.push_back(with_alias(*record, Value(alias), true));
  }
  return out;
}

List domain_kpis(const Value& domain, const Snapshot& snap) {
  // The values are placeholders. For example, solver A declaring {cd, cl} and solver B declaring
  // {cl, lift} give [cd, cl, lift].
  Mapping seen;  // keeps the first occurrence of each key, in order
  for (const auto& [alias, record] : snap.records) {
    if (!serves(*record, domain)) continue;
    if (const Mapping* kpis = declared_kpis(*record)) {
      for (const auto& [key, declaration] : *kpis) {
        if (!seen.contains(key)) seen.set(key, nullptr);
      }
    }
  }
  List keys;
  for (const auto& [key, unused] : seen) keys.push_back(key);
  return keys;
}

// The domain's metadata: an empty mapping when the file does not list it.
Value meta_of(const Value& metas, const Value& domain) {
  // A missing domain gives an empty mapping. A domain that is present with null metadata is not a
  // mapping, so it reaches the TypeError.
  const Value* meta = metas.find(domain);
  if (meta == nullptr) return Mapping{};
  if (!meta->is_mapping()) {
    throw TypeError("the metadata of domain '" + text_form(domain) + "' in " + defaults_file().string() +
                    " must be a mapping, got " + pytext::repr(*meta));
  }
  return *meta;
}

// With a declared `default`, the first placed record whose alias or name equals it wins; failing
// that, the registry entry under that alias, without `_key`. With no declared default, only a
// domain whose status is "active" takes its first placed record; a missing status counts as
// "planned".
std::optional<Value> default_for(const Value& meta, const std::vector<Value>& placed_records, const Snapshot& snap) {
  const Value& declared = meta.get("default");
  if (declared.truthy()) {
    for (const Value& record : placed_records) {
      if (record.get("domain_alias") == declared || record.get("name") == declared) return record;
    }
    const Value* entry = snap.registry->find(declared);
    // An entry that is not truthy counts as not registered.
    if (entry == nullptr || !entry->truthy()) return std::nullopt;
    return with_alias(*entry, declared, false);
  }
  const Value* status = meta.find("status");
  if ((status ? *status : Value("planned")) != Value("active") || placed_records.empty()) return std::nullopt;
  return placed_records.front();
}

Value domain_record(const Value& domain, const Value& meta, const Snapshot& snap) {
  std::vector<Value> solvers = placed(domain, snap);
  std::optional<Value> fallback = default_for(meta, solvers, snap);
  const Value* status = meta.find("status");
  // `default_solver` is read from `domain_alias`, which with_alias sets on every fallback this
  // file produces.
  return Mapping{{"domain", domain},
                 {"kpis", domain_kpis(domain, snap)},
                 {"status", status ? *status : Value("planned")},
                 {"solvers", List(solvers.begin(), solvers.end())},
                 {"default_solver", fallback ? fallback->get("domain_alias") : Value()}};
}

}  // namespace

std::vector<Value> list_domains() {
  const Value metas = _domain_meta();
  const Snapshot snap;
  std::vector<Value> out;
  // One TypeError from meta_of aborts the whole list.
  for (const auto& [domain, meta] : metas.as_mapping()) out.push_back(domain_record(domain, meta_of(metas, domain), snap));
  return out;
}

std::optional<Value> get_domain(const std::string& domain) {
  const Value metas = _domain_meta();
  const Value* meta = metas.find(domain);
  // An entry that is not truthy answers nullopt before meta_of can raise for it.
  if (meta == nullptr || !meta->truthy()) return std::nullopt;
  return domain_record(Value(domain), meta_of(metas, domain), Snapshot{});
}

std::optional<Value> find_solver(const std::string& domain, const std::string& name_or_alias) {
  // Only the request is stripped; stored names and aliases must match exactly.
  const Value wanted(text::strip(name_or_alias));
  for (const auto& [alias, record] : _all_enriched()) {
    if (!serves(*record, Value(domain))) continue;
    if (record->get("name") == wanted || Value(alias) == wanted) return with_alias(*record, Value(alias), false);
  }
  return std::nullopt;
}

std::optional<Value> default_solver_for(const std::string& domain) {
  // An unlisted domain gets empty metadata: no default and status "planned", so the result is
  // nullopt.
  const Value meta = meta_of(_domain_meta(), domain);
  const Snapshot snap;
  return default_for(meta, placed(Value(domain), snap), snap);
}

// Each of these two wrappers builds its own Snapshot.
std::vector<Value> _solvers_for_domain(const std::string& domain) { return placed(Value(domain), Snapshot{}); }

List _domain_kpis(const std::string& domain) { return domain_kpis(Value(domain), Snapshot{}); }

}  // namespace velmor::solver
