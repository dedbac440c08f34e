#pragma once
// Run provenance: the canonical JSON form, the one fingerprint per run, and the provenance
// record that carries every input of that fingerprint beside the run's timestamps.
//
//   std::string fp = provenance::compute_run_fingerprint({
//       .image_digest = "repo@sha256:…", .case_yaml = case_text, .parameters = snapshot});
//   ProvenanceRecord rec = provenance::build_provenance_record(
//       "velmor/cfd:1.2", case_text, geometry_files, {.solver_cert = "verified"});
//   rec = provenance::with_attribution(std::move(rec), Mapping{{"submitter", "ana"}});
//   std::string text = provenance::canonical_json(value);   // what fingerprints hash
//
// Canonical JSON is one line of printable ASCII: mapping entries sorted by their keys' own order
// (text by code point, numbers by value, booleans as 0 and 1; text mixed with numbers, or null
// beside any other key, is a TypeError), each key then written as the JSON string of its text
// (10 -> "10", 1.5 -> "1.5", true -> "True", null -> "None"); floats fixed-point rounded to six
// decimals (exact value, ties to even) with trailing zeros and point removed, zero as 0, a
// negative value that rounds to zero as -0, nan, inf and -inf bare; integers of any size as
// digits; texts as ASCII-escaped JSON strings; timestamps as their display text.
//
// Choices made here:
// - A timestamp's display text is the date "2024-05-01", or the date-time
//   "2024-05-01 10:00:00[.ffffff][+HH:MM]" that its YAML source text denotes (fraction cut to
//   six digits, "Z" as +00:00, "-5" as -05:00); a text that is no YAML timestamp is kept as is.
// - Nesting deeper than 1000 levels is refused with a ValueError rather than risking the stack.
#include <string>

#include "velmor/support/value.hpp"

namespace velmor::provenance {

// The canonical JSON text of `value`. TypeError for a mapping whose keys cannot be ordered.
std::string canonical_json(const Value& value);

}  // namespace velmor::provenance
