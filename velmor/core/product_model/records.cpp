/*
 * Derives a product's targets, current values and benchmarks from its record, keeping only KPIs of
 * the domains the registry says can run the product. A KPI counts when one of its declared domains
 * is in that available set. targets builds its map in three passes, so entries land in a fixed
 * order: declared targets and bounds, then centres for ranges without a single target, then
 * tolerances. targets and current recompute available_domains, which queries the registry by
 * product name.
 */
#include <algorithm>

#include "velmor/core/product_model.hpp"
#include "velmor/core/solver/kpi_schemas.hpp"
#include "velmor/core/solver/product_queries.hpp"
#include "velmor/support/errors.hpp"
#include "velmor/support/pytext.hpp"

namespace velmor::product_model {

namespace {

constexpr std::string_view kTargetPrefix = "target_";
constexpr std::string_view kBoundSuffixes[] = {"_min", "_nominal", "_max"};

// A key ending in "_min", "_nominal" or "_max" is a range bound, such as "cd_min".
bool is_bound_key(std::string_view key) {
  return std::any_of(std::begin(kBoundSuffixes), std::end(kBoundSuffixes),
                     [&](std::string_view s) { return key.ends_with(s); });
}

// A target or tolerance as a double: a number (a truth value as 1 or 0), or text holding one.
double target_value(const std::string& key, const Value& v) {
  if (v.is_bool() || v.is_number()) return v.as_float();
  if (v.is_string()) {
    // Text must parse as a float in full, or it is a ValueError naming the key. For example,
    // target_cd = "abc" raises "target_cd is not a number: ...".
    if (std::optional<double> d = pytext::parse_float(v.as_string())) return *d;
    throw ValueError(key + " is not a number: " + pytext::quote(v.as_string()));
  }
  throw TypeError(key + " must be a number, not " + pytext::repr(v));
}

std::optional<double> number_at(const Mapping& m, const std::string& key) {
  const Value* v = m.find(key);
  // Used only on entries this file wrote, which are all doubles.
  return v ? std::optional<double>(v->as_float()) : std::nullopt;
}

// The single targets and range bounds of available KPIs (first pass).
void add_declared_targets(const ProductSpec& vehicle, const std::set<std::string>& available, TargetMap& out) {
  for (const auto& [k, v] : vehicle) {
    const std::string& key = k.as_string();
    // Tolerances and nulls are skipped here; tolerances are added in the last pass, after range
    // centres.
    if (!key.starts_with(kTargetPrefix) || key.ends_with("_tol") || v.is_null()) continue;
    const std::string kpi = key.substr(kTargetPrefix.size());
    // "target_cd_min" is stored as "cd_min", and counts when its KPI belongs to an available
    // domain.
    if (_kpi_in_domains(kpi, available)) out.set(kpi, target_value(key, v));
  }
}

// "<kpi>" for each range that has no single target: its nominal, else its midpoint.
void add_range_centres(TargetMap& out) {
  // Bases keep the order of their first bound entry, each listed once, so "cd_max" before "cd_min"
  // still yields a single "cd".
  std::vector<std::string> bases;
  for (const auto& [k, v] : out) {
    const std::string& key = k.as_string();
    if (!is_bound_key(key)) continue;
    // rfind strips only the last suffix: "drag_area_nominal" gives "drag_area".
    std::string base = key.substr(0, key.rfind('_'));
    if (std::find(bases.begin(), bases.end(), base) == bases.end()) bases.push_back(std::move(base));
  }
  for (const std::string& base : bases) {
    // A single target already set under the base wins over anything derived from the range.
    if (out.contains(base)) continue;
    const std::optional<double> nominal = number_at(out, base + "_nominal");
    const std::optional<double> lo = number_at(out, base + "_min"), hi = number_at(out, base + "_max");
    // With cd_min 0.25 and cd_max 0.35 but no nominal, cd is 0.30. With only one bound and no
    // nominal, no "cd" entry is added.
    if (nominal)
      out.set(base, *nominal);
    else if (lo && hi)
      out.set(base, (*lo + *hi) / 2.0);
  }
}

}  // namespace

bool _kpi_in_domains(const std::string& kpi_key, const std::set<std::string>& available) {
  const std::shared_ptr<const solver::DomainSet> declared = solver::get_kpi_domains(kpi_key);
  return std::any_of(declared->begin(), declared->end(), [&](const std::string& d) { return available.contains(d); });
}

std::vector<std::string> ProductModel::available_domains() const {
  std::set<std::string> domains;
  // The set removes duplicate domains and returns them sorted.
  for (const Value& match : solver::get_solvers_for_product(name())) domains.insert(match.get("domain").as_string());
  return {domains.begin(), domains.end()};
}

bool ProductModel::has_range_competitiveness() const {
  const std::vector<std::string> domains = available_domains();
  return std::find(domains.begin(), domains.end(), "aero") != domains.end();
}

TargetMap ProductModel::targets() const {
  const std::vector<std::string> domains = available_domains();
  const std::set<std::string> available(domains.begin(), domains.end());
  TargetMap out;
  add_declared_targets(vehicle_, available, out);
  add_range_centres(out);
  for (const auto& [k, v] : vehicle_) {
    const std::string& key = k.as_string();
    // Tolerances keep their full "target_<kpi>_tol" key and, unlike targets, are not filtered by
    // domain.
    if (key.starts_with(kTargetPrefix) && key.ends_with("_tol") && !v.is_null()) out.set(key, target_value(key, v));
  }
  return out;
}

Mapping ProductModel::current() const {
  const std::vector<std::string> domains = available_domains();
  const std::set<std::string> available(domains.begin(), domains.end());
  Mapping out;
  for (const auto& [k, v] : vehicle_) {
    const std::string& key = k.as_string();
    // Targets, benchmarks, product parameters, bound keys and nulls are excluded; what remains is
    // kept, as stored, only if it is a KPI of an available domain.
    if (key.starts_with(kTargetPrefix) || key.starts_with("benchmark_") || key.starts_with("product_") ||
        is_bound_key(key) || v.is_null())
      continue;
    if (_kpi_in_domains(key, available)) out.set(key, v);
  }
  return out;
}

Mapping ProductModel::benchmarks() const {
  constexpr std::string_view prefix = "benchmark_";
  Mapping out;
  for (const auto& [k, v] : vehicle_)
    if (k.as_string().starts_with(prefix)) out.set(k.as_string().substr(prefix.size()), v);
  return out;
}

}  // namespace velmor::product_model
