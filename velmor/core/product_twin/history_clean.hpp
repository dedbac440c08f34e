#pragma once
// Maintenance of a twin's results history, in its "prototype" layer (the root layer of a flat
// twin).
//
//   CleanSummary s = product_twin::clean_history("products/car/car.usda");      // trim, 90 days
//   // {status: ok, before: 5, after: 2, duplicates_removed: 1, old_removed: 2, prototype_cleared: False}
//   product_twin::clean_history(root, 0);                                        // wipe
//   product_twin::clean_history(root, 30, at);                                   // clock given
//
// Trim (keep_days other than 0): exact duplicate lines go first (the first of each stays in
// its place), then every line dated before the cutoff, today's UTC date minus keep_days days
// (a negative keep_days puts it after today). A line's date is its first ten characters when
// they read DDDD-DD-DD, else the first eight as DDDD-DD-DD when they are digits (the compact
// form of older lines); D is any Unicode decimal digit and the digits are not checked to form
// a calendar date. Undated lines stay; dates compare as text.
//
// Wipe (keep_days 0): the history becomes empty; every velmor:current:* value becomes 0.0 (or
// "" where the attribute's type refuses 0.0), except velmor:current:last_updated; an existing
// simulationStatus becomes "CLEAN" and existing lastUpdated and lastModifiedBy ""; every
// velmor:provenance:* and velmor:run:* value becomes "". Targets, origin markers, product
// parameters, velmor:aiAuthored, the baseline history and every other layer stay as they were.
//
// Both modes edit only the cleaned layer's spec of the default prim (resultsHistory is created
// there as a string array when missing, nothing else is created) and save that layer, also when
// nothing changed. A layer without that spec is answered with the error record
// {status: error, error: "Prim /Car not found"}; nothing is written then. Nothing is logged.
//
// Choices made here:
// - A "prototype" layer that the root lists but whose file is missing is a FileNotFoundError
//   (layout.hpp, layer_to_write); the root layer is not cleaned instead.
// - A cutoff outside the years 1 to 9999 is a ValueError, raised before any line is examined.
// - The instant of the call can be given (`now`), so that a caller or a test fixes the cutoff.
// - Every edit is checked before the first is made (prim_edits.hpp): an attribute that refuses
//   both 0.0 and "" raises usd::Error with the layer untouched.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velmor/core/run_files.hpp"
#include "velmor/support/value.hpp"

namespace velmor::product_twin {

struct CleanSummary {
  std::string status = "ok";  // "ok", or "error" with `error`
  std::string error{};
  std::int64_t before = 0;
  std::int64_t after = 0;
  std::int64_t duplicates_removed = 0;
  std::int64_t old_removed = 0;
  bool prototype_cleared = false;
  // {status, before, after, duplicates_removed, old_removed, prototype_cleared}, or
  // {status, error} for the error record.
  Value to_value() const;
};

// usd::Error when the root does not read or the save fails.
CleanSummary clean_history(const std::filesystem::path& usda_path, std::int64_t keep_days = 90,
                           std::optional<run_files::Instant> now = std::nullopt);

// The date text of a history line ("2026-03-05", or "2025-12-01" from "20251201T101500..."),
// or std::nullopt when it carries none.
std::optional<std::string> history_line_date(std::string_view line);

}  // namespace velmor::product_twin
