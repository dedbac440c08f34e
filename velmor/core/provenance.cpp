/*
 * Builds run provenance: a SHA-256 fingerprint over a canonical JSON payload of the run's inputs,
 * plus a record of the solver image, case, timestamps and attribution. One pyjson dialect fixes
 * sorted keys and the renderings of floats, keys and timestamps, so equal inputs serialize to the
 * same bytes. The geometry hash orders files by path components before hashing. The image digest
 * comes from at most two docker queries.
 */
#include "velmor/core/provenance.hpp"

#include <cmath>

#include "velmor/core/image_tools/docker_client.hpp"
#include "velmor/core/run_files.hpp"
#include "velmor/support/crypto.hpp"
#include "velmor/support/errors.hpp"
#include "velmor/support/files.hpp"
#include "velmor/support/pyjson.hpp"
#include "velmor/support/pytext.hpp"
#include "velmor/support/text.hpp"
#include "velmor/support/yaml.hpp"

namespace velmor::provenance {
namespace fs = std::filesystem;
namespace {

// Floats get six decimals with trailing zeros trimmed: 0.28 becomes "0.280000" and then "0.28",
// and 2.0 becomes "2." and then "2"; -0.0 compares equal to 0 and also gives "0".
std::string float_text(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  if (d == 0) return "0";
  std::string fixed = pytext::fixed(d, 6);
  std::string_view s = fixed;
  s = s.substr(0, s.find_last_not_of('0') + 1);
  if (s.back() == '.') s.remove_suffix(1);
  return std::string(s);
}

// A timestamp as the date or date-time it denotes; one that denotes none (only a hand-built
// Value can) as its text.
std::string timestamp_text(const Value& ts) {
  try {
    return yaml::timestamp_display(ts);
  } catch (const ValueError&) {
    return ts.timestamp_text();
  }
}

// Non-string keys are written in Python's spelling (True, False, None, the float's repr) so they
// can serve as JSON object keys; lists and mappings have no key form.
std::string key_text(const Value& key) {
  switch (key.kind()) {
    case Value::Kind::String: return key.as_string();
    case Value::Kind::Int: return key.int_text();
    case Value::Kind::Float: return pytext::float_repr(key.as_float());
    case Value::Kind::Bool: return key.as_bool() ? "True" : "False";
    case Value::Kind::Null: return "None";
    case Value::Kind::Timestamp: return timestamp_text(key);
    default: throw TypeError("a list or mapping cannot be a key");
  }
}

// A path's components as the geometry order compares them: the text split at "/", with the
// empty and "." components that name nothing dropped (a leading "" marks an absolute path).
std::vector<std::string> path_components(const fs::path& path) {
  std::vector<std::string> parts;
  std::string_view text = path.native();
  for (size_t start = 0;;) {
    size_t end = text.find('/', start);
    std::string_view part = text.substr(start, end == std::string_view::npos ? end : end - start);
    // Only the first component may be empty, where it marks an absolute path, and "." is dropped
    // everywhere: "/a/./b//c" gives "", "a", "b", "c".
    if (start == 0 ? part != "." : !(part.empty() || part == ".")) parts.emplace_back(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

// One Docker query; std::nullopt when it gives nothing. `final` is set when asking again is
// pointless: no docker, no answer in time, or a reference docker must not see.
std::optional<std::string> inspect(std::string_view image, const char* format, bool& final) {
  namespace docker = image_tools::docker_client;
  docker::Run r = docker::run({"image", "inspect", std::string(image), "--format", format}, image,
                              std::chrono::seconds(10));
  // Any outcome other than completed tells the caller to skip a second query; a nonzero exit or
  // empty output only makes this one query empty.
  final = r.outcome != docker::Outcome::completed;
  if (final || r.returncode != 0) return std::nullopt;
  std::string out = text::strip(r.out);
  if (out.empty()) return std::nullopt;
  return out;
}

// The attribution member as text: "" when missing or empty, else its display text, stripped.
std::string attribution_text(const Mapping& attribution, const char* key) {
  const Value* v = attribution.find(key);
  // A value that is not truthy counts as missing, just as an absent key does.
  if (v == nullptr || !v->truthy()) return {};
  std::string shown = v->is_timestamp() ? timestamp_text(*v) : pytext::str(*v);
  return text::strip(text::decode_utf8(shown));
}

void apply_attribution(ProvenanceRecord& record, const Mapping& attribution) {
  std::string submitter = attribution_text(attribution, "submitter");
  // A job is recorded only alongside a submitter; without a submitter neither field is set.
  if (submitter.empty()) return;
  record.set("attribution_submitter", submitter);
  if (std::string job = attribution_text(attribution, "job"); !job.empty())
    record.set("attribution_job", job);
}

// The payload's canonical JSON written field by field (its keys in their sorted order), with
// the parameters' canonical JSON spliced in: the snapshot is neither copied nor written twice.
std::string payload_json(const FingerprintInputs& in, std::string_view parameters_json) {
  std::string case_json = canonical_json(case_mapping(in.case_yaml));
  std::string out;
  out.reserve(case_json.size() + parameters_json.size() + in.geometry_hash.size() +
              in.image_digest.size() + in.mesh_cache.size() + in.solver_cert.size() +
              in.solver_version.size() + 128);  // (plus escapes; a rare overflow just grows)
  // Fields are written in sorted key order (case, geometry, image, mesh_cache, parameters,
  // solver_cert, solver_version), matching what sort_keys produces for the same mapping.
  out += "{\"case\":";
  out += case_json;
  auto field = [&out](const char* key, std::string_view value_json) {
    out += ",\"";
    out += key;
    out += "\":";
    out += value_json;
  };
  field("geometry", pyjson::quote(in.geometry_hash));
  field("image", pyjson::quote(in.image_digest));
  // An empty mesh cache is hashed as "none", so "" and "none" give the same fingerprint.
  field("mesh_cache", pyjson::quote(in.mesh_cache.empty() ? "none" : in.mesh_cache));
  field("parameters", parameters_json);
  field("solver_cert", pyjson::quote(in.solver_cert));
  field("solver_version", pyjson::quote(in.solver_version));
  out += '}';
  return out;
}

const pyjson::Dialect kCanonical{.sort_keys = true, .float_text = float_text,
                                 .key_text = key_text, .timestamp_text = timestamp_text};

}  // namespace

std::string canonical_json(const Value& value) { return pyjson::dumps_as(value, kCanonical); }

std::string canonical_json(const Mapping& mapping) { return pyjson::dumps_as(mapping, kCanonical); }

Value case_mapping(std::string_view case_yaml) {
  // Empty text gives an empty mapping; text that fails to parse is kept verbatim under
  // raw_case_yaml; a document that is not a mapping is wrapped, so "- a" gives {"case": ["a"]}.
  if (case_yaml.empty()) return Mapping{};
  Value doc;
  try {
    doc = yaml::load(case_yaml);
  } catch (const Error&) {
    return Mapping{{"raw_case_yaml", case_yaml}};
  }
  if (doc.is_mapping()) return doc;
  return Mapping{{"case", std::move(doc)}};
}

std::string compute_run_fingerprint(const FingerprintInputs& inputs) {
  return crypto::sha256_hex(payload_json(inputs, canonical_json(inputs.parameters)));
}

std::optional<std::string> geometry_hash(const std::vector<fs::path>& files) {
  std::vector<std::pair<std::vector<std::string>, const fs::path*>> ordered;
  for (const fs::path& f : files) ordered.emplace_back(path_components(f), &f);
  // Comparing component lists puts "a/b" (["a","b"]) before "a.txt", even though "." sorts before
  // "/" as text; stable_sort keeps equal paths in their input order.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string digests;
  for (const auto& [parts, file] : ordered) {
    try {
      digests += crypto::sha256_hex(files::read(*file));
    } catch (const Error&) {
      // an unreadable file is left out
    }
  }
  // When no file could be read, including when the list is empty, there is no hash rather than the
  // hash of empty text.
  if (digests.empty()) return std::nullopt;
  return crypto::sha256_hex(digests);
}

std::optional<std::string> get_image_digest(std::string_view image) {
  bool final = false;
  // The repository digest is preferred; the local image ID is asked for only when the first query
  // completed but gave nothing.
  if (auto digest = inspect(image, "{{index .RepoDigests 0}}", final)) return digest;
  if (final) return std::nullopt;
  return inspect(image, "{{.Id}}", final);
}

ProvenanceRecord build_provenance_record(std::string_view image, std::string_view case_yaml,
                                         const std::vector<fs::path>& geometry_files,
                                         const RecordOptions& options) {
  std::optional<std::string> digest = get_image_digest(image);
  std::optional<std::string> geometry = geometry_hash(geometry_files);
  // One instant feeds all three timestamps, so the UTC, local and zone fields describe the same
  // moment.
  run_files::Instant now = run_files::now_utc();
  std::string parameters_json = canonical_json(options.parameters);
  // A missing digest or geometry enters the fingerprint as "", while the record shows "unknown" or
  // omits geometry. The parameters JSON is hashed even when empty and is reused for the record, so
  // it is serialized once.
  std::string fingerprint = crypto::sha256_hex(payload_json(
      {.image_digest = digest.value_or(""),
       .solver_version = options.solver_version,
       .solver_cert = options.solver_cert,
       .case_yaml = std::string(case_yaml),
       .geometry_hash = geometry.value_or(""),
       .mesh_cache = options.mesh_cache},
      parameters_json));
  ProvenanceRecord record{
      {"fingerprint", "sha256:" + fingerprint},
      {"solver_image", digest.value_or("unknown")},
      {"case_yaml", case_yaml},
      {"mesh_cache", options.mesh_cache.empty() ? std::string("none") : options.mesh_cache},
      {"timestamp", run_files::utc_iso(now)},
      {"timestamp_local", run_files::local_iso(now)},
      {"timestamp_zone", run_files::local_zone_name(now)},
      {"solver_cert", options.solver_cert},
  };
  if (!options.solver_version.empty()) record.set("solver_version", options.solver_version);
  if (geometry) record.set("geometry", "sha256:" + *geometry);
  if (!options.parameters.empty()) record.set("parameters", std::move(parameters_json));
  apply_attribution(record, options.attribution);
  return record;
}

ProvenanceRecord with_attribution(ProvenanceRecord provenance, const Mapping& attribution,
                                  std::string_view image, std::string_view case_yaml) {
  if (attribution.empty()) return provenance;
  // An empty record is replaced by a fresh one built from the image and case alone, with no
  // geometry files and default options apart from the attribution.
  if (provenance.empty())
    return build_provenance_record(image, case_yaml, {}, {.attribution = attribution});
  apply_attribution(provenance, attribution);
  return provenance;
}

}  // namespace velmor::provenance
