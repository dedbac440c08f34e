#pragma once
// Enriched solver records: the thin registry entry of an alias made whole from its contract,
// kept in memory for the life of the process.
//
//   RecordPtr rec = solver::get_solver_config("aero-rans");   // nullptr: not registered
//   if (rec) use(rec->get("kpi_spec"));                         // shared: read, never change
//   for (const auto& [alias, record] : solver::_all_enriched()) ...   // registry order
//   solver::invalidate_solver_cache("aero-rans");               // after pulling its image
//   if (auto why = solver::_availability(alias, {rec.get()})) show(*why);  // "not present"
//
// The road of one query: a cached record is answered at once (no file, Docker or network
// access); otherwise the thin entry comes from the merged registry; an entry with an
// `endpoint` is enriched from the contract served at "<endpoint>/solver.yaml"; an entry with an
// `image` is enriched from the contract inside the image when Docker holds it locally; an image
// that is not present yields the thin entry, cached until the alias is invalidated. Every other
// failure (no usable contract) yields the thin entry uncached, so the next query tries again.
// The enriched record is the contract's record with `image` or `endpoint`, `tier` (the entry's,
// else "community"), `origin` (the entry's, else "internal" for the tier "builtin", else
// "external"), and the entry's `alias` and `cert` when it has them.
//
// Choices made here:
// - The cache is shared by every thread and guarded by a mutex; contracts are read without
//   holding it. An invalidation that comes while a record is being built keeps that record out
//   of the cache (it is still answered to its caller), so no stale record outlives it.
// - An endpoint contract is fetched from http or https addresses only, with TLS certificates
//   verified, no redirects, a 10-second time-out, and a body of at most 1 MiB; the body is
//   decoded as UTF-8 with invalid bytes replaced.
// - An entry whose `endpoint` or `image` is set but is not text is treated as having no usable
//   contract (the thin entry, uncached); an image reference that the Docker wrapper refuses as
//   malformed counts as not present.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velmor/core/solver/contract.hpp"
#include "velmor/core/solver/registry_files.hpp"
#include "velmor/support/value.hpp"

namespace velmor::solver {

// Alias -> record, in the merged registry's order.
using SolverRecords = std::vector<std::pair<std::string, RecordPtr>>;

// The record of `alias` (enriched, or the thin entry when it cannot be enriched), or nullptr
// when the merged registry has no non-empty entry for it.
RecordPtr get_solver_config(const std::string& alias);
RecordPtr _enrich_config(const std::string& alias);

// The record of an endpoint solver, or nullopt when its endpoint serves no usable contract
// (the caller then keeps the thin entry `base`).
std::optional<Value> _enrich_from_endpoint(const Value& base, const Value& tier, const Value& origin);

// The contract served below `endpoint` (a mapping), or nullopt; failures are logged at debug level.
std::optional<ContractDocument> _fetch_endpoint_manifest(const std::string& endpoint);

// The merged registry (shared).
RecordPtr _all_solvers();

// Every alias of the merged registry with a non-empty record, in registry order.
SolverRecords _all_enriched();

std::vector<std::string> all_solver_aliases();

// Forgets the cached record of `alias` (nullopt: of every alias) and the KPI-to-domains map.
void invalidate_solver_cache(const std::optional<std::string>& alias = std::nullopt);

// True when Docker holds the image locally (`docker image inspect`, 5 s).
bool _image_available_locally(const std::string& image);

// The bare hex SHA-256 of the image's first repository digest, or nullopt.
std::optional<std::string> _get_image_digest(const std::string& image);

// nullopt when the solver can run here (an endpoint, or an image Docker holds), else
// "not present". Each of image and endpoint is taken from the first record that has it set;
// null pointers are skipped. The presence check runs on every call.
std::optional<std::string> _availability(const std::string& alias, const std::vector<const Value*>& sources);

}  // namespace velmor::solver
