#pragma once
// The run record file (part of run_files): each run stored as a standalone USD file,
// "result.usda" in the run's own directory, never composed into the twin.
//
//   RunWriteResult r = run_files::write_run_record("products/car/car.usda", result, "aero",
//                                                  "aero-rans", {.provenance = record});
//   // r.status "written", r.layer ".../simulation_runs/aero-rans/20260419T051010123456/result.usda",
//   // r.run_id "run_20260419T051010123456", r.attributes_written 7
//
// The file holds three prims and nothing else: /<product> (Xform; the name of the twin's
// default prim), /<product>/SimulationRuns (Scope) and /<product>/SimulationRuns/<run id>
// (Scope), which carries every attribute, each custom and varying, as default values:
//   velmor:run:domain, velmor:run:solver, velmor:run:timestamp (UTC, ISO 8601),
//   velmor:run:timestamp_local, velmor:run:timestamp_zone             strings, not counted
//   velmor:run:<key>      each result value that is not null, a list or a mapping: bool, int
//                         (int64 beyond 32 bits), double, or else string (its plain text)
//   velmor:kpi:<kpi>      double, each KPI value platform::extract_kpis finds for the domain
//   velmor:run:provenance:<key>   string, each provenance value that is not null/list/mapping
//   velmor:run:parameters         string, canonical JSON of the parameter snapshot
//   velmor:run:assumptions:<name>:value (string for text, else double) and :unit (string),
//                         not counted
// attributes_written counts the result values, KPI values and provenance entries written and
// one for the parameter snapshot. The run directory is platform::run_dir of the root's parent
// directory (as given), the solver and the timestamp text "%Y%m%dT%H%M%S%f"; an existing
// record there is cleared and rewritten, never merged.
//
// Skipped, with nothing written: "root USD not found: <path>", "root stage has no defaultPrim",
// "cannot open/create layer <path>: <what failed>" (usd::Layer::CreateNew's reason). A result
// value that the layer refuses (a key that is no valid name, say) is left out and not counted.
// Everything else raises and leaves any earlier record file as it was: a twin that does not
// read, a KPI value that is no number, a run id that is no valid prim name, a failed save
// (usd::Error) — never a "written" answer.
//
// Concurrency: the twin is read under its shared lock, as every reader reads it, and without a
// lock file, so a twin in a folder the caller cannot write still gets its records. Writers of
// one record path in this process share its layer object and take turns from finding that
// layer to its save; between processes the later save of a record path wins.
//
// Choices made here:
// - An integer beyond 32 bits is written as int64; one beyond 64 bits cannot be written and is
//   left out like any refused value.
// - An assumption whose value is null, a list or a mapping writes no ":value"; a unit that is
//   not text is written as its plain text form, a null unit counts as none.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "velmor/core/run_files.hpp"
#include "velmor/support/value.hpp"

namespace velmor::run_files {

struct RunRecordOptions {
  Mapping provenance{};                 // the run's ProvenanceRecord
  Mapping assumptions{};                // name -> {value, unit}
  Mapping parameters{};                 // the parameter snapshot
  std::optional<Instant> timestamp{};   // the run's instant; the current UTC time when absent
  std::string run_id{};                 // "" makes one from the timestamp
};

struct RunWriteResult {
  std::string status;                  // "written" or "skipped"
  std::string reason{};                // when skipped
  std::optional<std::string> layer{};  // the record file's path when written
  std::string run_id{};
  std::int64_t attributes_written = 0;
  // {status, [reason,] layer, run_id, attributes_written}; layer null when skipped.
  Value to_value() const;
};

RunWriteResult write_run_record(const std::filesystem::path& usda_path, const Mapping& result,
                                const std::string& domain, const std::string& solver,
                                const RunRecordOptions& options = {});

// "run_" followed by the instant as "%Y%m%dT%H%M%S%f": run_20260419T051010123456.
std::string make_run_id(Instant ts_utc);

// The instant as "%Y%m%dT%H%M%S%f": 20260419T051010123456.
std::string compact_timestamp(Instant ts_utc);

}  // namespace velmor::run_files
