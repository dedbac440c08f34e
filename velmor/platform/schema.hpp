#pragma once
// KPI values out of a run's result record (a SimulationResult mapping).
//
//   std::optional<Value> cd = platform::get_kpi(result, "Cd");     // finds "cd", "CD", ...
//   Mapping kpis = platform::extract_kpis(result, schema.get("kpis"));
//
// Defaults (each replaceable through platform::Services):
// - get_kpi: the value under `key` at the top level of `result`, the key matched without regard
//   to case (Unicode lower-casing of both sides). A key written exactly as asked wins; otherwise
//   the first matching key in the record's order. std::nullopt when no key matches, when the
//   value found is null, or when `result` is not a mapping.
// - extract_kpis: a new mapping, in the order of `kpis_spec` (KPI key to its schema entry),
//   of each declared KPI key to its value found by get_kpi; KPIs not found are left out, so the
//   mapping is empty when none is found. Keys come back as `kpis_spec` writes them, whatever
//   their case in `result`. A `kpis_spec` that is not a mapping declares nothing.
#include <functional>
#include <optional>
#include <string>

#include "velmor/support/keyed_hash.hpp"
#include "velmor/support/value.hpp"

namespace velmor::platform {

std::optional<Value> get_kpi(const Value& result, const std::string& key);
Mapping extract_kpis(const Value& result, const Value& kpis_spec);

// get_kpi asked for many keys of one record: the record's keys are lower-cased once, at the
// first key not written exactly as stored, instead of at every such key. Same answers as
// get_kpi; an installed get_kpi is still asked for every key. `result` must outlive the lookup.
class KpiLookup {
 public:
  explicit KpiLookup(const Value& result);
  std::optional<Value> operator()(const std::string& key);

 private:
  const Value& result_;
  std::function<std::optional<Value>(const Value&, const std::string&)> installed_;
  std::optional<KeyedMap<std::string, const Value*>> folded_;  // first key of each folded form
};

}  // namespace velmor::platform
