#pragma once
// The public solver directory (a YAML document listing solvers by alias, each with a `tier`)
// and the promotion of the user's registered solvers that it lists as "validated".
//
//   Value listing = solver::list_public_solvers();     // {status: ok, solvers} | {status: error, message}
//   Value r = solver::update_solver_tiers();           // {status: ok, message, updated} | {status: error, message}
//   solver::update_solver_tiers("http://127.0.0.1:8080/solvers.yaml");   // another address
//
// The directory is fetched anew on every call (platform::urlopen, 10-second time-out) and
// never written. Promotion sets `tier` "validated" on user registry entries whose directory
// entry is "validated"; it never touches built-in solvers, never changes another field and
// never lowers a tier. A promotion that changed a tier rewrites the user registry and drops
// the merged registry (an enriched record already built keeps its tier until invalidated).
//
// Choices made here:
// - The address is the caller's `registry_url` when given, else the setting
//   "solver_directory_url" of the user's config.yaml when it is set, else
//   kPublicRegistryUrl. A setting that is not text, or a config file that cannot be read, is
//   answered as a failure to reach the directory.
// - Only https addresses are fetched, and http ones only from a loopback address
//   (127.x.x.x, localhost, [::1]); any other address is refused before anything is sent. The
//   same holds for every redirect: from https only to https, from loopback http to https or
//   to loopback http. A redirect that leaves the rule fails the fetch, its message naming the
//   two addresses, before anything is sent to the second. A loopback http address is fetched
//   without a proxy, the first and every hop.
// - Messages show an address without the password of its user information, and an address
//   from a redirect as one terminal-safe line.
// - A directory entry that is not a mapping counts as "community"; a user entry that is not
//   a mapping is never promoted.
// - A user registry file that exists but cannot be read as one is never rewritten: promotion
//   answers an error naming it.
#include <optional>
#include <string>
#include <string_view>

#include "velmor/core/solver/answer.hpp"
#include "velmor/support/value.hpp"

namespace velmor::solver {

inline constexpr std::string_view kPublicRegistryUrl = "https://registry.velmor.dev/solvers.yaml";
inline constexpr std::string_view kPublicRegistryUrlSetting = "solver_directory_url";

// The directory's `solvers` mapping, or the message "Could not reach solver registry: <why>" /
// "Invalid registry format". Failures are logged at debug level.
Answer _fetch_public_registry(const std::optional<std::string>& registry_url = std::nullopt);

// PublicSolverListing.
Value list_public_solvers(const std::optional<std::string>& registry_url = std::nullopt);

// TierUpdateResult.
Value update_solver_tiers(const std::optional<std::string>& registry_url = std::nullopt);

}  // namespace velmor::solver
