/*
 * Looks up KPI values in a result mapping by case-insensitive key. Lookups run either one key at a
 * time, or over many keys of one record through KpiLookup, which lower-cases the record's keys
 * once and keeps them. Every entry point defers to an installed service when one is set, and a
 * null value counts as not found.
 */
#include "velmor/platform/schema.hpp"

#include "velmor/platform/services.hpp"
#include "velmor/support/text.hpp"

namespace velmor::platform {

namespace {

// Null and missing give callers the same answer, std::nullopt.
std::optional<Value> kpi_answer(const Value* found) {
  if (!found || found->is_null()) return std::nullopt;
  return *found;
}

std::optional<Value> default_get_kpi(const Value& result, const std::string& key) {
  if (!result.is_mapping()) return std::nullopt;
  const Value* found = result.find(key);
  // An exact match wins before any folding. With {"CD":1,"cd":2}, asking for "cd" gives 2, and
  // asking for "Cd" gives 1, the first folded match in record order.
  if (!found) {
    const std::string folded = text::lower(key);
    for (const auto& [name, value] : result.as_mapping()) {
      if (name.is_string() && text::lower(name.as_string()) == folded) {
        found = &value;
        break;
      }
    }
  }
  return kpi_answer(found);
}

Mapping default_extract_kpis(const Value& result, const Value& kpis_spec) {
  Mapping kpis;
  if (!kpis_spec.is_mapping()) return kpis;
  for (const auto& [name, entry] : kpis_spec.as_mapping()) {
    // Spec keys that are not strings cannot be looked up, so they are skipped.
    if (!name.is_string()) continue;
    // This calls the public get_kpi, so an installed get_kpi is still used when extract_kpis
    // itself is left at its default.
    if (std::optional<Value> value = get_kpi(result, name.as_string()))
      kpis.set(name, std::move(*value));
  }
  return kpis;
}

}  // namespace

std::optional<Value> get_kpi(const Value& result, const std::string& key) {
  auto s = services();
  return s->get_kpi ? s->get_kpi(result, key) : default_get_kpi(result, key);
}

Mapping extract_kpis(const Value& result, const Value& kpis_spec) {
  auto s = services();
  return s->extract_kpis ? s->extract_kpis(result, kpis_spec)
                         : default_extract_kpis(result, kpis_spec);
}

// The installed get_kpi is captured once, here, so a later install does not change this lookup.
// folded_ points into result_.
KpiLookup::KpiLookup(const Value& result) : result_(result), installed_(services()->get_kpi) {}

std::optional<Value> KpiLookup::operator()(const std::string& key) {
  if (installed_) return installed_(result_, key);
  if (!result_.is_mapping()) return std::nullopt;
  // An exact hit returns before any folding, so a lookup asked only for exact keys never builds
  // the folded table.
  if (const Value* exact = result_.find(key)) return kpi_answer(exact);
  if (!folded_) {
    folded_.emplace();
    for (const auto& [name, value] : result_.as_mapping())
      if (name.is_string()) folded_->emplace(text::lower(name.as_string()), &value);
  }
  auto it = folded_->find(text::lower(key));
  return kpi_answer(it == folded_->end() ? nullptr : it->second);
}

}  // namespace velmor::platform
