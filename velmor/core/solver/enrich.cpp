/*
 * Makes thin registry entries whole from their contracts and keeps the results in a cache shared
 * by the whole process. enrich checks the cache under its mutex and notes the generation. It then
 * reads the contract with the lock released, from an HTTP endpoint or from an image through
 * Docker. remember stores the result only if no invalidation raised the generation in the
 * meantime. invalidate_solver_cache erases records, raises the generation and also drops the
 * KPI-to-domains map. The Docker helpers at the end call Docker directly on every call and do not
 * use the cache.
 */
#include "velmor/core/solver/enrich.hpp"

#include <chrono>
#include <mutex>

#include "velmor/core/image_tools/docker_client.hpp"
#include "velmor/core/solver/kpi_schemas.hpp"
#include "velmor/core/solver/record_text.hpp"
#include "velmor/support/http.hpp"
#include "velmor/support/keyed_hash.hpp"
#include "velmor/support/log.hpp"
#include "velmor/support/process.hpp"
#include "velmor/support/text.hpp"
#include "velmor/support/yaml.hpp"

namespace velmor::solver {
namespace {

using namespace std::chrono_literals;

// Upper bound on an endpoint contract body: 1 MiB.
constexpr size_t kMaxContractBytes = size_t{1} << 20;
// The presence check reads only the exit status.
constexpr size_t kPresenceOutputCap = 64 * 1024;

// The enriched-record cache, shared by every thread of the host. `generation` changes with
// every invalidation, so a record built across one is not stored.
struct EnrichedCache {
  std::mutex mutex;
  // Thin entries stored here are aliasing pointers that keep their registry snapshot alive.
  KeyedMap<std::string, RecordPtr> records;
  uint64_t generation = 0;
};

EnrichedCache& enriched_cache() {
  static EnrichedCache cache;
  return cache;
}

// When the generation has moved, the record is handed back but not stored. emplace never
// overwrites, so if another thread stored a record first, that record is returned and every caller
// shares it.
RecordPtr remember(const std::string& alias, RecordPtr record, uint64_t generation) {
  EnrichedCache& cache = enriched_cache();
  std::lock_guard lock(cache.mutex);
  if (cache.generation != generation) return record;
  return cache.records.emplace(alias, std::move(record)).first->second;
}

// The registry's own facts, set over the contract's record: `where` is "image" or "endpoint".
void add_registry_facts(Mapping& record, const Value& entry, const char* where, const Value& tier,
                        const Value& origin) {
  // The registry's image or endpoint, tier and origin replace whatever the contract's record held
  // under those keys.
  record.set(where, entry.get(where));
  record.set("tier", tier);
  record.set("origin", origin);
  for (const char* key : {"alias", "cert"}) {
    if (const Value* v = entry.find(key)) record.set(key, *v);
  }
}

bool is_filled_text(const Value& v) { return v.is_string() && !v.as_string().empty(); }

// The enrichment of one alias; `registry` is the merged registry when the caller holds it.
RecordPtr enrich(const std::string& alias, RecordPtr registry) {
  // A cache hit returns before the registry is read.
  EnrichedCache& cache = enriched_cache();
  uint64_t generation;
  {
    std::lock_guard lock(cache.mutex);
    if (auto it = cache.records.find(alias); it != cache.records.end()) return it->second;
    // The generation is taken now so that remember can detect an invalidation made during the slow
    // contract read.
    generation = cache.generation;
  }
  if (!registry) registry = _registry();
  const Value* entry = registry->find(alias);
  if (entry == nullptr || !entry->truthy()) return nullptr;
  // Aliasing constructor: it points at the entry but owns the whole registry.
  RecordPtr thin(registry, entry);  // shares the registry snapshot it lives in

  const Value* tier_value = entry->find("tier");
  // For example, tier "builtin" with no origin gives origin "internal"; with no tier at all the
  // result is "community" and "external".
  const Value tier = tier_value ? *tier_value : Value("community");
  const Value* origin_value = entry->find("origin");
  const Value origin = origin_value ? *origin_value : Value(tier == Value("builtin") ? "internal" : "external");

  // When both endpoint and image are set, the endpoint is used.
  if (entry->get("endpoint").truthy()) {
    std::optional<Value> record = _enrich_from_endpoint(*entry, tier, origin);
    // An endpoint failure is not cached, so the next query fetches again.
    if (!record) return thin;
    return remember(alias, std::make_shared<const Value>(std::move(*record)), generation);
  }
  const Value& image = entry->get("image");
  if (!is_filled_text(image)) return thin;
  // An absent image caches the thin entry, so after a pull the alias must be invalidated before it
  // is enriched.
  if (!_image_available_locally(image.as_string())) return remember(alias, thin, generation);
  std::optional<Value> record = extract_solver_manifest(image.as_string());
  // Refusals (status "error") and empty records fall back to the thin entry, uncached.
  if (!record || !record->is_mapping() || !record->truthy() || record->get("status") == Value("error")) {
    return thin;
  }
  add_registry_facts(record->as_mapping(), *entry, "image", tier, origin);
  return remember(alias, std::make_shared<const Value>(std::move(*record)), generation);
}

}  // namespace

RecordPtr get_solver_config(const std::string& alias) { return _enrich_config(alias); }

RecordPtr _enrich_config(const std::string& alias) { return enrich(alias, nullptr); }

std::optional<Value> _enrich_from_endpoint(const Value& base, const Value& tier, const Value& origin) {
  const Value& endpoint = base.get("endpoint");
  if (!is_filled_text(endpoint)) return std::nullopt;
  std::optional<ContractDocument> contract = _fetch_endpoint_manifest(endpoint.as_string());
  // A document with no `name` is rejected before normalisation.
  if (!contract || !contract->document.truthy() || !contract->document.find("name")) return std::nullopt;
  Value record = _normalize_manifest(contract->document, std::nullopt, contract->version_text);
  if (record.get("status") == Value("error")) return std::nullopt;
  add_registry_facts(record.as_mapping(), base, "endpoint", tier, origin);
  return record;
}

std::optional<ContractDocument> _fetch_endpoint_manifest(const std::string& endpoint) {
  std::string base = endpoint;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto failed = [&](const std::string& details) {
    log::solver.debug(fmt("Endpoint manifest fetch failed for %s", endpoint) + "\n" + details);
    return std::nullopt;
  };
  http::Result response = http::get(base + "/solver.yaml", {.timeout = 10s,
                                                            .connect_timeout = 10s,
                                                            .follow_redirects = false,
                                                            .max_body_bytes = kMaxContractBytes});
  // answered() is false when no response came at all; succeeded() then checks the HTTP status.
  if (!response.answered()) return failed(response.error);
  if (!response.succeeded()) return failed("HTTP status " + std::to_string(response.status));
  ContractDocument contract;
  try {
    contract = parse_contract(text::decode_utf8(response.body));
  } catch (const yaml::ParseError& e) {
    return failed(e.what());
  }
  // A document that parsed but is not a mapping is rejected without a log line.
  if (!contract.document.is_mapping()) return std::nullopt;
  return contract;
}

RecordPtr _all_solvers() { return _registry(); }

SolverRecords _all_enriched() {
  RecordPtr registry = _registry();
  SolverRecords out;
  for (const auto& [alias, entry] : registry->as_mapping()) {
    // The registry already read is passed along, so enrich does not reread it for each alias.
    RecordPtr record = enrich(alias.as_string(), registry);
    if (record && record->truthy()) out.emplace_back(alias.as_string(), std::move(record));
  }
  return out;
}

std::vector<std::string> all_solver_aliases() {
  RecordPtr registry = _registry();
  std::vector<std::string> out;
  for (const auto& [alias, entry] : registry->as_mapping()) out.push_back(alias.as_string());
  return out;
}

// The generation rises even for a single alias, so a build in flight for any alias is kept out of
// the cache.
void invalidate_solver_cache(const std::optional<std::string>& alias) {
  {
    EnrichedCache& cache = enriched_cache();
    std::lock_guard lock(cache.mutex);
    if (alias) {
      cache.records.erase(*alias);
    } else {
      cache.records.clear();
    }
    ++cache.generation;
  }
  // Called after this cache's lock is released; the KPI map is derived from enriched records.
  _drop_kpi_domains_cache();
}

bool _image_available_locally(const std::string& image) {
  image_tools::docker_client::Run r =
      image_tools::docker_client::run({"image", "inspect", image}, image, 5s, std::nullopt, kPresenceOutputCap);
  // Present only when Docker ran to completion and exited with 0.
  return r.outcome == image_tools::docker_client::Outcome::completed && r.returncode == 0;
}

std::optional<std::string> _get_image_digest(const std::string& image) {
  image_tools::docker_client::Run r;
  try {
    // A Docker process that could not start yields nullopt.
    r = image_tools::docker_client::run({"image", "inspect", image, "--format", "{{json .RepoDigests}}"}, image, 10s);
  } catch (const process::StartError&) {
    return std::nullopt;
  }
  if (r.outcome != image_tools::docker_client::Outcome::completed || r.returncode != 0) return std::nullopt;
  Value digests;
  try {
    digests = Value::parse_json(r.out);
  } catch (const ValueError&) {
    return std::nullopt;
  }
  if (!digests.is_list()) return std::nullopt;
  // RepoDigests entries have the form "repo@sha256:<hex>": "reg/x@sha256:ab12" gives "ab12". The
  // first entry containing the marker wins.
  static constexpr std::string_view kMarker = "@sha256:";
  for (const Value& d : digests.as_list()) {
    if (!d.is_string()) continue;
    size_t at = d.as_string().find(kMarker);
    if (at != std::string::npos) return text::strip(d.as_string().substr(at + kMarker.size()));
  }
  return std::nullopt;
}

std::optional<std::string> _availability(const std::string& /*alias*/, const std::vector<const Value*>& sources) {
  std::string image;
  std::string endpoint;
  for (const Value* record : sources) {
    if (record == nullptr) continue;
    if (image.empty() && is_filled_text(record->get("image"))) image = record->get("image").as_string();
    if (endpoint.empty() && is_filled_text(record->get("endpoint"))) endpoint = record->get("endpoint").as_string();
  }
  // An endpoint counts as available without contacting it.
  if (!endpoint.empty()) return std::nullopt;
  if (!image.empty() && _image_available_locally(image)) return std::nullopt;
  return "not present";
}

}  // namespace velmor::solver
