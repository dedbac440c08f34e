#pragma once
// The results history: one "|"-joined line per results save, kept in the string array
// `resultsHistory` of the layer that received the values.
//
//   std::string line = product_twin::build_history_entry({
//       .now = "2026-03-05T14:07:09.250000+00:00", .ts = instant,
//       .history_prefix = "domain=dynamics", .kpi_order = {"peak_lateral_g", "yaw_gain"},
//       .kpis = Mapping{{"peak_lateral_g", 0.912}, {"yaw_gain", 2450000.0}},
//       .solver = "vd-sim", .provenance = Mapping{{"fingerprint", "sha256:9f2c4e1ab37d..."}}});
//   // 2026-03-05T14:07:09.250000+00:00|domain=dynamics|local=2026-03-05T15:07:09.250000+01:00|
//   // tz=Europe/Berlin|peak_lateral_g=0.912000|yaw_gain=2.450000e+06|solver=vd-sim|run=9f2c4e1ab37d
//
//   for (const HistoryRecord& r : product_twin::load_product_history("products/car/car.usda"))
//     r.get("timestamp"), r.get("domain"), r.get("cd") ...        // see history_record.hpp
//
// The fields, in order: the UTC time; the domain's history prefix; "local=" the writer's local
// time; "tz=" its zone name; key=value per KPI of the write that has a value (six decimals,
// exponent form from 1e6 up and below 0.001); "solver=" when there is a solver; the extra
// metadata as key=value; "override_<name>=<value>" per overridden parameter; "run=" and the
// first 12 characters after the last ":" of a "sha256:" fingerprint. Texts are written in the
// system's plain text form (True, None, 80, 0.35, 1e-05).
//
// Choices made here:
// - No value may forge a field: every field is written with "|" and line breaks (those of
//   Python's splitlines: \n \r \v \f \x1c-\x1e U+0085 U+2028 U+2029) replaced by a space.
//   Lines already stored are read as they are.
// - A parameter snapshot that is overridden but holds no `value` is a ValueError.
// - Only an array of texts counts as stored history; an attribute of another type holds none.
// - Date-times in field 1 are read in the ISO 8601 forms of iso_time.hpp.
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "velmor/core/product_twin/history_record.hpp"
#include "velmor/core/run_files.hpp"
#include "velmor/support/value.hpp"

namespace velmor::product_twin {

// What one results save hands to its history line.
struct HistoryLineInputs {
  std::string now{};                     // field 1, written as given
  run_files::Instant ts{};               // the save's instant: the writer's local time and zone
  std::string history_prefix{};          // field 2: "domain=aero" or "type=aero"
  std::vector<std::string> kpi_order{};  // the write's KPI keys, in write order
  Mapping kpis{};                        // KPI key -> value; null counts as absent
  std::string solver{};                  // "" for none
  Mapping extra_meta{};
  Mapping parameters{};                  // name -> snapshot {value, default, path, override}
  Mapping provenance{};                  // only `fingerprint` is read
};

// The line of one save. ValueError or TypeError when a KPI value is no number, TypeError when
// a snapshot is not a mapping, ValueError when an overridden one holds no `value`.
std::string build_history_entry(const HistoryLineInputs& in);

// A KPI value in the line's number form: "0.912000", "2.450000e+06", "-0.000000", "nan", "inf".
std::string kpi_number_text(double v);

// The lines parsed (sharing one key table) and sorted by their keys (stable: equal keys keep
// their order).
std::vector<HistoryRecord> parse_history(std::span<const std::string> lines);

// The twin's history, sorted: the stored lines of the "prototype" and then the "benchmark"
// layer; when neither holds any, the composed `resultsHistory` of the product record.
// usd::Error when the root does not read.
std::vector<HistoryRecord> load_product_history(const std::filesystem::path& usda_path);

}  // namespace velmor::product_twin
