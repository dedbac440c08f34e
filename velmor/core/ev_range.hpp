#pragma once
// The EV highway-range model: how far the product drives on one charge at a steady highway
// speed for a given drag coefficient, set against the competitor vehicles stored in its twin.
//
//   ev_range::RangeReport r = ev_range::range_competitiveness(spec, "products/sedan/sedan.usda", 0.3);
//   r.range_km;                    // 488.9 with every twin parameter at its default
//   r.sensitivity_per_0_01_cd;     // range gained by a drag coefficient lower by 0.01
//   for (const ev_range::CompetitorRange& c : r.competitors) show(c.name, c.delta_km);
//   Value json_ready = r.to_value();   // the 15 fields in order
//
// The record (ProductSpec) gives "mass" (kg), "frontal_area" (m²) and "target_cd", all three
// required, and an optional "name". The twin's default prim gives the parameters below (the
// namespaced attribute, else the bare one, else the default); each child of its "Competitors"
// prim, as the default child listing shows them, is one competitor estimated with the product's
// own air density, speed, efficiency and auxiliary power.
//
// Steady-speed estimate, in double precision and in this order: F = ((0.5 ρ) cda) v² +
// crr m g; P = F v / (η 1000) + P_aux (kW); c = P / (v 3.6) (kWh/km); range = battery / c
// when c > 0, else 0. Reported figures are rounded by pytext::round_to; differences are taken
// before rounding.
//
// Choices made here:
// - A drivetrain efficiency or highway speed of 0 is a ValueError naming the attribute, checked
//   before any estimate (the division would give inf or NaN silently).
// - A drag coefficient, a record value or a twin parameter that is NaN or infinite is a
//   ValueError naming it (NaN would make every comparison false and report 0 km). A record
//   value that is not a number, or a competitor's drag coefficient, reference area or mass that
//   is not one, is a TypeError naming it.
// - A stage without a default prim is a usd::Error naming the file.
//
// Stateless: each call opens the stage anew and only reads it. The twin is read under its
// shared lock. No logging.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "velmor/support/value.hpp"
#include "velmor/usd/prim.hpp"

namespace velmor::ev_range {

inline constexpr double _GRAVITY = 9.81;                      // m/s²
inline constexpr double _DEFAULT_AIR_DENSITY = 1.225;         // kg/m³
inline constexpr double _DEFAULT_HIGHWAY_SPEED_MPS = 33.33;   // m/s
inline constexpr double _DEFAULT_DRIVETRAIN_EFFICIENCY = 0.85;
inline constexpr double _DEFAULT_AUX_POWER_KW = 0.7;
inline constexpr double _SEGMENT_CDA_MAJOR = 0.9;             // m²
inline constexpr double _SEGMENT_CDA_AVERAGE = 0.85;          // m²

struct CompetitorRange {
  Value name;       // the display name as read (null when its attribute has no value)
  Value cd;         // as read
  double cda = 0;   // m², 3 decimals
  double range_km = 0;
  double delta_km = 0;  // own range minus the competitor's (positive: the product goes further)

  Value to_value() const;
};

struct RangeReport {
  Value product;  // the record's "name" when set, else the default prim's name
  double cd = 0;
  double cda = 0;
  double range_km = 0;
  double battery_kwh = 0;
  double crr = 0;
  double aux_power_kw = 0;
  double highway_speed_kmh = 0;
  std::string segment_verdict;
  Value mass_kg;       // the record's values, as they stand
  Value frontal_area;
  std::vector<CompetitorRange> competitors;
  double sensitivity_per_0_01_cd = 0;
  double range_at_target_cd = 0;
  Value target_cd;

  Value to_value() const;
};

// ValueError "Product missing required parameters for the range model: mass, target_cd — set
// them with set-param (e.g. set-param mass=1800 frontal_area=2.2)" when "mass", "frontal_area"
// or "target_cd" is absent or empty; nothing is opened then. usd::Error from the stage.
RangeReport range_competitiveness(const Mapping& vehicle, const std::filesystem::path& usd_path, double cd);

// "competitive within segment", "above segment average — ..." above 0.85 m², "significantly
// above segment — ..." above 0.9 m².
std::string _segment_verdict(double cda);

// The attribute's value as a double (a number as it is, a truth value as 1 or 0, a text parsed
// with blanks around it allowed), or `fallback` when the prim has no such attribute or it has
// no value. ValueError for text that is not a number or a value that is not finite, TypeError
// for any other kind; both name the attribute's path.
double _read_double(const usd::Prim& prim, const std::string& name, double fallback);

// What one call binds the estimate to: the product's conditions and its own defaults for the
// rolling resistance and the battery.
struct DriveConditions {
  double air_density = _DEFAULT_AIR_DENSITY;
  double highway_speed_mps = _DEFAULT_HIGHWAY_SPEED_MPS;
  double drivetrain_efficiency = _DEFAULT_DRIVETRAIN_EFFICIENCY;
  double aux_power_kw = _DEFAULT_AUX_POWER_KW;
  double crr = 0.009;
  double battery_kwh = 100.0;
};

// The range in km of a vehicle of drag area `cda` (m²) and mass `m` (kg) under `bound`;
// `crr_` and `batt` (kWh) default to the bound product's own.
double _est_range_km(const DriveConditions& bound, double cda, double m, std::optional<double> crr_ = std::nullopt,
                     std::optional<double> batt = std::nullopt);

}  // namespace velmor::ev_range
