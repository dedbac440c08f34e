/*
 * Estimates a product's highway range and compares it with the competitors stored in its twin.
 * range_competitiveness checks the drag coefficient and the record's required numbers before
 * touching the file. It then opens the stage under the twin's shared lock and reads the drive
 * conditions from the default prim. Every estimate goes through _est_range_km with those
 * conditions, and competitors supply only their own drag area, mass, rolling resistance and
 * battery. Reported figures are rounded, but differences are computed from the unrounded ranges.
 */
#include "velmor/core/ev_range.hpp"

#include <cmath>

#include "velmor/core/product_twin/layout.hpp"
#include "velmor/core/product_twin/twin_lock.hpp"
#include "velmor/core/product_twin/values.hpp"
#include "velmor/support/errors.hpp"
#include "velmor/support/pytext.hpp"
#include "velmor/usd/attribute.hpp"
#include "velmor/usd/error.hpp"
#include "velmor/usd/stage.hpp"

namespace velmor::ev_range {

namespace fs = std::filesystem;

namespace {

// This order is the order of names in the missing-parameters message, e.g. "mass, target_cd".
constexpr const char* kRequired[] = {"mass", "frontal_area", "target_cd"};

double finite(double d, const std::string& what) {
  if (!std::isfinite(d)) throw ValueError(what + " is " + pytext::float_repr(d) + ": the range model needs a finite number");
  return d;
}

// A number of the record or of a competitor, used as it stands.
double number(const Value& v, const std::string& what) {
  if (!product_twin::is_number(v)) throw TypeError(what + " must be a number, not " + pytext::repr(v));
  return finite(v.as_float(), what);
}

void check_required(const Mapping& vehicle) {
  std::string missing;
  for (const char* key : kRequired)
    if (!product_twin::entry(vehicle, key).truthy()) missing += (missing.empty() ? "" : ", ") + std::string(key);
  if (!missing.empty())
    throw ValueError("Product missing required parameters for the range model: " + missing +
                     " — set them with set-param (e.g. set-param mass=1800 frontal_area=2.2)");
}

// The attribute's value when it has one, else null.
Value value_of(const usd::Prim& prim, const std::string& name) {
  const usd::Attribute attr = prim.GetAttribute(name);
  return attr && attr.HasValue() ? product_twin::record_value(attr.Get()) : Value();
}

std::string label(const usd::Prim& prim, const std::string& name) { return prim.GetPath().AppendProperty(name).GetString(); }

// A competitor's drag coefficient, reference area or mass: as read, 0 when unset.
Value competitor_value(const usd::Prim& prim, const std::string& name) {
  Value v = value_of(prim, name);
  // Falsy values, an explicit 0 included, read as 0. Anything else is only validated by number and
  // is returned as read, so an integer stays an integer in the report.
  if (!v.truthy()) return Value(0);
  number(v, label(prim, name));
  return v;
}

void require_nonzero(double d, const char* name) {
  // Only an exact zero is refused; a tiny nonzero speed or efficiency passes.
  if (d == 0) throw ValueError(std::string(name) + " is 0: the range model divides by it");
}

DriveConditions read_conditions(const usd::Prim& prim) {
  DriveConditions c;
  // The bare-name fallback is evaluated as an argument before the namespaced attribute is read, so
  // a malformed bare attribute throws even when the namespaced one is set.
  c.crr = _read_double(prim, "velmor:product:rolling_resistance", _read_double(prim, "rollingResistance", 0.009));
  c.battery_kwh = _read_double(prim, "velmor:product:battery_capacity_kwh", _read_double(prim, "batteryCapacity", 100.0));
  c.air_density = _read_double(prim, "velmor:product:air_density_kgm3", _DEFAULT_AIR_DENSITY);
  c.highway_speed_mps = _read_double(prim, "velmor:product:highway_speed_mps", _DEFAULT_HIGHWAY_SPEED_MPS);
  c.drivetrain_efficiency = _read_double(prim, "velmor:product:drivetrain_efficiency", _DEFAULT_DRIVETRAIN_EFFICIENCY);
  c.aux_power_kw = _read_double(prim, "velmor:product:auxiliary_power_kw", _DEFAULT_AUX_POWER_KW);
  require_nonzero(c.highway_speed_mps, "velmor:product:highway_speed_mps");
  require_nonzero(c.drivetrain_efficiency, "velmor:product:drivetrain_efficiency");
  return c;
}

std::vector<CompetitorRange> competitors(const usd::Prim& own, const DriveConditions& c, double own_range) {
  std::vector<CompetitorRange> out;
  const usd::Prim group = own.GetChild("Competitors");
  if (!group) return out;
  for (const usd::Prim& child : group.GetChildren()) {
    const usd::Attribute name_attr = child.GetAttribute("velmor:product:name");
    // A name attribute that exists without a value gives a null name; only a missing attribute
    // falls back to the prim's name.
    Value name = name_attr ? value_of(child, "velmor:product:name") : Value(child.GetName());
    Value cd = competitor_value(child, "velmor:current:cd");
    const Value area = competitor_value(child, "velmor:product:reference_area_m2");
    const Value mass = competitor_value(child, "velmor:product:mass");
    const double crr = _read_double(child, "velmor:product:rolling_resistance", 0.01);
    const double batt = _read_double(child, "velmor:product:battery_capacity_kwh", 100.0);
    // All values are read and validated first, so a bad mass throws even for a competitor that is
    // then skipped for lacking a drag coefficient or reference area.
    if (!cd.truthy() || !area.truthy()) continue;
    const double cda = cd.as_float() * area.as_float();
    const double range = _est_range_km(c, cda, mass.as_float(), crr, batt);
    out.push_back({.name = std::move(name),
                   .cd = std::move(cd),
                   .cda = pytext::round_to(cda, 3),
                   .range_km = pytext::round_to(range, 1),
                   .delta_km = pytext::round_to(own_range - range, 1)});
  }
  return out;
}

}  // namespace

double _est_range_km(const DriveConditions& bound, double cda, double m, std::optional<double> crr_,
                     std::optional<double> batt) {
  const double v = bound.highway_speed_mps;
  // With every default, cd 0.3, frontal area 2.2 and mass 1800: aero 0.5·1.225·0.66·33.33² ≈ 449.1
  // N and rolling 0.009·1800·9.81 ≈ 158.9 N. Power is ≈ 608.0·33.33/850 + 0.7 ≈ 24.54 kW, which is
  // 0.2045 kWh/km at 119.99 km/h, so 100 kWh gives 488.9 km.
  const double aero = 0.5 * bound.air_density * cda * (v * v);
  const double rolling = crr_.value_or(bound.crr) * m * _GRAVITY;
  const double power_kw = (aero + rolling) * v / (bound.drivetrain_efficiency * 1000) + bound.aux_power_kw;
  const double kwh_per_km = power_kw / (v * 3.6);
  // A consumption of zero or below yields 0 km instead of an infinite or negative range.
  return kwh_per_km > 0 ? batt.value_or(bound.battery_kwh) / kwh_per_km : 0.0;
}

std::string _segment_verdict(double cda) {
  // The comparisons are strict: a drag area of exactly 0.85 is still competitive, and exactly 0.9
  // is only above average. The 0.66 m² of the example above is competitive.
  if (cda > _SEGMENT_CDA_MAJOR) return "significantly above segment — major range penalty vs competitors";
  if (cda > _SEGMENT_CDA_AVERAGE) return "above segment average — moderate range disadvantage";
  return "competitive within segment";
}

double _read_double(const usd::Prim& prim, const std::string& name, double fallback) {
  const Value v = value_of(prim, name);
  // Only null means unset: a falsy number such as 0 is returned, unlike in competitor_value.
  if (v.is_null()) return fallback;
  if (v.is_string()) {
    // Text that parses must still be finite, so a text that parses to infinity or NaN is refused
    // as well.
    const std::optional<double> d = pytext::parse_float(v.as_string());
    if (!d) throw ValueError(label(prim, name) + " is not a number: " + pytext::quote(v.as_string()));
    return finite(*d, label(prim, name));
  }
  return number(v, label(prim, name));
}

RangeReport range_competitiveness(const Mapping& vehicle, const fs::path& usd_path, double cd) {
  // The drag coefficient and the record values are checked before the stage opens, so a bad record
  // never touches the file.
  finite(cd, "cd");
  check_required(vehicle);
  const Value& mass_kg = product_twin::entry(vehicle, "mass");
  const Value& frontal_area = product_twin::entry(vehicle, "frontal_area");
  const Value& target_cd = product_twin::entry(vehicle, "target_cd");
  const double mass = number(mass_kg, "mass"), area = number(frontal_area, "frontal_area");
  const double target = number(target_cd, "target_cd");
  const double cda = cd * area;

  const std::string path = product_twin::clean_path_text(usd_path);
  // The shared lock lives until the function returns, so it covers the stage reads and the
  // competitor scan.
  const product_twin::TwinLock lock = product_twin::lock_twin_shared(usd_path);
  const usd::StageHandle stage = usd::Stage::OpenDetached(path);
  const usd::Prim prim = stage->GetDefaultPrim();
  if (!prim) throw usd::Error(path + ": the stage has no default prim");
  const DriveConditions c = read_conditions(prim);

  const double own = _est_range_km(c, cda, mass);
  const Value& name = product_twin::entry(vehicle, "name");
  RangeReport r;
  r.product = name.truthy() ? name : Value(prim.GetName());
  r.cd = cd;
  r.cda = pytext::round_to(cda, 3);
  r.range_km = pytext::round_to(own, 1);
  r.battery_kwh = c.battery_kwh;
  r.crr = c.crr;
  r.aux_power_kw = c.aux_power_kw;
  r.highway_speed_kmh = pytext::round_to(c.highway_speed_mps * 3.6, 1);
  r.segment_verdict = _segment_verdict(cda);
  r.mass_kg = mass_kg;
  r.frontal_area = frontal_area;
  r.competitors = competitors(prim, c, own);
  // The sensitivity re-estimates with the drag area lowered by 0.01·area, i.e. cd 0.3 becoming
  // 0.29, and subtracts the unrounded own range.
  r.sensitivity_per_0_01_cd = pytext::round_to(_est_range_km(c, cda - 0.01 * area, mass) - own, 1);
  r.range_at_target_cd = pytext::round_to(_est_range_km(c, target * area, mass), 1);
  r.target_cd = target_cd;
  return r;
}

Value CompetitorRange::to_value() const {
  return Mapping{{"name", name}, {"cd", cd}, {"cda", cda}, {"range_km", range_km}, {"delta_km", delta_km}};
}

Value RangeReport::to_value() const {
  List rivals;
  rivals.reserve(competitors.size());
  for (const CompetitorRange& c : competitors) rivals.push_back(c.to_value());
  return Mapping{{"product", product},
                 {"cd", cd},
                 {"cda", cda},
                 {"range_km", range_km},
                 {"battery_kwh", battery_kwh},
                 {"crr", crr},
                 {"aux_power_kw", aux_power_kw},
                 {"highway_speed_kmh", highway_speed_kmh},
                 {"segment_verdict", segment_verdict},
                 {"mass_kg", mass_kg},
                 {"frontal_area", frontal_area},
                 {"competitors", Value(std::move(rivals))},
                 {"sensitivity_per_0_01_cd", sensitivity_per_0_01_cd},
                 {"range_at_target_cd", range_at_target_cd},
                 {"target_cd", target_cd}};
}

}  // namespace velmor::ev_range
