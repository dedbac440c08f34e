#pragma once
// Run provenance: the canonical JSON form, the one fingerprint per run, and the provenance
// record that carries every input of that fingerprint beside the run's timestamps.
//
//   std::string fp = provenance::compute_run_fingerprint(
//       {.image_digest = "repo@sha256:…", .case_yaml = case_text, .parameters = snapshot});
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
// - Docker's answer to the digest query is decoded as UTF-8 with ill-formed bytes replaced, as
//   all Docker output is, rather than failing the record.
// - Nesting deeper than kMaxJsonDepth is refused (support/value.hpp).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/support/value.hpp"

namespace velmor::provenance {

// The canonical JSON text of `value`. TypeError for a mapping whose keys cannot be ordered.
std::string canonical_json(const Value& value);
std::string canonical_json(const Mapping& mapping);  // without wrapping a copy in a Value

// ---------------------------------------------------------------- fingerprint

// Everything that defines a run's inputs. Empty texts stand for "none".
struct FingerprintInputs {
  std::string image_digest{};    // as get_image_digest answers it
  std::string solver_version{};
  std::string solver_cert{};     // the certificate word
  std::string case_yaml{};       // the exact case text
  Mapping parameters{};          // the parameter snapshot
  std::string geometry_hash{};   // 64 bare hex digits
  std::string mesh_cache = "none";
};

// The case as the fingerprint sees it, the case text read as YAML: {} for empty text, the
// document when it is a mapping, {"case": document} for any other document (null for blanks or
// comments only), {"raw_case_yaml": text} when the text cannot be read.
Value case_mapping(std::string_view case_yaml);

// SHA-256, as 64 lowercase hex digits, of the canonical JSON of the payload {case, geometry,
// image, mesh_cache, parameters, solver_cert, solver_version} (mesh_cache "" counts as
// "none"). TypeError for keys that cannot be ordered in the case or the parameters.
std::string compute_run_fingerprint(const FingerprintInputs& inputs);

// SHA-256 over the concatenated SHA-256 hex digests of the readable files, taken in path order
// (component by component, by code point; a file listed twice counts twice). std::nullopt
// when no file is readable.
std::optional<std::string> geometry_hash(const std::vector<std::filesystem::path>& files);

// The image's digest as Docker prints it (trimmed): its first repository digest
// ("repo@sha256:…"), else its image id ("sha256:…"). std::nullopt when Docker is missing, does
// not answer within 10 seconds, or knows no such image, and for a reference that image_tools
// refuses to put on a command line (empty, starting with "-", white space or control
// characters). process::StartError when docker cannot be started for another reason.
std::optional<std::string> get_image_digest(std::string_view image);

// ---------------------------------------------------------------- provenance record

// Insertion-ordered, text values: fingerprint ("sha256:…"), solver_image (digest or
// "unknown"), case_yaml, mesh_cache, timestamp (UTC), timestamp_local, timestamp_zone,
// solver_cert, and only when known solver_version, geometry ("sha256:…"), parameters (their
// canonical JSON), attribution_submitter and, beside it, attribution_job.
using ProvenanceRecord = Mapping;

struct RecordOptions {
  Mapping parameters{};
  std::string solver_version{};
  std::string solver_cert = "missing";
  std::string mesh_cache = "none";
  Mapping attribution{};  // "submitter" and "job"
};

// A new record for a run of `image` with `case_yaml` (asks Docker for the digest, hashes the
// geometry files, stamps the current instant). Raises what get_image_digest and the
// fingerprint raise; no record is made then.
ProvenanceRecord build_provenance_record(std::string_view image, std::string_view case_yaml,
                                         const std::vector<std::filesystem::path>& geometry_files = {},
                                         const RecordOptions& options = {});

// `provenance` with the attribution applied: unchanged when `attribution` is empty; a full new
// record of `image` and `case_yaml` (with every other input at its default) when `provenance`
// is empty and `attribution` is not. The attribution's "submitter" (display text, stripped)
// is recorded only when not blank, its "job" only beside a submitter; neither is hashed.
ProvenanceRecord with_attribution(ProvenanceRecord provenance, const Mapping& attribution,
                                  std::string_view image = "", std::string_view case_yaml = "");

}  // namespace velmor::provenance
